// The change archive and the journal with their files kept open between records: the same
// bytes as a file opened per record (over a day change, with files changed by hand, after a
// kill), and the bounds of the kept descriptors (their number, a day change, a minute unused,
// stop).
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <thread>

#include "core/engine.h"
#include "core/history.h"
#include "core/history_file_cache.h"
#include "core/history_reader.h"
#include "platform/file_io.h"
#include "tests/support/engine_fixture.h"

using namespace enginetest;

namespace {

class HistoryFiles : public EngineTest {
 protected:
  void TearDown() override {
    Close_history_files();
    Set_history_clock_for_tests(nullptr);
    History_file_settings = THistoryFileSettings{};
    EngineTest::TearDown();
  }
  // Every file below `root` with its bytes, by path relative to it.
  static std::map<std::string, std::string> Tree(const std::string& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
      if (e.is_regular_file()) out[std::filesystem::relative(e.path(), root).string()] = testutil::ReadFile(e.path());
    return out;
  }
  // Our descriptors that lead into the history tree below `dir`.
  std::vector<std::string> Open_below(const std::string& dir) const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
      if (!ec && target.rfind(dir, 0) == 0) out.push_back(target);
    }
    return out;
  }
  void Use_project_dir(const std::string& d) {
    std::filesystem::create_directories(d);
    OpenF_GPR = d + "/main.gpr";
  }
};

// A record as the writer lays it out: time, value, flag 1, seven zero bytes.
std::string Record(platform::TDateTime when, double v) {
  std::string r(24, '\0');
  std::memcpy(&r[0], &when, 8);
  std::memcpy(&r[8], &v, 8);
  r[16] = 1;
  return r;
}

// The length of a file, looked at without opening it (an open would count as another writer).
off_t Size(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

int64_t g_ms = 0;
int64_t Fake_ms() { return g_ms; }

}  // namespace

// The same records and lines, over a day change, with files appended to, deleted and renamed by
// hand between them, once opening every file per record and once keeping them open: the two
// trees are the same byte for byte.
TEST_F(HistoryFiles, SameBytesAsOpeningPerRecordOverADayChange) {
  auto run = [&](const std::string& root, bool kept) {
    History_file_settings.change_archive_files = kept ? -1 : 0;
    History_file_settings.journal_files = kept ? 1 : 0;
    Use_project_dir(root);
    SetTime(2026, 12, 31, 23, 59, 58, 0);
    const std::string day = root + "/history/2026/12/31/";
    for (int k = 1; k <= 3; ++k) {
      Arch_One_Perem_to_file("A", 1, k, true);
      Arch_One_Perem_to_file("B", 2, -k * 0.5, true);
      Add_Record_To_Reg("A", 0, "", "cmd " + std::to_string(k), false);
    }
    // A piece of a record appended by another writer is overwritten by the next record.
    const int fd = ::open((day + "A.dtx").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "xyz", 3), 3);
    ::close(fd);
    Arch_One_Perem_to_file("A", 1, 4, true);
    // Deleted by hand: made again; renamed: the next record goes to the name.
    ASSERT_EQ(::unlink((day + "B.dtx").c_str()), 0);
    ASSERT_EQ(::rename((day + "reg.txt").c_str(), (day + "reg.old").c_str()), 0);
    SetTime(2026, 12, 31, 23, 59, 59, 999);
    Arch_One_Perem_to_file("B", 2, 5, true);
    Add_Record_To_Reg("A", 0, "", "cmd 4", false);
    // The next day.
    SetTime(2027, 1, 1, 0, 0, 0, 1);
    Arch_One_Perem_to_file("A", 1, 6, true);
    Add_Record_To_Reg("A", 0, "", "cmd 5", false);
    SetTime(2027, 1, 1, 0, 0, 1, 0);
    Arch_One_Perem_to_file("A", 1, 7, true);
    Arch_One_Perem_to_file("B", 2, 8, true);
    Add_Record_To_Reg("A", 0, "", "cmd 6", false);
  };
  run(dir.path() + "/per_record", false);
  EXPECT_EQ(Open_history_files(), 0u);
  run(dir.path() + "/kept", true);
  EXPECT_GT(Open_history_files(), 0u);
  const auto perRecord = Tree(dir.path() + "/per_record");
  EXPECT_EQ(Tree(dir.path() + "/kept"), perRecord);

  // And what they hold is what the records and lines say.
  const platform::TDateTime t0 = platform::EncodeDateTime(2026, 12, 31, 23, 59, 58, 0);
  const platform::TDateTime t1 = platform::EncodeDateTime(2026, 12, 31, 23, 59, 59, 999);
  ASSERT_EQ(perRecord.size(), 7u);
  EXPECT_EQ(perRecord.at("history/2026/12/31/A.dtx"),
            Record(t0, 1) + Record(t0, 2) + Record(t0, 3) + Record(t0, 4));
  EXPECT_EQ(perRecord.at("history/2026/12/31/B.dtx"), Record(t1, 5));
  EXPECT_EQ(perRecord.at("history/2026/12/31/reg.old"), "23:59:58   cmd 1\n23:59:58   cmd 2\n23:59:58   cmd 3\n");
  EXPECT_EQ(perRecord.at("history/2026/12/31/reg.txt"), "23:59:59   cmd 4\n");
  EXPECT_EQ(perRecord.at("history/2027/01/01/reg.txt"), "00:00:00   cmd 5\n00:00:01   cmd 6\n");
  EXPECT_EQ(perRecord.at("history/2027/01/01/A.dtx").size(), 48u);
  EXPECT_EQ(perRecord.at("history/2027/01/01/B.dtx").size(), 24u);
}

