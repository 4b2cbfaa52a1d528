/*
 * Checks the Modbus.cfg loader from text to tables: a test describes devices, the writer turns
 * them into the file's text, the loader reads it, and the test looks at the global device and
 * channel tables. Those tables are indexed from 1, while the writer's vectors start at 0, so the
 * writer's group 1 is the table's group 2. Besides whole files the tests cover files cut short,
 * malformed numbers and counts too large, where the reading stops and what was read before stays.
 * The last tests go on to the steps that follow a load, numbering positions and binding tags.
 */
#include <gtest/gtest.h>

#include "core/arrays_vars.h"
#include "polling/device_table.h"
#include "polling/polling_service.h"
#include "tests/polling/modbus_cfg_writer.h"
#include "tests/support/test_util.h"

using polltest::CfgDevice;
using polltest::CfgGroup;
using polltest::CfgTag;

namespace {

// Gives each test its own directory and points the application paths at it, so the service log a
// test reads is its own. The device tables are globals and outlive the fixture.
class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Application_path = dir.path();
    Application_exename = dir.path() + "/app";
  }
  // May be called repeatedly within a test; each call replaces the file and loads over the tables
  // the previous one left.
  void Load(const std::string& text) {
    testutil::WriteFile(dir.file("Modbus.cfg"), text);
    LoadRM4471_From_File(dir.file("Modbus.cfg"));
  }
  std::string ServiceLog() { return testutil::ReadFile(dir.file("log_service.txt")); }
  testutil::TempDir dir;
};

// Most fields hold distinct values, so a line read into the wrong field shows. Three exceed the
// width that is kept: 70000 becomes 4464, 258 becomes 2 and 300 becomes 44. The groups have one
// and two tags, which shows a tag count taken from the wrong group. Several tests search for or
// compare these exact texts, so a change here reaches them too.
CfgDevice TwoGroupDevice() {
  CfgDevice d;
  d.Name = "PLC1";
  d.Port = "/dev/ttyS0";
  d.Nomer_dev = 7;
  d.Adress = 70000;  // low 16 bits kept
  d.ModBus_Devs_Timeout = 150;
  d.skorost = 19200;
  d.KolBit = 7;
  d.OneOrTwo = 258;  // low 8 bits kept
  d.EON = "E";
  d.AdressOfUstr = 17;
  CfgGroup g1;
  g1.Name = "coils";
  g1.NachReg_Xxxx = 100;
  g1.DlinaZaprosa_Xxxx = 10;
  g1.Type_OF_REG = 0;
  g1.Takt_Oprosa = 3;
  g1.Rasp_WORDS = 2;
  CfgTag t;
  t.Name_Tag = "K1";
  t.Comment_Tag = "first coil";
  t.Nomer_Regist = 101;
  t.Mnogitel = "0.1";
  t.Smeshenie = "-5";
  t.Nomer_bita = 300;  // low 8 bits kept
  t.Type_4xxx = 5;
  t.Rasp_WORDS_r = 2;
  t.Invers = 2;
  t.Data_for_On = "0500FF00";
  t.Data_for_Off = "05000000";
  g1.TagS = {t};
  CfgGroup g2;
  g2.Name = "regs";
  g2.NachReg_Xxxx = 40001;
  g2.DlinaZaprosa_Xxxx = 2;
  g2.TagS = {polltest::Tag("R1"), polltest::Tag("R2")};
  d.Group_of_REG = {g1, g2};
  d.NomerTelefona = "+7 123";
  d.RTU_TCP = 1;
  d.PortTCP = 502;
  d.IP_adress = "10.0.0.1";
  d.Timeout_Vosstan_Svyaz = 10;
  d.tcp_client_mode_c = 1;
  d.Download_oscill = 1;
  d.Type_device = 5;
  d.pwd_bzp = "1234";
  return d;
}

}  // namespace

