/*
 * Reads the two ini files from a temporary directory and checks the globals they set. The fixture
 * points both path globals into a fresh directory before a test, so a test starts with no settings
 * file. A missing file means defaults, while a file that is there but cannot be read is an error.
 */
#include <gtest/gtest.h>

#include "core/arrays_vars.h"
#include "core/settings_files.h"
#include "tests/support/test_util.h"

namespace {
struct SettingsFiles : ::testing::Test {
  testutil::TempDir dir;
  void SetUp() override {
    OpenF_GPR = dir.path() + "/main.gprutf8";
    Application_exename = dir.path() + "/varevazad";
  }
};
}  // namespace

TEST_F(SettingsFiles, CnfIniSwitch) {
  struct Case {
    const char* text;
    bool on;
  } cases[] = {
      {nullptr, false},                                          // no file
      {"[Save_Obmen_v_File]\nSave_Obmen_v_File=1\n", true},
      {"[save_obmen_v_file]\nSAVE_OBMEN_V_FILE = -1\n", true},
      {"[Save_Obmen_v_File]\nSave_Obmen_v_File=True\n", false},  // a word gives the default
      {"[Save_Obmen_v_File]\nSave_Obmen_v_File=0\n", false},
      {"[Other]\nSave_Obmen_v_File=1\n", false},                 // wrong section
      {"Save_Obmen_v_File=1\n[Save_Obmen_v_File]\n", false},     // before any section
      {"[Save_Obmen_v_File]\nSave_Obmen_v_File=1\nSave_Obmen_v_File=0\n", true},  // first counts
  };
  // The old file is removed first, so the case without a file does not see the text of an earlier
  // one. The global is then set to the opposite of the expected value, so a call that left it
  // alone would fail the check, also where the default is expected.
  for (const auto& c : cases) {
    ::unlink(dir.file("cnf.ini").c_str());
    if (c.text) testutil::WriteFile(dir.file("cnf.ini"), c.text);
    Save_Obmen_v_File = !c.on;
    Open_cnf_ini_File();
    EXPECT_EQ(Save_Obmen_v_File.load(), c.on) << (c.text ? c.text : "(none)");
  }
}

// The first call finds no file and must give the defaults. The file then gives each of the five
// settings a value other than its default, and 0x10 is read as hex, so the rate is 16.
TEST_F(SettingsFiles, LoadIniDefaultsAndValues) {
  Load_INI();
  EXPECT_FALSE(ReadOPCOnChange);
  EXPECT_TRUE(ReadOPCOnCallback);
  EXPECT_FALSE(ReadOPCSynch);
  EXPECT_EQ(OPCUpdateRate, 500);
  EXPECT_FALSE(Rashiren_Log_OPC);

  testutil::WriteFile(dir.file("load.ini"),
                      "[OPC]\nAdviceCallback=1\nDataCallback=0\nReadSynchronously=1\nOPCUpdateRate=0x10\nRashirenLog=1\n");
  Load_INI();
  EXPECT_TRUE(ReadOPCOnChange);
  EXPECT_FALSE(ReadOPCOnCallback);
  EXPECT_TRUE(ReadOPCSynch);
  EXPECT_EQ(OPCUpdateRate, 16);
  EXPECT_TRUE(Rashiren_Log_OPC);
}

// A directory under the file's name exists but cannot be read as a file, which works for root too,
// unlike taking away the read permission.
TEST_F(SettingsFiles, UnreadableFileRaises) {
  ::mkdir(dir.file("cnf.ini").c_str(), 0755);
  EXPECT_THROW(Open_cnf_ini_File(), std::exception);
}
