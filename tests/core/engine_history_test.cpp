// History tree: day folders, .dtx records, archiv.csv and reg.txt, byte for byte.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "core/engine.h"
#include "core/history_reader.h"
#include "platform/file_io.h"
#include "platform/string_list.h"
#include "tests/support/engine_fixture.h"

using namespace enginetest;

namespace {

// Each test starts with the clock standing at 2000-01-01 12:00:00, and it moves only through
// SetTime, so times and folder names can be compared exactly. Tags are numbered from 1, and kolTXT
// must cover those the interval archive is to visit.
class History : public EngineTest {};

std::string Hex(const std::string& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  // The bytes are taken as unsigned char because a negative char would index before the digit
  // table. The bytes 01 and AB give "01 ab".
  for (unsigned char c : b) {
    if (!s.empty()) s += ' ';
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Every regular file below `root`, as paths relative to it.
std::vector<std::string> Files_below(const std::string& root) {
  std::vector<std::string> out;
  // Sorting makes the list comparable whatever order find reports. If cd fails, find does not run
  // and the list is empty.
  std::string cmd = "cd '" + root + "' && find . -type f | sort";
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  while (p && fgets(buf, sizeof buf, p)) {
    std::string l(buf);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    out.push_back(l);
  }
  if (p) pclose(p);
  return out;
}

}  // namespace

// A record is 24 bytes: the time as a double, the value as a double, one validity byte and seven
// bytes of padding. The first eight bytes here are the little-endian double 36526.5, which is day
// 36526 plus half a day for noon.
TEST_F(History, DtxRecordsByteExactWithRemnantRule) {
  Arch_One_Perem_to_file("T1", 1, 23.5, true);  // 2000-01-01 12:00:00.000
  const std::string f = dir.path() + "/history/2000/01/01/T1.dtx";
  EXPECT_EQ(Hex(testutil::ReadFile(f)),
            "00 00 00 00 d0 d5 e1 40 00 00 00 00 00 80 37 40 01 00 00 00 00 00 00 00");
  Arch_One_Perem_to_file("T1", 1, -2, false);
  std::string b = testutil::ReadFile(f);
  ASSERT_EQ(b.size(), 48u);
  EXPECT_EQ(Hex(b.substr(24)), "00 00 00 00 d0 d5 e1 40 00 00 00 00 00 00 00 c0 00 00 00 00 00 00 00 00");
  // A 2-byte remnant is overwritten by the next record.
  testutil::WriteFile(f, b + "xy");
  Arch_One_Perem_to_file("T1", 1, 1, true);
  b = testutil::ReadFile(f);
  // Three whole records make 72 bytes. Had the new record been appended after the two stray bytes,
  // the size would be 74 and later records would be out of step.
  ASSERT_EQ(b.size(), 72u);
  // 17 bytes are the time, the value and the validity byte; the padding after them is left out of
  // the comparison.
  EXPECT_EQ(Hex(b.substr(48, 17)), "00 00 00 00 d0 d5 e1 40 00 00 00 00 00 00 f0 3f 01");
}

TEST_F(History, ReaderGivesBackWhatTheWritersWrote) {
  Arch_One_Perem_to_file("R", 1, 23.5, true);
  // The half second shows that the record keeps milliseconds, while the journal line below shows
  // the same moment as 12:00:01, cut and not rounded.
  SetTime(2000, 1, 1, 12, 0, 1, 500);
  Arch_One_Perem_to_file("R", 1, -1e-9, false);
  const std::string f = Day_file(platform::Now(), "R.dtx");
  testutil::WriteFile(f, testutil::ReadFile(f) + "remnant");  // shorter than a record: left out
  const std::vector<TDtxRecord> recs = Read_dtx_file(f);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].when, platform::EncodeDateTime(2000, 1, 1, 12, 0, 0, 0));
  EXPECT_EQ(recs[0].value, 23.5);
  EXPECT_TRUE(recs[0].valid);
  EXPECT_EQ(recs[1].when, platform::EncodeDateTime(2000, 1, 1, 12, 0, 1, 500));
  EXPECT_EQ(recs[1].value, -1e-9);
  EXPECT_FALSE(recs[1].valid);
  // A missing file reads as no records, not as an error.
  EXPECT_TRUE(Read_dtx_file(Day_file(platform::Now(), "missing.dtx")).empty());