// A writer killed (SIGKILL) while it appends with kept descriptors leaves whole records and
// whole lines, in order, the bytes a writer opening its files per record would have left; the
// next writer follows them.
TEST_F(HistoryFiles, KilledWriterLeavesWholeRecordsAndLines) {
  const std::string day = DayDir();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Writes until it is killed (a bound in case no one does).
    for (int k = 1; k < 50000000; ++k) {
      Arch_One_Perem_to_file("K", 1, k, true);
      Add_Record_To_Reg("K", 0, "", "line " + std::to_string(k), false);
    }
    ::_exit(0);
  }
  const bool grew = testutil::WaitFor([&] { return Size(day + "K.dtx") >= 24 * 500; }, std::chrono::seconds(60));
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(grew);
  ASSERT_TRUE(WIFSIGNALED(status));

  const std::string dtx = testutil::ReadFile(day + "K.dtx");
  const std::string reg = testutil::ReadFile(day + "reg.txt");
  ASSERT_EQ(dtx.size() % 24, 0u);
  const size_t n = dtx.size() / 24;
  std::string want, lines;
  for (size_t k = 1; k <= n; ++k) want += Record(Clock(), static_cast<double>(k));
  EXPECT_EQ(dtx, want);
  // The line of the last record may not have been written yet.
  for (size_t k = 1; k + 1 <= n; ++k) lines += "12:00:00   line " + std::to_string(k) + "\n";
  const std::string last = "12:00:00   line " + std::to_string(n) + "\n";
  EXPECT_TRUE(reg == lines || reg == lines + last) << reg.substr(reg.size() > 200 ? reg.size() - 200 : 0);

  Arch_One_Perem_to_file("K", 1, -1, true);
  Add_Record_To_Reg("K", 0, "", "after", false);
  EXPECT_EQ(testutil::ReadFile(day + "K.dtx"), want + Record(Clock(), -1));
  const std::string reg2 = testutil::ReadFile(day + "reg.txt");
  EXPECT_EQ(reg2.substr(reg.size()), "12:00:00   after\n");
}