TEST_F(LoaderTest, ReadsEveryBlockIntoTheTables) {
  Load(polltest::ModbusCfgText({TwoGroupDevice()}, {{"10.0.0.1:502", 5020, 7000, "chan"}, {"x", 5021, 1000, ""}}));
  ASSERT_EQ(Kol_ModBus_dev, 1);
  const TModBus_dev& d = ModBus_dev[1];
  EXPECT_EQ(d.Name, "PLC1");
  EXPECT_EQ(d.Port, "/dev/ttyS0");
  EXPECT_EQ(d.Nomer_dev, 7);
  EXPECT_EQ(d.Adress, 70000 & 0xFFFF);
  // The time-out stands among the device's lines but lands in one global value, not in the
  // device's entry.
  EXPECT_EQ(ModBus_Devs_Timeout.load(), 150);
  EXPECT_EQ(d.skorost, 19200);
  EXPECT_EQ(d.KolBit, 7);
  EXPECT_EQ(d.OneOrTwo, 2);
  EXPECT_EQ(d.EON, "E");
  EXPECT_EQ(d.AdressOfUstr, 17);
  ASSERT_EQ(d.Kol_Groups_REG_MB, 2);
  // The table has two entries more than there are groups; the groups themselves sit at 1 and 2.
  EXPECT_EQ(d.Group_of_REG.size(), 4u);
  EXPECT_EQ(d.Group_of_REG[1].Name, "coils");
  EXPECT_EQ(d.Group_of_REG[1].NachReg_Xxxx, 100);
  EXPECT_EQ(d.Group_of_REG[1].DlinaZaprosa_Xxxx, 10);
  EXPECT_EQ(d.Group_of_REG[1].Type_OF_REG, 0);
  EXPECT_EQ(d.Group_of_REG[2].NachReg_Xxxx, 40001);
  EXPECT_EQ(NomerTelefona[1].NomerTelefona, "+7 123");
  EXPECT_EQ(d.RTU_TCP, 1);
  EXPECT_EQ(d.PortTCP, 502);
  EXPECT_EQ(d.IP_adress, "10.0.0.1");
  EXPECT_EQ(d.Timeout_Vosstan_Svyaz, 10);
  // The poll interval is given with the group in the writer but is kept in an array of the device,
  // indexed by the group number.
  EXPECT_EQ(d.Takt_Oprosa[1], 3);
  EXPECT_EQ(d.Group_of_REG[1].Rasp_WORDS, 2);
  const TTAG_REG& t = d.Group_of_REG[1].TagS[1];
  EXPECT_EQ(d.Group_of_REG[1].Kol_TagS, 1);
  EXPECT_EQ(t.Name_Tag, "K1");
  EXPECT_EQ(t.Comment_Tag, "first coil");
  EXPECT_EQ(t.Nomer_Regist, 101);
  EXPECT_DOUBLE_EQ(t.Mnogitel, 0.1);
  EXPECT_DOUBLE_EQ(t.Smeshenie, -5);
  EXPECT_EQ(t.Nomer_bita, 300 & 0xFF);
  EXPECT_EQ(t.Type_4xxx, 5);
  EXPECT_EQ(t.Rasp_WORDS_r, 2);
  EXPECT_EQ(t.Invers, 2);
  EXPECT_EQ(t.Data_for_On, "0500FF00");
  EXPECT_EQ(t.Data_for_Off, "05000000");
  EXPECT_EQ(d.Group_of_REG[2].TagS[2].Name_Tag, "R2");
  EXPECT_TRUE(d.tcp_client_mode_c);
  EXPECT_TRUE(d.Download_oscill);
  EXPECT_EQ(d.Type_device, 5);
  EXPECT_EQ(folder_files_sepam, "osc");
  EXPECT_EQ(d.pwd_bzp, "1234");
  ASSERT_EQ(Kol_List_Of_Sootv, 2);
  EXPECT_EQ(List_Of_Sootv[1].Name, "10.0.0.1:502");
  EXPECT_EQ(List_Of_Sootv[1].TCPPort_OUT, 5020);
  EXPECT_EQ(List_Of_Sootv[1].TimeOut, 7000);
  EXPECT_EQ(List_Of_Sootv[1].Comment, "chan");
  EXPECT_EQ(List_Of_Sootv[2].TimeOut, 5000);  // raised from 1000
}