  // Number 0 stands for no tag, so the object and the name are both empty and their separators
  // remain: three spaces stand between the time and the command.
  Add_Record_To_Reg("R", 0, "", "cmd", false);
  std::string text;
  ASSERT_TRUE(Read_day_file(platform::Now(), "reg.txt", text));
  EXPECT_EQ(text, "12:00:01   cmd\n");
  EXPECT_FALSE(Read_day_file(platform::EncodeDateTime(1999, 1, 1, 0, 0, 0, 0), "reg.txt", text));
}

// One millisecond before midnight, any rounding up would move the record to the next day, here
// even to the next year. All three writers are checked for it.
TEST_F(History, LastMillisecondOfTheDayStaysInThatDay) {
  SetTime(2026, 12, 31, 23, 59, 59, 999);
  Arch_One_Perem_to_file("T", 1, 0, true);
  Add_Record_To_Reg("T", 0, "", "cmd", false);
  const std::string day = dir.path() + "/history/2026/12/31/";
  std::string b = testutil::ReadFile(day + "T.dtx");
  ASSERT_EQ(b.size(), 24u);
  double when;
  // The bytes are copied into a double because the string's buffer holds plain chars, which must
  // not be read through a double pointer.
  std::memcpy(&when, b.data(), 8);
  EXPECT_EQ(when, platform::EncodeDateTime(2026, 12, 31, 23, 59, 59, 999));
  EXPECT_EQ(testutil::ReadFile(day + "reg.txt"), "23:59:59   cmd\n");
  Tx[1].perem = "T";
  Tx[1].Arch_Interval = true;
  Tx[1].Text = "7";
  kolTXT = 1;
  Archiv_Izmer_by_timer();
  // The header ends in CR LF but the rows end in LF alone, and each cell, the last included, is
  // followed by a semicolon.
  EXPECT_EQ(testutil::ReadFile(day + "archiv.csv"), "\"Время\";\"T\";\r\n23:59:59;7;\n");
  EXPECT_FALSE(platform::DirectoryExists(dir.path() + "/history/2027"));
}

TEST_F(History, UnsafeTagNamesWriteNoFile) {
  // The last name needs its explicit length, as otherwise the string would end at the zero byte
  // and become the valid name "a". "a..b" is refused too, though it holds no slash.
  for (const std::string& name : {std::string("a/b"), std::string("../x"), std::string(".."), std::string("a..b"), std::string("a\0b", 3)})
    Arch_One_Perem_to_file(name, 1, 1, true);
  EXPECT_TRUE(Files_below(dir.path()).empty());
  // A good name writes its file in the same set-up, which shows that the empty list above came
  // from the refusals.
  Arch_One_Perem_to_file("ok", 1, 1, true);
  EXPECT_EQ(Files_below(dir.path()), std::vector<std::string>{"./history/2000/01/01/ok.dtx"});
}

TEST_F(History, WriteErrorsOfArchivesAreLoggedAndTheJournalRaises) {
  Arch_One_Perem_to_file("ok", 1, 1, true);  // makes the day folder
  const std::string day = DayDir();
  // /dev/full can be opened but fails each write with "no space", so the writers get past opening
  // and meet the error while writing.
  for (const char* f : {"full.dtx", "archiv.csv", "reg.txt"})
    ASSERT_EQ(::symlink("/dev/full", (day + f).c_str()), 0);
  EXPECT_NO_THROW(Arch_One_Perem_to_file("full", 1, 1, true));
  EXPECT_NO_THROW(Arch_One_Perem_to_file("full", 1, 2, true));
  kolTXT = 1;
  Tx[1].perem = "A";
  Tx[1].Arch_Interval = true;
  EXPECT_NO_THROW(Archiv_Izmer_by_timer());
  EXPECT_NO_THROW(Archiv_Izmer_by_timer());
  // The two archives above swallow their errors, but the journal reports its own: the plain call
  // throws and the Try form returns false.
  EXPECT_THROW(Add_Record_To_Reg("A", 1, "1", "", false), std::runtime_error);
  EXPECT_FALSE(Try_Add_Record_To_Reg("A", 1, "1", "", false));
  // One line a minute for each kind of file, with the reason and the file.
  const auto log = platform::SplitLines(ServiceLog());
  // Six failed calls give three lines because the clock stands still, so the second failure of
  // each kind falls in the same minute as the first. The lines follow the order of the calls.
  ASSERT_EQ(log.size(), 3u) << ServiceLog();
  EXPECT_NE(log[0].find("Ошибка записи архива изменений I/O error 28: No space left on device"), std::string::npos);
  EXPECT_NE(log[0].find("full.dtx"), std::string::npos);
  EXPECT_NE(log[1].find("Ошибка записи архива измерений"), std::string::npos);
  EXPECT_NE(log[2].find("Ошибка записи журнала"), std::string::npos);
}

