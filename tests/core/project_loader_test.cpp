// The project loader on whole files: every block, the writer round trip, cut files, shifted
// lines, the marker, capacities, errors and the fix-ups.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core/arrays_vars.h"
#include "core/project_loader.h"
#include "core/project_records.h"
#include "core/tag_lookup.h"
#include "platform/string_list.h"
#include "platform/text_encoding.h"
#include "tests/core/project_fixture.h"
#include "tests/support/project_writer.h"
#include "tests/support/test_util.h"

namespace {

using testproj::ProjectSpec;
using testproj::ProjectText;

// What a load keeps of a spec: the read-and-dropped blocks are gone, and the data folder's
// second line replaces its first.
ProjectSpec Kept(ProjectSpec p) {
  p.old_texts.clear();
  p.old_entries.clear();
  p.old_lines = {};
  p.Sl10.clear();
  p.old_numbers_after_alarms = {};
  p.old_numbers_after_dmz = {};
  // The written text has both path lines, but a load keeps one value: path_first and path_second
  // come back as path_second twice.
  p.PathdataTofile_first = p.PathdataTofile;
  return p;
}

platform::StringList Lines(const std::string& text) { return platform::SplitLines(text); }

// Returns the first k lines, each ended by a newline, so a cut falls between lines. k = 0 gives an
// empty file, and a k past the end gives the whole text.
std::string Join(const platform::StringList& lines, size_t k) {
  std::string s;
  for (size_t i = 0; i < k && i < lines.size(); ++i) s += lines[i] + "\n";
  return s;
}

// 0-based index of the only line equal to `value`.
size_t LineOf(const platform::StringList& lines, const std::string& value) {
  // lines.size() stands for "not found yet", so a second match fails the check inside the loop and
  // a missing value fails the one after it. The expectations record a failure without stopping the
  // test.
  size_t found = lines.size();
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i] == value) {
      EXPECT_EQ(found, lines.size()) << "not unique: " << value;
      found = i;
    }
  EXPECT_LT(found, lines.size()) << "missing: " << value;
  return found;
}

// Gives each test its own temporary folder, and with it a service log that starts out absent. The
// loaded project itself lives in globals that outlast a test, so tests rely on a load to replace
// what an earlier one left.
class ProjectLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    Application_path = dir.path();
    // The service log is looked for next to this path, so it must be set before the first load.
    Application_exename = dir.path() + "/varevazad";
  }
  // Reads the whole log on every call. Tests that load several times compare it with an earlier
  // reading to see what one load added.
  std::string Log() { return testutil::ReadFile(dir.file("log_service.txt")); }
  testutil::TempDir dir;
};

TEST_F(ProjectLoad, RoundTripKeepsEveryBlock) {
  ProjectSpec p = projtest::RichProject();
  testproj::LoadProject(p, dir.path());
  EXPECT_EQ(OpenF_GPR, dir.path() + "/main.gprutf8");
  // Comparing written texts covers all fields the writer knows in one step; the checks below cover
  // state that has no line in the file.
  EXPECT_EQ(ProjectText(testproj::ProjectFromGlobals()), ProjectText(Kept(p)));
  EXPECT_EQ(Log(), "") << "a complete file logs nothing";

  // What the text comparison cannot see: copies, spares, flags of the load.
  ASSERT_EQ(kolTXT, 2);
  EXPECT_EQ(Tx[1].Formula, "item_1");
  EXPECT_EQ(Tx[2].slot, 123);
  EXPECT_EQ(Tx[1].Text.get(), "text_1");
  EXPECT_TRUE(Users_prof_complete);
  // Records start at index 1. Two schemes give size 5: slot 0, the two records and two spare
  // slots, so loops must go by the count variable and not by size().
  EXPECT_EQ(List_schemes.size(), 2u + 3u);
  EXPECT_EQ(List_schemes[1].change_gr_prim.size(), 1u + 3u);
  EXPECT_EQ(Users_prof.size(), 2u + 3u);
  EXPECT_EQ(MBSlave0xxx_connectoins.size(), 1u + 5u);
  EXPECT_EQ(Names_Goto.size(), 1u + 5u);
  // This table gets no spares: slot 0 and the one alarm.
  EXPECT_EQ(Alarms_All.size(), 2u);
  EXPECT_EQ(Kol_UA_Clients.load(), 1);
  EXPECT_EQ(Arch_TI_Zn_period.load(), 5);
  EXPECT_TRUE(OPC_UA_use.load());
  EXPECT_EQ(Find_nomer_Perem("perem_2"), 2) << "the name index is built at the end of loading";
}