// Files the plant's engineer deletes, renames or edits while the system writes them: the next
// record goes where a record opening its file would go.
TEST_F(HistoryFiles, FilesChangedByHandUnderKeptDescriptors) {
  const std::string day = DayDir();
  Arch_One_Perem_to_file("A", 1, 1, true);
  Add_Record_To_Reg("A", 0, "", "one", false);
  ASSERT_EQ(Open_history_files(), 2u);

  ASSERT_EQ(::unlink((day + "A.dtx").c_str()), 0);
  ASSERT_EQ(::unlink((day + "reg.txt").c_str()), 0);
  Arch_One_Perem_to_file("A", 1, 2, true);
  Add_Record_To_Reg("A", 0, "", "two", false);
  EXPECT_EQ(testutil::ReadFile(day + "A.dtx"), Record(Clock(), 2));
  EXPECT_EQ(testutil::ReadFile(day + "reg.txt"), "12:00:00   two\n");

  // Edited: cut to one and a half records by an editor.
  testutil::WriteFile(day + "A.dtx", Record(Clock(), 9) + "123456789012");
  Arch_One_Perem_to_file("A", 1, 3, true);
  EXPECT_EQ(testutil::ReadFile(day + "A.dtx"), Record(Clock(), 9) + Record(Clock(), 3));

  // The day folder renamed, then the whole history folder removed.
  const std::string moved = dir.path() + "/moved";
  ASSERT_EQ(::rename(day.substr(0, day.size() - 1).c_str(), moved.c_str()), 0);
  Arch_One_Perem_to_file("A", 1, 4, true);
  Add_Record_To_Reg("A", 0, "", "four", false);
  EXPECT_EQ(testutil::ReadFile(day + "A.dtx"), Record(Clock(), 4));
  EXPECT_EQ(testutil::ReadFile(day + "reg.txt"), "12:00:00   four\n");
  EXPECT_EQ(testutil::ReadFile(moved + "/A.dtx"), Record(Clock(), 9) + Record(Clock(), 3));
  ASSERT_EQ(std::system(("rm -rf '" + dir.path() + "/history'").c_str()), 0);
  Arch_One_Perem_to_file("A", 1, 5, true);
  Add_Record_To_Reg("A", 0, "", "five", false);
  EXPECT_EQ(testutil::ReadFile(day + "A.dtx"), Record(Clock(), 5));
  EXPECT_EQ(testutil::ReadFile(day + "reg.txt"), "12:00:00   five\n");

  // Within one hand-over the files are looked at once, and again after a tag's script.
  {
    const THistoryWriteBatch batch;
    Arch_One_Perem_to_file("A", 1, 6, true);
    ASSERT_EQ(::unlink((day + "A.dtx").c_str()), 0);
    History_batch_look_again();
    Arch_One_Perem_to_file("A", 1, 7, true);
  }
  EXPECT_EQ(testutil::ReadFile(day + "A.dtx"), Record(Clock(), 7));
}

// At most the bound of descriptors (the rest are written opening their file); those unused for
// a minute are closed, those of a past day after the day changes, all of them at stop.
TEST_F(HistoryFiles, KeptDescriptorsAreBounded) {
  g_ms = 1000000;
  Set_history_clock_for_tests(&Fake_ms);
  History_file_settings.change_archive_files = 3;
  const std::string root = dir.path() + "/history/";
  for (const char* tag : {"t1", "t2", "t3", "t4", "t5"}) Arch_One_Perem_to_file(tag, 1, 1, true);
  Add_Record_To_Reg("t1", 0, "", "x", false);
  EXPECT_EQ(Open_history_files(), 4u);
  EXPECT_EQ(Open_below(root).size(), 4u);
  for (const char* tag : {"t1", "t2", "t3", "t4", "t5"}) Arch_One_Perem_to_file(tag, 1, 2, true);
  for (const char* tag : {"t1", "t2", "t3", "t4", "t5"}) EXPECT_EQ(Size(DayDir() + tag + ".dtx"), 48) << tag;

  // Half a minute later t1 is written again; a minute after the others they are closed.
  g_ms += 30000;
  Arch_One_Perem_to_file("t1", 1, 3, true);
  g_ms += 29999;
  Close_idle_history_files();
  EXPECT_EQ(Open_below(root).size(), 4u);
  g_ms += 1;
  Close_idle_history_files();
  EXPECT_EQ(Open_history_files(), 1u);
  EXPECT_EQ(Open_below(root), std::vector<std::string>{DayDir() + "t1.dtx"});

  // A full cache takes a new file in place of one unused for a minute.
  for (const char* tag : {"t2", "t3"}) Arch_One_Perem_to_file(tag, 1, 4, true);
  EXPECT_EQ(Open_history_files(), 3u);
  g_ms += 60000;
  Arch_One_Perem_to_file("t4", 1, 4, true);
  EXPECT_EQ(Open_history_files(), 3u);
  EXPECT_EQ(Open_below(root).size(), 3u);

  // The next day: the past day's descriptors are closed (the next sweep after the change).
  SetTime(2000, 1, 2, 0, 0, 0, 0);
  Arch_One_Perem_to_file("t1", 1, 5, true);
  EXPECT_EQ(Open_history_files(), 1u);
  Close_idle_history_files();
  EXPECT_EQ(Open_below(root), std::vector<std::string>{DayDir() + "t1.dtx"});

  // Stop.
  Add_Record_To_Reg("t1", 0, "", "y", false);
  EXPECT_EQ(Open_history_files(), 2u);
  Close_history_files();
  EXPECT_EQ(Open_history_files(), 0u);
  EXPECT_TRUE(Open_below(root).empty());
  // Writing goes on after it (a late writer opens its files again).
  Arch_One_Perem_to_file("t1", 1, 6, true);
  EXPECT_EQ(Read_dtx_file(DayDir() + "t1.dtx").size(), 2u);
}