// A check reads Modbus.cfg bytes into scratch tables: the device table and the channels the
// daemon runs on stay as loaded, nothing is logged; a file the loader would stop on or that
// ends early is named with its line.
TEST_F(LoaderTest, CheckLeavesTheDeviceTableAlone) {
  Load(polltest::ModbusCfgText({TwoGroupDevice()}, {{"10.0.0.1:502", 5020, 7000, "chan"}}));
  // Name, time-out and group count differ from the loaded device, and there are two devices and
  // two channels instead of one, so anything leaking out of the check changes a value compared
  // below.
  CfgDevice other = TwoGroupDevice();
  other.Name = "OTHER";
  other.ModBus_Devs_Timeout = 999;
  other.Group_of_REG.pop_back();
  const std::string whole = polltest::ModbusCfgText({other, other}, {{"x", 1, 1, ""}, {"y", 2, 2, ""}});
  const struct {
    std::string name, data, why;
  } rows[] = {
      {"whole", whole, ""},
      {"no devices", polltest::ModbusCfgText({}), ""},
      {"garbage", "garbage", "Modbus.cfg: чтение остановлено на строке 1: число устройств: \"garbage\" не целое число"},
      {"bad count", "1\nD\n0\n\n7\n1\n150\n9600\n8\n1\nE\n1\n-2\n", "Modbus.cfg: чтение остановлено на строке 13: "},
      {"cut", whole.substr(0, whole.size() / 2), "Modbus.cfg: файл кончается на строке "},
      {"empty", "", "Modbus.cfg: файл кончается на строке 1"},
  };
  // The expected text is compared as a prefix, so rows may leave out the tail of the message. For
  // a row without a text this comparison passes on anything, and the result of the check is what
  // counts.
  for (const auto& r : rows) {
    std::string why;
    EXPECT_EQ(Check_Modbus_cfg(r.data, why), r.why.empty()) << r.name;
    EXPECT_EQ(why.rfind(r.why, 0), 0u) << r.name << ": " << why;
  }
  ASSERT_EQ(Kol_ModBus_dev, 1);
  EXPECT_EQ(ModBus_dev[1].Name, "PLC1");
  EXPECT_EQ(ModBus_dev[1].Kol_Groups_REG_MB, 2);
  EXPECT_EQ(ModBus_dev[2].Name, "");
  EXPECT_EQ(ModBus_Devs_Timeout.load(), 150);
  EXPECT_EQ(NomerTelefona[1].NomerTelefona, "+7 123");
  EXPECT_EQ(folder_files_sepam, "osc");
  ASSERT_EQ(Kol_List_Of_Sootv, 1);
  EXPECT_EQ(List_Of_Sootv[1].Name, "10.0.0.1:502");
  EXPECT_EQ(ServiceLog(), "");
}

// No file has been written at the first call; the second path exists but is a directory. Both must
// end with zero devices and no exception.
TEST_F(LoaderTest, MissingFileOrDirectoryLeavesEverythingEmpty) {
  LoadRM4471_From_File(dir.file("Modbus.cfg"));
  EXPECT_EQ(Kol_ModBus_dev, 0);
  LoadRM4471_From_File(dir.path());
  EXPECT_EQ(Kol_ModBus_dev, 0);
  EXPECT_EQ(Kol_List_Of_Sootv, 0);
}

TEST_F(LoaderTest, LineRules) {
  // Port texts, numbers followed by words, "$" hex, empty lines before numbers, empty texts.
  struct Case {
    std::string port;
    std::string want;
  } ports[] = {{"Com3:", "\\\\.\\COM3"}, {"COM3:", "COM3:"}, {"Com12:", "Com12:"}, {"/dev/ttyUSB0", "/dev/ttyUSB0"}};
  // Of these names "Com3:" alone is rewritten, to \\.\COM3. Capital letters or a second digit
  // leave the text as it is.
  for (const auto& c : ports) {
    CfgDevice d;
    d.Name = "D";
    d.Port = c.port;
    Load(polltest::ModbusCfgText({d}));
    EXPECT_EQ(ModBus_dev[1].Port, c.want) << c.port;
  }
  // The empty fourth line is the port, a text, and is taken as it stands; the next two are skipped
  // because a number is due, which gives 7. $1F is 31, "9600 baud rate" is the time-out with its
  // words ignored, and 0x10 is the speed 16. After 8 and 0 the empty line is the parity text, then
  // come unit 5 and no groups.
  Load("1\nD\n0\n\n\n\n  7\n$1F\n\n9600 baud rate\n0x10\n8\n0\n\n5\n0\n");
  EXPECT_EQ(ModBus_dev[1].Port, "");  // an empty line where a text is expected is that text
  EXPECT_EQ(ModBus_dev[1].Nomer_dev, 7);
  EXPECT_EQ(ModBus_dev[1].Adress, 31);
  EXPECT_EQ(ModBus_Devs_Timeout.load(), 9600);
  EXPECT_EQ(ModBus_dev[1].skorost, 16);
  EXPECT_EQ(ModBus_dev[1].EON, "");
  EXPECT_EQ(ModBus_dev[1].AdressOfUstr, 5);
}