// The other tests build their input with the writer, so the same mistake in writer and loader
// would cancel out. A hand-written file pins the writer first and then serves as the loader's
// input.
TEST_F(ProjectLoad, GoldenFileMatchesTheWriter) {
  // A small file written by hand, line by line from the file layout.
  std::string golden = testutil::ReadFile(std::string(DEDIRAR_SOURCE_DIR) + "/tests/core/data/project_golden.gprutf8");
  ProjectSpec p;
  p.old_texts = {"old header"};
  p.ModBus_Prop.emplace_back();
  p.ModBus_Prop[0].Name = "COM1 device";
  p.ModBus_Prop[0].port = "/dev/ttyS0";
  p.ModBus_Prop[0].EON = "even";
  p.ModBus_Prop[0].Skorost = 9600, p.ModBus_Prop[0].KolBit = 8, p.ModBus_Prop[0].OneOrTwo = 1;
  p.ModBus_Prop[0].AdressOfUstr = 1, p.ModBus_Prop[0].NachReg_4xxx = 100, p.ModBus_Prop[0].DlinaZprosa_4xxx = 10;
  p.ModBus_Prop[0].IsOpros_4xxx = true, p.ModBus_Prop[0].TimeOut = 300;
  testproj::TagSpec& t = p.AddTag("Level", "12.5");
  t.Rus_name = "Уровень";
  t.Obj_Rus_Name = "Резервуар";
  t.Arch_Izmen = true;
  t.Arch_Interval = true;
  t.analog_perem = true;
  t.HiHiLevel = 90, t.HiLevel = 80, t.LoLoLevel = 5, t.LoLevel = 10, t.importance = 3;
  testproj::TagSpec& pump = p.AddModbusTag("Pump", "PLC1", "P1_RUN");
  pump.diskr_perem = true;
  pump.Arch_Ghurnal = true;
  pump.Upravlenie = 1;
  p.UseWebServer = true, p.Port_WebServ = 8081, p.Arch_TI_Ed_period = 1, p.Arch_TI_Zn_period = 1;
  p.AddScheme("main", {"<svg>", "<text id=\"Level\">0</text>", "</svg>"}, "Главная");
  p.UseWebServer_svg = true, p.Port_WebServ_svg = 8082;
  TUsers_prof& u = p.AddUser("operator", "pw", true, true);
  u.Sheme_permission = {"secret.html"};
  p.AddLuaScript("feed", {"return 1"}, 4).Name_json = "feed.json";
  EXPECT_EQ(ProjectText(p), golden);

  Load_Gpr_Data(golden);
  EXPECT_EQ(ProjectText(testproj::ProjectFromGlobals()), ProjectText(Kept(p)));
  EXPECT_EQ(Tx[1].Rus_name, "Уровень");
  EXPECT_EQ(Users_prof[1].Sheme_permission, StringList{"secret.html"});
  EXPECT_EQ(List_schemes[1].SVG[1], "<text id=\"Level\">0</text>");
}