// The journal lines of one hand-over wait for its end and go out together, in their order
// (a nested hand-over's too) and each in its day's folder: the same bytes as a line per write.
// A failed write of them is reported as a journal write error.
TEST_F(HistoryFiles, HandOverJournalLinesGoOutTogetherWhenItEnds) {
  auto run = [&](const std::string& root, bool gathered) {
    History_file_settings.journal_gathered = gathered;
    Use_project_dir(root);
    const std::string day1 = root + "/history/2026/12/31/reg.txt", day2 = root + "/history/2027/01/01/reg.txt";
    SetTime(2026, 12, 31, 23, 59, 59, 0);
    Add_Record_To_Reg("A", 0, "", "before", false);
    {
      const THistoryWriteBatch batch;
      Add_Record_To_Reg("A", 0, "", "a", false);
      Add_Record_To_Reg("A", 0, "", "b", false);
      EXPECT_EQ(Size(day1), gathered ? 18 : 44) << "written before the hand-over ended";
      SetTime(2027, 1, 1, 0, 0, 0, 5);
      Add_Record_To_Reg("A", 0, "", "c", false);  // a new day: the last day's lines go out first
      EXPECT_EQ(Size(day1), 44);
      {
        const THistoryWriteBatch nested;
        Add_Record_To_Reg("A", 0, "", "d", false);
      }
      EXPECT_EQ(Size(day2), gathered ? -1 : 26) << "written before the outer hand-over ended";
    }
    EXPECT_EQ(Size(day2), 26);
  };
  run(dir.path() + "/gathered", true);
  run(dir.path() + "/one_by_one", false);
  const auto oneByOne = Tree(dir.path() + "/one_by_one");
  EXPECT_EQ(Tree(dir.path() + "/gathered"), oneByOne);
  EXPECT_EQ(oneByOne.at("history/2026/12/31/reg.txt"), "23:59:59   before\n23:59:59   a\n23:59:59   b\n");
  EXPECT_EQ(oneByOne.at("history/2027/01/01/reg.txt"), "00:00:00   c\n00:00:00   d\n");

  History_file_settings.journal_gathered = true;
  ASSERT_EQ(::unlink((dir.path() + "/gathered/history/2027/01/01/reg.txt").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/full", (dir.path() + "/gathered/history/2027/01/01/reg.txt").c_str()), 0);
  Use_project_dir(dir.path() + "/gathered");
  {
    const THistoryWriteBatch batch;
    EXPECT_TRUE(Try_Add_Record_To_Reg("A", 0, "", "lost", false));
  }
  EXPECT_NE(ServiceLog().find("Ошибка записи журнала"), std::string::npos) << ServiceLog();
}