TEST_F(History, ARecordThatDoesNotFitIsCutBackToWholeRecords) {
  Arch_One_Perem_to_file("R", 1, 0, true);
  const std::string f = DayDir() + "R.dtx";
  // The file may grow to 10 bytes past 100 records: the 101st record is written in part.
  ::signal(SIGXFSZ, SIG_IGN);
  // The signal is ignored because its default action ends the process; with it ignored, a write
  // past the limit fails with an error the writer can handle. The old limit is kept to be put
  // back.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit lim = old;
  // Only the soft limit is lowered, so the process can raise it again without special rights.
  lim.rlim_cur = 24 * 100 + 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  // With the record written before the limit, k = 99 is the 100th record and ends at byte 2400. k
  // = 100 finds room for 10 of its 24 bytes, and k = 101 meets the limit again after the cut.
  for (int k = 1; k <= 101; ++k) Arch_One_Perem_to_file("R", 1, k, true);
  const size_t size = testutil::ReadFile(f).size();
  // The limit holds for the whole process, so it is lifted before the size is checked, and a
  // failed check cannot leave it on for later tests.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  EXPECT_EQ(size, 2400u);
  EXPECT_NE(ServiceLog().find("Ошибка записи архива изменений"), std::string::npos) << ServiceLog();
  // Once there is room again the next record follows the last whole one.
  Arch_One_Perem_to_file("R", 1, 7, true);
  const std::vector<TDtxRecord> recs = Read_dtx_file(f);
  ASSERT_EQ(recs.size(), 101u);
  EXPECT_EQ(recs.back().value, 7);
}

TEST_F(History, ArchiveCellsKeepTheirColumns) {
  kolTXT = 2;
  Tx[1].perem = "A";
  Tx[1].Rus_name = "Имя \"в кавычках\"";
  Tx[1].Arch_Interval = true;
  Tx[1].Text = "1;2\r\n3";
  Tx[2].perem = "B";
  Tx[2].Arch_Interval = true;
  Tx[2].Text = "4";
  Archiv_Izmer_by_timer();
  // A quote in a header is doubled. In a value the semicolon becomes a comma, and CR and LF become
  // one space each, hence the two spaces in "1,2  3".
  EXPECT_EQ(testutil::ReadFile(DayDir() + "archiv.csv"),
            "\"Время\";\"Имя \"\"в кавычках\"\"\";\"B\";\r\n12:00:00;1,2  3;4;\n");
}

TEST_F(History, JournalFailsWhenTheDayFolderCannotBeMade) {
  testutil::WriteFile(dir.file("history"), "a file where the folder should be");
  // The same obstacle is a thrown error for the journal and is let pass by both archives.
  EXPECT_THROW(Add_Record_To_Reg("A", 0, "1", "", false), std::runtime_error);
  EXPECT_NO_THROW(Arch_One_Perem_to_file("A", 0, 1, true));
  EXPECT_NO_THROW(Archiv_Izmer_by_timer());
}