TEST_F(LoaderTest, CrLfLinesAndTheLastTimeOutWins) {
  CfgDevice a, b;
  a.Name = "A";
  a.ModBus_Devs_Timeout = 300;
  b.Name = "B";
  b.ModBus_Devs_Timeout = 40;
  std::string text = polltest::ModbusCfgText({a, b});
  std::string crlf;
  // Each line feed becomes CR LF. A carriage return left on a line would show in the name "B"
  // compared below.
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  Load(crlf);
  EXPECT_EQ(Kol_ModBus_dev, 2);
  EXPECT_EQ(ModBus_dev[2].Name, "B");
  EXPECT_EQ(ModBus_Devs_Timeout.load(), 40);
}

// Device 1 has 2 in both flags and must read as off, since 1 is the one value here that switches
// them on.
TEST_F(LoaderTest, FlagsOnlyForOne) {
  CfgDevice a = TwoGroupDevice(), b = TwoGroupDevice();
  a.tcp_client_mode_c = 2;
  a.Download_oscill = 2;
  b.tcp_client_mode_c = 1;
  b.Download_oscill = 1;
  Load(polltest::ModbusCfgText({a, b}));
  EXPECT_FALSE(ModBus_dev[1].tcp_client_mode_c);
  EXPECT_FALSE(ModBus_dev[1].Download_oscill);
  EXPECT_TRUE(ModBus_dev[2].tcp_client_mode_c);
  EXPECT_TRUE(ModBus_dev[2].Download_oscill);
}

TEST_F(LoaderTest, FileEndingAfterTheTagsLeavesTheRestEmpty) {
  // The last argument ends the text after 8 blocks. The tag names come before the cut; the command
  // texts, flags and password, all set in the device, come after it and must stay at their
  // defaults.
  Load(polltest::ModbusCfgText({TwoGroupDevice()}, {{"c", 1, 1, ""}}, 8));
  ASSERT_EQ(Kol_ModBus_dev, 1);
  const TModBus_dev& d = ModBus_dev[1];
  EXPECT_EQ(d.Group_of_REG[2].TagS[2].Name_Tag, "R2");
  EXPECT_FALSE(d.tcp_client_mode_c);
  EXPECT_FALSE(d.Download_oscill);
  EXPECT_EQ(d.Type_device, 0);
  EXPECT_EQ(d.Group_of_REG[1].TagS[1].Data_for_On, "");
  EXPECT_EQ(d.pwd_bzp, "");
  EXPECT_EQ(Kol_List_Of_Sootv, 0);
}

TEST_F(LoaderTest, InvalidNumberStopsTheReadingAndIsLogged) {
  CfgDevice a = TwoGroupDevice(), b = TwoGroupDevice();
  b.Name = "Second";
  std::string text = polltest::ModbusCfgText({a, b});
  // The link lines of device 2: its RTU_TCP line holds a letter.
  const std::string marker = "10.0.0.1\n+7 123\n0\n0\n1\n";
  size_t p = text.find(marker);
  ASSERT_NE(p, std::string::npos);
  // The marker ends in "1" and a line feed, so two back from its end is the digit that becomes the
  // letter.
  text.replace(p + marker.size() - 2, 1, "x");
  Load(text);
  EXPECT_EQ(Kol_ModBus_dev, 2);
  EXPECT_EQ(ModBus_dev[1].IP_adress, "10.0.0.1");
  EXPECT_EQ(ModBus_dev[2].Name, "Second");      // block 2 was read
  EXPECT_EQ(ModBus_dev[2].RTU_TCP, 0);          // not reached
  EXPECT_EQ(ModBus_dev[2].Timeout_Vosstan_Svyaz, 0);
  EXPECT_NE(ServiceLog().find("Modbus.cfg: чтение остановлено на строке"), std::string::npos);
}