// Loads every prefix of the file, from no lines to all of them. Running out of lines must not
// throw, even in part A, where a malformed value does.
TEST_F(ProjectLoad, FileCutAfterEveryLineKeepsWhatCameBefore) {
  ProjectSpec p = projtest::RichProject();
  const std::string full = ProjectText(p);
  const platform::StringList lines = Lines(full);

  // The value is both the line searched for in the file and the text expected in the globals, so
  // it has to be unique in the file. The function reads the globals afresh after each load, since
  // a load rebuilds the tables.
  struct Landmark {
    std::string value;
    std::function<std::string()> loaded;
  };
  const std::vector<Landmark> marks = {
      {"mb_eon", [] { return ModBus_Prop[1].EON; }},
      {"ce_timeout", [] { return CE6850_Prop[1].TimeOut; }},
      {"text_1", [] { return Tx[1].Text.get(); }},
      {"perem_1", [] { return Tx[1].perem; }},
      {"script_2", [] { return Tx[2].Script; }},
      {"path_second", [] { return PathdataTofile; }},
      {"opc_obj", [] { return OPC_OBJ_Prop[1].OBJ_OPC_Name; }},
      {"alarm_wave", [] { return Alarms_All.size() > 1 ? Alarms_All[1].Wave : ""; }},
      {"slave_parity", [] { return ComPortMBSlave_Parity_Bits; }},
      {"conn4_name", [] { return MBSlave4xxx_connectoins.size() > 1 ? MBSlave4xxx_connectoins[1].Name_Perem : ""; }},
      {"rus_2", [] { return Tx[2].Rus_name; }},
      {"goto_scheme", [] { return Names_Goto.size() > 1 ? Names_Goto[1].Name_Sheme : ""; }},
      {"editor_secret", [] { return Password_Gpr; }},
      {"reg_2", [] { return Tx[2].Reg_Name; }},
      {"old_prof", [] { return Users_arr_old[1].Profession; }},
      {"dmz_ip", [] { return IP_Adr_demil_zone; }},
      {"alarm_clear", [] { return Alarms_All.size() > 1 ? Alarms_All[1].Message_Snyatie : ""; }},
      {"fmt_new", [] { return time_Archiv_file_format_new; }},
      {"ip_comment", [] { return Razresh_from_IP_arr[1].comment; }},
      {"conn1_invers", [] { return MBSlave1xxx_connectoins.size() > 1 ? MBSlave1xxx_connectoins[1].Name_Perem_Invers : ""; }},
      {"array_comment", [] { return t_arrays_v[1].comment; }},
      {"cell_22", [] { return t_reports_v[1].Val[2][2]; }},
      {"link3_host", [] { return iec104_client_IP; }},
      {"scheme_title", [] { return List_schemes.size() > 1 ? List_schemes[1].comment : ""; }},
      {"extra_link", [] { return List_users_schemes.size() > 1 ? List_users_schemes[1].Name_sh : ""; }},
      {"db_driver", [] { return Database_connections.size() > 1 ? Database_connections[1].DB_driver : ""; }},
      {"uscript_json", [] { return User_scripts.size() > 1 ? User_scripts[1].Name_json : ""; }},
      {"user_comment_2", [] { return Users_prof.size() > 2 ? Users_prof[2].comment : ""; }},
      {"prim_eval", [] {
         // Both levels are checked before indexing, so a scheme or its nested list that failed to
         // load yields an empty text and a failed expectation instead of a read past the end.
         return List_schemes.size() > 1 && List_schemes[1].change_gr_prim.size() > 1
                    ? List_schemes[1].change_gr_prim[1].eval_d
                    : "";
       }},
      {"ua_secret", [] { return OPC_UA_password; }},
      {"lua_json", [] { return LUA_scripts.size() > 1 ? LUA_scripts[1].Name_json : ""; }},
      {"ua_client_secret", [] { return OPCUA_clienst_drivers.size() > 1 ? OPCUA_clienst_drivers[1].pwd1 : ""; }},
      {"#102030", [] { return List_schemes.size() > 1 ? List_schemes[1].BackGroundColor : ""; }},
      {"upload_secret", [] { return Password_for_upload_conf; }},
  };
  std::vector<size_t> at;
  for (auto& m : marks) at.push_back(LineOf(lines, m.value));
  // The comment stands at index i, its list at i + 1 and Use_TU at i + 2, so the users are
  // complete once i + 3 lines are kept.
  const size_t usersDone = LineOf(lines, "user_comment_2") + 3;  // its list and Use_TU follow

  size_t logLines = 0;
  // The upper bound is inclusive, so the last pass loads the whole file and is the one expected to
  // log nothing.
  for (size_t k = 0; k <= lines.size(); ++k) {
    SCOPED_TRACE("cut after line " + std::to_string(k));
    ASSERT_NO_THROW(Load_Gpr_Data(Join(lines, k)));
    for (size_t m = 0; m < marks.size(); ++m) {
      // at holds 0-based indexes and k is a number of lines: a text at index 4 is present from k =
      // 5 on.
      if (at[m] < k) {
        EXPECT_EQ(marks[m].loaded(), marks[m].value);
      }
    }
    EXPECT_EQ(Users_prof_complete, k >= usersDone);
    size_t now = Lines(Log()).size();
    // The log grows over all passes, so only the difference from the previous pass tells what this
    // load wrote.
    EXPECT_EQ(now - logLines, k < lines.size() ? 1u : 0u) << "one log line per early end";
    logLines = now;
  }
  // The globals still hold the last, uncut load here. Equality shows that none of the cut loads
  // before it left anything behind.
  EXPECT_EQ(ProjectText(testproj::ProjectFromGlobals()), ProjectText(Kept(p)));
  // Early ends are named by part and line, never by a value of the file.
  std::string log = Log();
  EXPECT_NE(log.find("Project file: part A ended at line 1: the file ends"), std::string::npos) << log;
  EXPECT_NE(log.find("part B ended"), std::string::npos);
  EXPECT_NE(log.find("part C ended"), std::string::npos);
  // The shortened "user_secret" matches the passwords of both users.
  for (const char* secret : {"editor_secret", "user_secret", "ua_secret", "db_secret", "upload_secret"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST_F(ProjectLoad, BlankLinesShiftTextsButNotNumbers) {
  ProjectSpec p = projtest::RichProject();
  const platform::StringList lines = Lines(ProjectText(p));
  auto withBlankBefore = [&](size_t line) {
    platform::StringList l = lines;
    // Inserting before a 0-based index pushes that line and all later ones down by one, as a stray
    // blank line in a file would.
    l.insert(l.begin() + static_cast<long>(line), "");
    return Join(l, l.size());
  };
  auto same = [&] { return ProjectText(testproj::ProjectFromGlobals()) == ProjectText(Kept(p)); };

  // Before numbers (a count, a number line, a real, a flag): the number comes from the next line.
  const size_t tagCount = LineOf(lines, "0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0") - 1 - 16;  // tag 1's block starts 16 earlier
  for (size_t line : {size_t(0), tagCount, tagCount + 1, LineOf(lines, "95.5"), LineOf(lines, "750")}) {
    SCOPED_TRACE("blank before line " + std::to_string(line + 1));
    Load_Gpr_Data(withBlankBefore(line));
    EXPECT_TRUE(same());
  }
  // Before a text: that text is empty and the following texts of the block move down by one
  // (the block's last line is taken out, so the next block stays in place).
  platform::StringList l = lines;
  // Removing the block's last text and adding a blank at its front keeps the number of lines the
  // same. The texts perem_1, sr1_1 ... sr3_1 each land one field later, so Script receives sr3_1
  // and the next block is unaffected.
  l.erase(l.begin() + static_cast<long>(LineOf(l, "script_1")));
  l.insert(l.begin() + static_cast<long>(LineOf(l, "perem_1")), "");
  Load_Gpr_Data(Join(l, l.size()));
  EXPECT_EQ(Tx[1].perem, "");
  EXPECT_EQ(Tx[1].StrRezerv1, "perem_1");
  EXPECT_EQ(Tx[1].Script, "sr3_1");
  EXPECT_EQ(Tx[1].Rus_name, "Уровень_1");
}

// Three numbers are wanted but the line holds two, so the third comes from the following line.
// What remains of that line is dropped, which the tag name read right after it confirms.
TEST_F(ProjectLoad, ShortNumberLineTakesTheNextLine) {
  ProjectSpec p;
  // 4 makes the number line "0 4 1" unique, so it can be found by its text.
  p.AddTag("t", "v").StrINFILE = 4;
  platform::StringList l = Lines(ProjectText(p));
  size_t n = LineOf(l, "0 4 1");  // styleV StrINFILE slot
  l[n] = "0 4";
  l.insert(l.begin() + static_cast<long>(n) + 1, "1 rest of line");
  Load_Gpr_Data(Join(l, l.size()));
  EXPECT_EQ(Tx[1].slot, 1);
  EXPECT_EQ(Tx[1].perem, "t");
}

// The marker line decides whether part C is read. Spaces, letter case and extra characters make it
// a different text, while a trailing carriage return is tolerated, so files with Windows line ends
// still work.
TEST_F(ProjectLoad, MarkerMustBeExact) {
  struct C {
    std::string marker_line;
    bool partC;
  } cases[] = {{"VirUzere", true},   {"VirUzere\r", true},  {"VirUzere ", false},
               {" VirUzere", false}, {"viruzere", false},   {"VIRUZERE", false},
               {"", false},          {"VirUzere2", false}};
  ProjectSpec p = projtest::RichProject();
  platform::StringList l = Lines(ProjectText(p));
  size_t at = LineOf(l, "VirUzere");
  for (auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.marker_line));
    l[at] = c.marker_line;
    Load_Gpr_Data(Join(l, l.size()));
    EXPECT_EQ(UseWebServer_svg, c.partC);
    EXPECT_EQ(kol_Users_prof, c.partC ? 2 : 0);
    EXPECT_EQ(Kol_List_schemes, c.partC ? 2 : 0);
    // Without part C the tag keeps -1, the value for having no slave register, rather than 0.
    EXPECT_EQ(Tx[1].MB_NomerReg, c.partC ? 100 : -1);
    EXPECT_EQ(Tx[1].Rus_name, "Уровень_1") << "part B is read either way";
    EXPECT_TRUE(UseWebServer);
  }
}

// Records beyond a table's capacity must still be read line by line, or everything after them
// would be taken from the wrong place. The stored count is cut to the capacity, with no log line
// and no error.
TEST_F(ProjectLoad, CountsBeyondFixedCapacitiesAreReadAndDropped) {
  ProjectSpec p = projtest::RichProject();
  p.ModBus_Prop.resize(12, p.ModBus_Prop[0]);
  // Index 8 in the specification becomes slot 9 after loading, the last one the table keeps; the
  // three entries after it are dropped.
  p.ModBus_Prop[8].Name = "mb_ninth";
  p.CE6850_Prop.resize(31, p.CE6850_Prop[0]);
  p.OPC_OBJ_Prop.resize(33, p.OPC_OBJ_Prop[0]);
  p.Users_old.resize(72, p.Users_old[0]);
  p.Razresh_from_IP.resize(201, p.Razresh_from_IP[0]);
  p.arrays_v.resize(3, p.arrays_v[0]);
  p.reports_v.resize(3, p.reports_v[0]);
  // The loader keeps 2 by 2 cells, so c13 and c23 must be consumed without being stored. If they
  // were skipped wrongly, c22 would not land in Val[2][2].
  p.reports_v[0].Row_conut = 3;  // 2 columns by 3 rows: 6 cell lines
  p.reports_v[0].cells = {{"c11", "c12", "c13"}, {"c21", "c22", "c23"}};
  Load_Gpr_Data(ProjectText(p));
  struct C {
    const char* table;
    int32_t count, capacity;
  } cases[] = {{"ModBus_Prop", KolModBus, 9},          {"CE6850_Prop", KolCE6850_Prop, 30},
               {"OPC_OBJ_Prop", KolOPC_Objects, 30},   {"Users_arr_old", Kol_Users_old, 70},
               {"Razresh_from_IP", Kol_Razresh_from_IP, 200}, {"t_arrays_v", Kol_arrays_v, 2},
               {"t_reports_v", Kol_reports_v, 2}};
  for (auto& c : cases) EXPECT_EQ(c.count, c.capacity) << c.table;
  EXPECT_EQ(ModBus_Prop[9].Name, "mb_ninth");
  EXPECT_EQ(t_reports_v[1].Val[2][2], "c22");
  EXPECT_EQ(t_reports_v[1].Row_conut, 2);
  // Everything after the surplus is still in place.
  EXPECT_EQ(Tx[2].perem, "perem_2");
  EXPECT_EQ(TS_without_time, true);
  EXPECT_EQ(Password_for_upload_conf, "upload_secret");
  EXPECT_TRUE(Users_prof_complete);
  EXPECT_EQ(Log(), "");
}

// A malformed value in part B or C ends that part without an exception, leaves one log line and
// keeps what was read before it. In part A the same kind of error is thrown to the caller.
TEST_F(ProjectLoad, BadCountsAndNumbersInPartsBAndCEndThatPartQuietly) {
  ProjectSpec p = projtest::RichProject();
  const platform::StringList lines = Lines(ProjectText(p));
  struct C {
    const char* name;
    std::string anchor;  // the line to replace is this one's index + offset
    int offset;
    std::string bad;
    char part;
    std::function<void()> check;
  } cases[] = {
      {"names_goto_absurd", "goto_param", -1, "1000001", 'B',
       [] {
         EXPECT_TRUE(Use_Modbus_TCP_Slave);
         EXPECT_EQ(Password_Gpr, "");
         EXPECT_EQ(InTERval_m, 0) << "no fix-up after the end";
         EXPECT_FALSE(UseWebServer);
         EXPECT_EQ(kol_Users_prof, 0);
       }},
      {"negative_slave_count", "conn0_name", -3, "-1", 'B', [] { EXPECT_EQ(Tx[1].Rus_name, "perem_1"); }},
      {"text_for_number", "editor_secret", 2, "user_secret_1", 'B',
       [] {
         EXPECT_EQ(Password_Gpr, "editor_secret");
         EXPECT_TRUE(Use_IEC_104_Slave);
         EXPECT_EQ(IEC_104_Slave_Port, 0);
         EXPECT_EQ(Tx[1].Obj_Rus_Name, "");
       }},
      {"users_count_negative", "user_1", -1, "-2", 'C',
       [] {
         EXPECT_EQ(kol_Database_connections, 1);
         EXPECT_FALSE(Users_prof_complete);
         EXPECT_EQ(kol_Users_prof, 0);
         EXPECT_TRUE(UseWebServer_svg);
       }},
      {"bad_flag_inside_users", "user_comment_2", 2, "x", 'C',
       [] {
         EXPECT_EQ(kol_Users_prof, 2);
         EXPECT_EQ(Users_prof[2].comment, "user_comment_2");
         EXPECT_FALSE(Users_prof_complete);
         EXPECT_EQ(Tx[1].HiHiLevel, 0);
       }},
      {"comma_in_real", "95.5", 0, "95,5", 'C',
       [] {
         EXPECT_TRUE(Users_prof_complete);
         EXPECT_EQ(Tx[1].importance, 0);
         EXPECT_EQ(List_schemes[1].BackGroundColor, "") << "the fix-up line was never reached";
       }},
      {"lua_count_absurd", "lua_name", -1, "99999999", 'C',
       [] {
         EXPECT_EQ(OPC_UA_password, "ua_secret");
         EXPECT_EQ(kol_LUA_scripts, 0);
         EXPECT_EQ(LUA_scripts.size(), 0u);
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::StringList l = lines;
    // Offsets can be negative, so the sum is made in a signed type before it is turned back into
    // an index.
    size_t at = static_cast<size_t>(static_cast<long>(LineOf(l, c.anchor)) + c.offset);
    l[at] = c.bad;
    std::string before = Log();
    EXPECT_NO_THROW(Load_Gpr_Data(Join(l, l.size())));
    c.check();
    EXPECT_EQ(Tx[2].perem, "perem_2");
    std::string line = Log().substr(before.size());
    // Log messages count lines from 1, hence at + 1.
    std::string want = std::string("Project file: part ") + c.part + " ended at line " + std::to_string(at + 1) + ": ";
    // Equal positions mean that the first "Project file" in the new text begins the expected
    // message. Two missing texts would also compare equal, which the next check rules out.
    EXPECT_EQ(line.find(want), line.find("Project file")) << line;
    EXPECT_NE(line.find("Project file"), std::string::npos) << line;
    EXPECT_EQ(line.find(c.bad), std::string::npos) << "no value from the file: " << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  }
}

// Part A holds the tags, and an error in it is both logged and thrown as std::runtime_error with a
// fixed message that carries no value from the file.
TEST_F(ProjectLoad, PartAErrorsReachTheCaller) {
  ProjectSpec p = projtest::RichProject();
  const std::string text = ProjectText(p);
  const platform::StringList lines = Lines(text);
  struct C {
    const char* name;
    std::string file;
    std::string message;
  } cases[] = {
      {"byte_order_mark", "\xEF\xBB\xBF" + text, "Invalid numeric input"},
      {"glued_semicolon", "2;\n" + Join(lines, lines.size()).substr(2), "Invalid numeric input"},
      {"too_many_tags", [&] {
         platform::StringList l = lines;
         // Index of the tag count: the second tag's first line, less the 16 lines of tag 1 and the
         // count line itself.
         l[LineOf(l, "0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0") - 17] = "15001";
         return Join(l, l.size());
       }(),
       "Invalid count"},
      {"negative_tags", "0\n0\n\n\n\n\n0\n0\n-1\n", "Invalid count"},
      {"negative_count_a1", "-1\n", "Invalid count"},
      {"absurd_alarm_count", "0\n0\n\n\n\n\n0\n0\n0\n0 0 0 0\n\n\n0\n2000000\n", "Invalid count"},
      {"negative_sl10", "0\n0\n\n\n\n\n0\n0\n0\n0 0 -1 0\n", "Invalid count"},
      {"text_in_tag_number_line", "0\n0\n\n\n\n\n0\n0\n1\n0 0 0 zero\n", "Invalid numeric input"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      Load_Gpr_Data(c.file);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_NE(Log().find("Project file: part A ended at line 1: Invalid numeric input"), std::string::npos) << Log();
}

// Values outside the accepted range are replaced during loading, and neighbouring accepted values
// are left alone. Most pairs below set one of each kind, to show where the rule stops.
TEST_F(ProjectLoad, FixUpsAsTheFileGivesThem) {
  ProjectSpec p = projtest::RichProject();
  p.tags[0].Napravl_retrans_IEC_or_ModBus = 7;
  p.tags[1].Napravl_retrans_IEC_or_ModBus = 3;
  p.tags[0].slot = 379;
  p.tags[1].MB_Type4xxxx = 0;
  p.InTERval_m = 499;
  // W = 1 is replaced by 8 while K = 2 is kept, so the two have different lower limits.
  p.IEC_104_Slave_W = 1, p.IEC_104_Slave_K = 2;
  // T0 to T2 are too small and become 30, 15 and 10; T3 = 2 is accepted as it is.
  p.IEC_104_Slave_T0 = 0, p.IEC_104_Slave_T1 = 1, p.IEC_104_Slave_T2 = 1, p.IEC_104_Slave_T3 = 2;
  // "0" and an empty text both mean no colour and become white. "00" is neither of these and
  // stays.
  p.schemes[0].BackGroundColor = "0";
  p.schemes[1].BackGroundColor = "00";
  p.AddScheme("third", {}).BackGroundColor = "";
  p.users_schemes[0].comment = "first_comment";
  // A name gets .html appended unless it already contains exactly that text: c.htmlx is left
  // alone, d.HTML becomes d.HTML.html and the empty name becomes .html.
  p.users[0].Sheme_permission = {"scheme_main", "b.html", "c.htmlx", "", "d.HTML"};
  p.tags[1].Rus_name = "";
  std::string text = ProjectText(p);
  // The extra page's two comments differ: the second one stays.
  platform::StringList l = Lines(text);
  // The comment is written twice, two lines apart, so LineOf would report it as not unique.
  // std::find gives the first one, and the second is changed.
  l[static_cast<size_t>(std::find(l.begin(), l.end(), "first_comment") - l.begin()) + 2] = "second_comment";
  Load_Gpr_Data(Join(l, l.size()));

  EXPECT_EQ(Tx[1].Napravl_retrans_IEC_or_ModBus, 0);
  EXPECT_EQ(Tx[2].Napravl_retrans_IEC_or_ModBus, 3);
  EXPECT_EQ(Tx[1].slot, 123);
  EXPECT_EQ(Tx[2].MB_Type4xxxx, 1);
  EXPECT_EQ(Tx[1].MB_Type4xxxx, 3);
  EXPECT_EQ(InTERval_m, 1000);
  EXPECT_EQ(IEC_104_Slave_W, 8);
  EXPECT_EQ(IEC_104_Slave_K, 2);
  EXPECT_EQ(IEC_104_Slave_T0, 30);
  EXPECT_EQ(IEC_104_Slave_T1, 15);
  EXPECT_EQ(IEC_104_Slave_T2, 10);
  EXPECT_EQ(IEC_104_Slave_T3, 2);
  EXPECT_EQ(List_schemes[1].BackGroundColor, "#FFFFFF");
  EXPECT_EQ(List_schemes[2].BackGroundColor, "00");
  EXPECT_EQ(List_schemes[3].BackGroundColor, "#FFFFFF");
  EXPECT_TRUE(List_schemes[3].SVG.empty());
  EXPECT_EQ(List_users_schemes[1].comment, "second_comment");
  EXPECT_EQ(Users_prof[1].Sheme_permission,
            (StringList{"scheme_main.html", "b.html", "c.htmlx", ".html", "d.HTML.html"}));
  EXPECT_TRUE(Users_prof[2].Sheme_permission.empty());
  EXPECT_EQ(Tx[2].Rus_name, "perem_2") << "an empty display name becomes the tag name";
}

TEST_F(ProjectLoad, InvalidUtf8BecomesReplacementCharacter) {
  ProjectSpec p = projtest::RichProject();
  // \xC3 announces a two-byte character, but "(" cannot continue it. Just the first byte is
  // replaced and the bracket survives.
  p.tags[0].Rus_name = "bad\xC3(name";
  p.schemes[0].SVG = {"<text>\xFF</text>"};
  p.users[0].comment = "\xED\xA0\x80";  // an encoded surrogate
  Load_Gpr_Data(ProjectText(p));
  EXPECT_EQ(Tx[1].Rus_name, "bad\xEF\xBF\xBD(name");
  EXPECT_EQ(List_schemes[1].SVG[0], "<text>\xEF\xBF\xBD</text>");
  // Only validity is asked for here, so the test does not fix how many replacement characters the
  // three bytes turn into.
  EXPECT_TRUE(platform::IsValidUtf8(Users_prof[1].comment));
}

TEST_F(ProjectLoad, FileEndingAfterAPart) {
  ProjectSpec p = projtest::RichProject();
  const platform::StringList lines = Lines(ProjectText(p));
  // After part A: B's fix-ups apply, every tag has no slave register, no part C.
  Load_Gpr_Data(Join(lines, LineOf(lines, "slave_port")));
  EXPECT_EQ(kolTXT, 2);
  EXPECT_EQ(Tx[1].MB_NomerReg, -1);
  EXPECT_EQ(Tx[2].MB_TypeReg, -1);
  // The interval is corrected to 1000 although part B has no lines at all. This differs from a
  // malformed value inside part B, after which it stays 0.
  EXPECT_EQ(InTERval_m, 1000);
  EXPECT_EQ(IEC_104_Slave_W, 8);
  EXPECT_EQ(IEC_104_Slave_K, 12);
  EXPECT_FALSE(UseWebServer);
  EXPECT_EQ(Kol_List_schemes, 0);
  EXPECT_EQ(Tx[1].Rus_name, "perem_1");
  EXPECT_FALSE(Users_prof_complete);

  // After the per-tag archive switches: names and switches are there, the classic server
  // stays off.
  size_t switchesEnd = LineOf(lines, "dmz_ip") + 1 + 3 + 12;  // 3 dropped numbers, 6 switch lines per tag
  Load_Gpr_Data(Join(lines, switchesEnd));
  EXPECT_EQ(Tx[2].Obj_Eng_Name, "obj_eng_2");
  EXPECT_TRUE(Tx[2].Arch_Izmen);
  EXPECT_FALSE(UseWebServer);
  EXPECT_FALSE(UseWebServer_svg);

  // After the web users: users, schemes, extra pages and databases exist; limits are 0.
  Load_Gpr_Data(Join(lines, LineOf(lines, "user_comment_2") + 3));
  EXPECT_EQ(kol_Users_prof, 2);
  EXPECT_TRUE(Users_prof_complete);
  EXPECT_EQ(Kol_List_schemes, 2);
  EXPECT_EQ(kol_Database_connections, 1);
  // The limits stand after the users in part C, so they are still 0 here.
  EXPECT_EQ(Tx[1].HiHiLevel, 0);
  EXPECT_EQ(Tx[1].importance, 0);
  EXPECT_EQ(kol_LUA_scripts, 0);
  EXPECT_FALSE(OPC_UA_use.load());
  EXPECT_EQ(Users_prof[1].Can_Kvitirov, false);
}

TEST_F(ProjectLoad, MissingFileLoadsNothing) {
  // The name is given with the old .gpr ending, and opening switches it to .gprutf8 even when no
  // such file exists.
  OpenF_GPR = dir.path() + "/main.gpr";
  Open_Gpr_File();
  EXPECT_EQ(OpenF_GPR, dir.path() + "/main.gprutf8");
  EXPECT_EQ(kolTXT, 0);
  EXPECT_FALSE(UseWebServer);
  EXPECT_FALSE(UseWebServer_svg);
  EXPECT_FALSE(OPC_UA_use.load());
  EXPECT_EQ(Find_nomer_Perem("x"), 0);
  // No error, but never silent: one line names the file.
  EXPECT_EQ(Project_file_state(), TProjectFileState::kMissing);
  EXPECT_NE(Log().find("Файл проекта не найден: " + dir.path() + "/main.gprutf8\n"), std::string::npos) << Log();
  EXPECT_EQ(platform::SplitLines(Log()).size(), 1u);

  testutil::WriteFile(dir.path() + "/main.gprutf8", "");
  // The previous call changed the global name, so it is set back to start from the same point.
  OpenF_GPR = dir.path() + "/main.gpr";
  Open_Gpr_File();
  EXPECT_EQ(Project_file_state(), TProjectFileState::kEmpty);
  EXPECT_NE(Log().find("Файл проекта пуст: " + dir.path() + "/main.gprutf8\n"), std::string::npos) << Log();
}

TEST_F(ProjectLoad, SecondLoadStartsFromCleanRecords) {
  testproj::LoadProject(projtest::RichProject(), dir.path());
  ProjectSpec small;
  small.AddTag("only");
  // Any other marker keeps part C from being read. The part C values checked below can therefore
  // only have been cleared by the load itself.
  small.marker = "end";
  testproj::LoadProject(small, dir.path());
  EXPECT_EQ(kolTXT, 1);
  EXPECT_EQ(Tx[2].perem, "");
  EXPECT_EQ(Tx[1].Script, "");
  EXPECT_EQ(kol_Users_prof, 0);
  EXPECT_FALSE(UseWebServer_svg);
  // The name index must be rebuilt as well, or a name from the first project would still lead to a
  // tag number.
  EXPECT_EQ(Find_nomer_Perem("perem_2"), 0);
}

// A check reads a file as the loader would, into scratch tables: what it says matches what a
// load logs, and the project the daemon runs (every table and setting the file fills, the
// name index) stays as it was, with nothing logged.
TEST_F(ProjectLoad, CheckTellsWhatALoadWouldAndLeavesTheRunningProjectAlone) {
  ProjectSpec running;
  running.AddTag("running_tag", "7");
  running.AddUser("op", "pw");
  running.Password_for_upload_conf = "keep";
  Load_Gpr_Data(ProjectText(running));
  // A snapshot of the running project as text; each check below must leave the globals writing
  // exactly the same.
  const std::string before = ProjectText(testproj::ProjectFromGlobals());

  const std::string rich = ProjectText(projtest::RichProject());
  const platform::StringList lines = Lines(rich);
  const size_t markerAt = LineOf(lines, "VirUzere");
  std::string badC = Join(lines, markerAt + 1) + "x\n";
  for (size_t i = markerAt + 2; i < lines.size(); ++i) badC += lines[i] + "\n";
  const struct {
    std::string name, data;
    std::string why;  // "" when the file loads whole
  } rows[] = {
      {"rich", rich, ""},
      {"golden", testutil::ReadFile(std::string(DEDIRAR_SOURCE_DIR) + "/tests/core/data/project_golden.gprutf8"), ""},
      {"garbage", "garbage project", "Project file: part A ended at line 1: Invalid numeric input"},
      {"empty", "", "Project file: part A ended at line 1: the file ends"},
      {"bad part C", badC,
       "Project file: part C ended at line " + std::to_string(markerAt + 2) + ": Invalid numeric input"},
      {"cut in part B", Join(lines, markerAt - 3), "Project file: part B ended at line "},
  };
  for (const auto& r : rows) {
    std::string why;
    EXPECT_EQ(Check_Gpr_Data(r.data, why), r.why.empty()) << r.name;
    // rfind with position 0 tests for a prefix, so the row for the cut file need not give the line
    // number. An empty prefix matches any text, so for whole files the returned bool decides.
    EXPECT_EQ(why.rfind(r.why, 0), 0u) << r.name << ": " << why;
    EXPECT_EQ(ProjectText(testproj::ProjectFromGlobals()), before) << r.name;
  }
  EXPECT_EQ(Find_nomer_Perem("running_tag"), 1);
  EXPECT_EQ(Find_nomer_Perem("perem_2"), 0);
  // This must come before the load below, which does write to the log.
  EXPECT_EQ(Log(), "");
  // A load of the same damaged file logs what the check said.
  std::string why;
  Check_Gpr_Data(badC, why);
  Load_Gpr_Data(badC);
  // Equal positions show that the first project message in the log is the text the check returned.
  EXPECT_EQ(Log().find(why), Log().find("Project file:")) << Log();
}

}  // namespace
