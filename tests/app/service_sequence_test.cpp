/*
 * Drives the start and stop of the service in a temporary home directory and judges it by global
 * flags, thread states and, above all, the lines left in log_service.txt. The fixture makes the
 * application directory, points the directory globals at it, wires the subsystems and creates the
 * global service object before a test body runs. Tests then call the start or stop steps and
 * compare the log with its date and time cut off, so results don't depend on the clock. The state
 * is process-wide, so each fixture test relies on this set-up to redirect it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>

#include "app/app_object.h"
#include "app/daemon.h"
#include "app/service.h"
#include "app/wiring.h"
#include "core/arrays_vars.h"
#include "core/project_records.h"
#include "platform/string_list.h"
#include "polling/polling_service.h"
#include "tests/support/test_util.h"

namespace {

// The service log's texts without their date and time.
platform::StringList LogTexts(const std::string& path) {
  // For "D T Web stop" the blanks are at 1 and 3, so the text from 4 on, "Web stop", is kept. A
  // line with fewer than two blanks stays whole and so shows up in a comparison.
  platform::StringList out;
  for (auto& l : platform::SplitLines(testutil::ReadFile(path))) {
    // "<date> <time> <text>": the text starts after the second blank.
    auto p = l.find(' ');
    p = p == std::string::npos ? p : l.find(' ', p + 1);
    out.push_back(p == std::string::npos ? l : l.substr(p + 1));
  }
  return out;
}

struct ServiceSequence : ::testing::Test {
  testutil::TempDir home;
  std::string app;
  void SetUp() override {
    app = home.path() + "/varevazad";
    ::mkdir(app.c_str(), 0755);
    ::setenv("HOME", home.path().c_str(), 1);
    // The folder must exist by now, otherwise the choice falls back to /etc/varevazad and the test
    // would leave its temporary home.
    SetDirectoryGlobals(ChooseApplicationDirectory(home.path()));
    Wire_subsystems();
    Varevazad = new TYorb_scada_obj();
  }
  std::string LogPath() const { return app + "/log_service.txt"; }
};

}  // namespace

TEST(ApplicationDirectory, Choice) {
  testutil::TempDir d;
  EXPECT_EQ(ChooseApplicationDirectory(d.path()), "/etc/varevazad");  // no varevazad folder
  testutil::WriteFile(d.file("varevazad"), "a file");
  EXPECT_EQ(ChooseApplicationDirectory(d.path()), "/etc/varevazad");  // a regular file does not count
  ::unlink(d.file("varevazad").c_str());
  ::mkdir(d.file("real").c_str(), 0755);
  // The name has to be free again, since symlink fails on an existing one.
  ASSERT_EQ(::symlink(d.file("real").c_str(), d.file("varevazad").c_str()), 0);
  EXPECT_EQ(ChooseApplicationDirectory(d.path()), d.file("varevazad"));  // a link to a directory does
  SetDirectoryGlobals("/x/varevazad");
  EXPECT_EQ(OpenF_GPR, "/x/varevazad/main.gpr");
  EXPECT_EQ(Application_path, "/x/varevazad");
  EXPECT_EQ(Application_exename, "/x/varevazad/varevazad");
  EXPECT_EQ(Library_so_path, "/x/varevazad");
}

TEST_F(ServiceSequence, StartAndStopLogTheirStepsInOrder) {
  Start_service();
  EXPECT_TRUE(pusk);
  EXPECT_TRUE(Start_opros);
  EXPECT_TRUE(Start_opros_for_modbus_slave);
  // The unit is a day: 24 * 60 = 1440 minutes.
  EXPECT_DOUBLE_EQ(One_Minute, 1.0 / 1440);
  Stop_service();
  EXPECT_FALSE(pusk);
  platform::StringList expect = {"exename - " + app + "/varevazad",
                                 "HomePath - " + home.path(),
                                 "Cоединение с БД ",
                                 "Cозданы диапазоны ",
                                 "Полный запуск ",
                                 "Остановка Web-сервера ",
                                 "Stop WebServ ",
                                 "Stop_UA_clients ",
                                 "Очистка памяти ",
                                 "Сервис остановлен"};
  // Comparing whole lists makes a missing, extra or reordered step fail.
  EXPECT_EQ(LogTexts(LogPath()), expect);
  // The three texts that begin with a Latin C.
  EXPECT_EQ(expect[2][0], 'C');
  // A Cyrillic letter begins with a different byte in UTF-8, so retyping the literal in Cyrillic
  // fails here.
  EXPECT_EQ(expect[3][0], 'C');
  // A second stop writes nothing.
  Stop_service();
  EXPECT_EQ(LogTexts(LogPath()).size(), expect.size());
}

TEST_F(ServiceSequence, SecondStartEndsAfterTheServerStep) {
  Start_service();
  size_t n = LogTexts(LogPath()).size();
  Start_service();
  auto lines = LogTexts(LogPath());
  // Just the two opening lines are added, with no database step after them.
  ASSERT_EQ(lines.size(), n + 2);
  EXPECT_EQ(lines[n].rfind("exename - ", 0), 0u);
  EXPECT_EQ(lines[n + 1].rfind("HomePath - ", 0), 0u);
}

TEST_F(ServiceSequence, UncaughtStepEndsTheStart) {
  // load.ini that cannot be read: not a caught step, so the start ends with the error.
  ::mkdir((app + "/load.ini").c_str(), 0755);
  // A directory under that name can't be read as a file, even by root, unlike a file with its
  // permissions removed.
  EXPECT_THROW(Start_service(), std::exception);
  auto lines = LogTexts(LogPath());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("exename - ", 0), 0u);
  EXPECT_EQ(lines[1].rfind("HomePath - ", 0), 0u);
}

TEST_F(ServiceSequence, OnlyEnabledLinksStart) {
  iec104_client_v = true;
  iec104_client_IP = "127.0.0.1";
  iec104_client_port = 1;
  Start_Threads();
  // Asserted rather than expected, because the pointers are dereferenced below.
  ASSERT_NE(Opros_device1[1], nullptr);
  ASSERT_NE(Opros_device1[3], nullptr);
  EXPECT_FALSE(Opros_device1[1]->Started());
  EXPECT_FALSE(Opros_device1[2]->Started());
  EXPECT_TRUE(Opros_device1[3]->Started());
  EXPECT_EQ(Opros_device1[3]->Host_Thread, "127.0.0.1");
  EXPECT_EQ(Opros_device1[3]->App_path, app + "/");
  for (int k = 1; k <= 3; ++k) Opros_device1[k]->Stop();
}