TEST_F(History, HistoryFolderRemovedWhileRunningIsMadeAgain) {
  // This first write creates the day folder, so a writer that merely remembered having made it
  // would fail after the removal.
  Add_Record_To_Reg("A", 0, "", "x", false);
  ASSERT_EQ(std::system(("rm -rf '" + dir.path() + "/history'").c_str()), 0);
  Arch_One_Perem_to_file("A", 1, 1, true);
  EXPECT_TRUE(platform::FileExists(dir.path() + "/history/2000/01/01/A.dtx"));
}

TEST_F(History, JournalLineForms) {
  kolTXT = 3;
  Tx[1].perem = "p1";
  Tx[1].Obj_Rus_Name = "Насос 1";
  Tx[1].Rus_name = "Пуск";
  Tx[2].perem = "p2";  // no object name, no display name
  Tx[3].perem = "p3";
  Tx[3].Obj_Rus_Name = "O";
  Tx[3].Rus_name = "two\r\nlines";
  // A line is time, object and name, then the command if there is one, otherwise a word for the
  // value. 1, -1 and True read as switched on, 0 and False as switched off; other texts add
  // nothing, and "true" in small letters is one of them.
  struct Case {
    int32_t nom;
    const char* val;
    const char* cmd;
    const char* line;
  } cases[] = {
      {1, "1", "", "12:00:00 Насос 1 Пуск Включение "},
      {1, "-1", "", "12:00:00 Насос 1 Пуск Включение "},
      {1, "True", "", "12:00:00 Насос 1 Пуск Включение "},
      {1, "0", "", "12:00:00 Насос 1 Пуск Отключение "},
      {1, "False", "", "12:00:00 Насос 1 Пуск Отключение "},
      {1, "23.5", "", "12:00:00 Насос 1 Пуск"},
      {1, "true", "", "12:00:00 Насос 1 Пуск"},
      {1, "1", "Команда Включить", "12:00:00 Насос 1 Пуск Команда Включить"},
      {2, "2", "", "12:00:00  p2"},
      {0, "1", "Команда Отключить", "12:00:00   Команда Отключить"},
      {3, "??", "a\nb", "12:00:00 O two  lines a b"},
      {-5, "x", "c", "12:00:00   c"},
  };
  std::string want;
  for (const auto& c : cases) {
    // The first argument never shows in a line: the names come from the tag number, and a number
    // of 0 or below gives empty names.
    Add_Record_To_Reg("ignored", c.nom, c.val, c.cmd, false);
    want += std::string(c.line) + "\n";
  }
  EXPECT_EQ(testutil::ReadFile(DayDir() + "reg.txt"), want);

  // The time separator of the host's locale (compiled from the system's sources): ':' or '.',
  // never a byte of a multibyte character.
  const struct {
    const char* language;
    const char* line;
  } separators[] = {
      {"fi_FI", "07.05.09  p2 Отключение \n"},
      {"ko_KR", "07:05:09  p2 Отключение \n"},
      {"ja_JP", "07:05:09  p2 Отключение \n"},
  };
  // Each locale writes on a day of its own, so its reg.txt holds a single line. Time 7:05:09 also
  // shows that all three parts are padded to two digits.
  int day = 2;
  for (const auto& c : separators) {
    const std::string locales = testutil::CompiledLocale(c.language);
    ASSERT_NE(locales, "") << c.language;
    ::setenv("LOCPATH", locales.c_str(), 1);
    const std::string locale = std::string(c.language) + ".UTF-8";
    platform::SetDefaultFormatSettings(platform::FormatSettingsFromLocale(locale.c_str()));
    SetTime(2000, 1, day++, 7, 5, 9, 0);
    Add_Record_To_Reg("", 2, "0", "", false);
    EXPECT_EQ(testutil::ReadFile(DayDir() + "reg.txt"), c.line) << c.language;
  }
  ::unsetenv("LOCPATH");
}