TEST_F(LoaderTest, CountsPastTheirTablesStopTheReading) {
  // The device count is refused before any device is read, so the table counts none.
  Load("161\nD\n");
  EXPECT_EQ(Kol_ModBus_dev, 0);
  EXPECT_NE(ServiceLog().find("число устройств 161"), std::string::npos);

  CfgDevice d = TwoGroupDevice();
  // Index 1 of the writer is the table's group 2. Its count of 129 is refused and stays 0, while
  // the device itself remains counted.
  d.Group_of_REG[1].TagS.resize(129, polltest::Tag("T"));
  Load(polltest::ModbusCfgText({d}));
  EXPECT_EQ(Kol_ModBus_dev, 1);
  EXPECT_EQ(ModBus_dev[1].Group_of_REG[2].Kol_TagS, 0);
  EXPECT_NE(ServiceLog().find("число тегов 129"), std::string::npos);

  Load(polltest::ModbusCfgText({TwoGroupDevice()}, std::vector<polltest::CfgChannel>(0)) + "");
  // The thirteenth line is the group count, reached after an empty port, six zeros, an empty
  // parity text and unit 1. It has to be refused before it can size the group table.
  Load("1\nD\n1\n\n0\n0\n0\n0\n0\n0\n\n1\n99999999\n");
  EXPECT_NE(ServiceLog().find("число групп 99999999"), std::string::npos);
}

// Positions run on through the tags of a device, 103 to 105 for the three of A. The next device
// does not follow directly: 106 to 108 are left out and B's tag gets 109. Create_Reg_Map works on
// the loaded tables, so it comes after Load.
TEST_F(LoaderTest, RegisterPositions) {
  CfgDevice a, b;
  a.Name = "A";
  CfgGroup g;
  g.TagS = {polltest::Tag("x"), polltest::Tag("y"), polltest::Tag("z")};
  a.Group_of_REG = {g};
  b.Name = "B";
  CfgGroup g2;
  g2.TagS = {polltest::Tag("w")};
  b.Group_of_REG = {g2};
  Load(polltest::ModbusCfgText({a, b}));
  Create_Reg_Map();
  EXPECT_EQ(ModBus_dev[1].Group_of_REG[1].TagS[1].Nomer_IN_Values, 103);
  EXPECT_EQ(ModBus_dev[1].Group_of_REG[1].TagS[2].Nomer_IN_Values, 104);
  EXPECT_EQ(ModBus_dev[1].Group_of_REG[1].TagS[3].Nomer_IN_Values, 105);
  EXPECT_EQ(ModBus_dev[2].Group_of_REG[1].TagS[1].Nomer_IN_Values, 109);
}

// A reading stopped inside a device's settings, after the first group-count line and before
// the group count itself, leaves the device without groups: its count never runs ahead of its
// group table, so binding tags and numbering positions stay inside it.
TEST_F(LoaderTest, ReadingStoppedBeforeTheGroupCountLeavesNoGroups) {
  // The tag names device "D" and register "R1", so binding has a device to match by name but no
  // group to search. Position 0 in ModBus_dev_Nomer below means it stayed unbound.
  ResetTag(Tx[1]);
  Tx[1].perem = "Level";
  Tx[1].AppName = "D";
  Tx[1].TopicName = "R1";
  kolTXT = 1;
  // The first text announces 5 groups on its third line and stops at "x", where the device number
  // is due. The second announces 3 and gets as far as the group count itself, -1, which is
  // refused. Neither 5 nor 3 may end up as the device's count.
  for (const char* file : {"1\nD\n5\n\nx\n", "1\nD\n3\n\n0\n0\n0\n9600\n8\n0\nN\n1\n-1\n"}) {
    SCOPED_TRACE(file);
    Load(file);
    ASSERT_EQ(Kol_ModBus_dev, 1);
    EXPECT_EQ(ModBus_dev[1].Name, "D");
    EXPECT_EQ(ModBus_dev[1].Kol_Groups_REG_MB, 0);
    Create_link_tx();
    Create_Reg_Map();
    EXPECT_EQ(Tx[1].ModBus_dev_Nomer, 0);
  }
  EXPECT_NE(ServiceLog().find("число групп -1 устройства 1"), std::string::npos) << ServiceLog();
}