TEST_F(History, IntervalArchiveHeaderRowsAndEmptyFile) {
  // Tag 2 does not take part in the interval archive and must be missing from both the header and
  // the rows, or the columns would no longer match.
  kolTXT = 4;
  Tx[1].perem = "A";
  Tx[1].Arch_Interval = true;
  Tx[1].Text = "1.5";
  Tx[2].perem = "skip";
  Tx[2].Text = "nope";
  Tx[3].perem = "B";
  Tx[3].Rus_name = "P";
  Tx[3].Arch_Interval = true;
  Tx[3].Text = "??";
  Tx[4].perem = "C";
  Tx[4].Rus_name = "Имя\nстрока";
  Tx[4].Arch_Interval = true;
  Archiv_Izmer_by_timer();
  SetTime(2000, 1, 1, 12, 0, 10, 0);
  Tx[1].Text = "";
  Tx[4].Text = "a\r\nb;c";
  Archiv_Izmer_by_timer();
  const std::string f = dir.path() + "/history/2000/01/01/archiv.csv";
  EXPECT_EQ(testutil::ReadFile(f),
            "\"Время\";\"A\";\"P\";\"Имя строка\";\r\n"
            "12:00:00;1.5;??;;\n"
            "12:00:10;;??;a  b,c;\n");  // a ';' in a value would shift the later cells
  // The file starts directly with the quote and has no byte order mark. The 13 bytes are two
  // quotes, five Cyrillic letters of two bytes each and the semicolon.
  EXPECT_EQ(Hex(testutil::ReadFile(f).substr(0, 13)), "22 d0 92 d1 80 d0 b5 d0 bc d1 8f 22 3b");

  // An existing empty file gets its header; a new day begins a new file.
  SetTime(2000, 1, 2, 0, 0, 0, 0);
  ASSERT_TRUE(platform::ForceDirectories(dir.path() + "/history/2000/01/02"));
  // An empty file shows that the header depends on whether the file has content, not on whether it
  // exists.
  testutil::WriteFile(dir.path() + "/history/2000/01/02/archiv.csv", "");
  Archiv_Izmer_by_timer();
  EXPECT_EQ(testutil::ReadFile(dir.path() + "/history/2000/01/02/archiv.csv"),
            "\"Время\";\"A\";\"P\";\"Имя строка\";\r\n00:00:00;;??;a  b,c;\n");
}

TEST_F(History, EightThreadsAppendingAtOnce) {
  constexpr int kThreads = 8, kEach = 150;
  // The tag is filled in before the threads start and is not changed until they have joined, so
  // the test puts load on the file writers alone.
  kolTXT = 1;
  Tx[1].perem = "tag";
  Tx[1].Obj_Rus_Name = "Объект";
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([t] {
      for (int n = 0; n < kEach; ++n) {
        // The value names its writer: thread 3 at step 20 writes 3020. With 150 steps to a thread
        // the ranges cannot overlap.
        Arch_One_Perem_to_file("tag", 1, t * 1000 + n, true);
        Add_Record_To_Reg("tag", 1, "", "thread " + std::to_string(t) + " event " + std::to_string(n), false);
      }
    });
  for (auto& t : ts) t.join();
  const std::string dtx = testutil::ReadFile(DayDir() + "tag.dtx");
  // 8 threads with 150 records each make 1200 records, or 28800 bytes. A lost or partly written
  // record would change the size.
  ASSERT_EQ(dtx.size(), size_t(kThreads * kEach * 24));
  std::vector<int> seen(kThreads * 1000, 0);
  for (size_t p = 0; p < dtx.size(); p += 24) {
    double v;
    std::memcpy(&v, dtx.data() + p + 8, 8);
    // Offset 16 is the validity byte. Mixed writes of two threads would put other bytes here or in
    // the value before it.
    ASSERT_EQ(dtx[p + 16], 1);
    ++seen[static_cast<int>(v)];
  }
  // Threads may interleave in any order, so what is checked is that each value turns up exactly
  // once.
  for (int t = 0; t < kThreads; ++t)
    for (int n = 0; n < kEach; ++n) EXPECT_EQ(seen[t * 1000 + n], 1);
  auto lines = platform::SplitLines(testutil::ReadFile(DayDir() + "reg.txt"));
  ASSERT_EQ(lines.size(), size_t(kThreads * kEach));
  // regex_match needs the whole line to fit, so two lines run together or a torn one would fail.
  std::regex re("12:00:00 Объект tag thread [0-7] event [0-9]+");
  for (auto& l : lines) EXPECT_TRUE(std::regex_match(l, re)) << l;
}
