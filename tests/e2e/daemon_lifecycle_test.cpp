// The real dedirar binary: detaching, the system-log lines, signals, exit statuses.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <csignal>
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/daemon_fixture.h"
#include "tests/support/project_writer.h"
#include "tests/support/test_util.h"


namespace {

struct DaemonLifecycle : testutil::DaemonTest {};

std::string Link(const std::string& p) {
  std::error_code ec;
  return std::filesystem::read_symlink(p, ec).string();
}

}  // namespace

TEST_F(DaemonLifecycle, DetachesRunsAndStopsOnSigterm) {
  // A project with nothing in it: a normal start, no start-up warning.
  testproj::WriteProject(testproj::ProjectSpec(), app + "/main.gprutf8");
  StartDaemon();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitForFullStart());

  // The detached process: working directory "/", mask 027, 0-2 on /dev/null.
  std::string proc = "/proc/" + std::to_string(pid);
  EXPECT_EQ(Link(proc + "/cwd"), "/");
  for (int fd = 0; fd <= 2; ++fd) EXPECT_EQ(Link(proc + "/fd/" + std::to_string(fd)), "/dev/null") << fd;
  EXPECT_NE(testutil::ReadFile(proc + "/status").find("Umask:\t0027"), std::string::npos);

  EXPECT_EQ(StopDaemon(), 0);
  EXPECT_NE(ServiceLog().find("Сервис остановлен\n"), std::string::npos);

  std::vector<std::string> expect = {"before 1st fork() - original process",
                                     "after 1st fork() - the child is born",
                                     "after 1st fork() - the child is born",
                                     "the parent is killed!",
                                     "session created and process group ID set",
                                     "before 2nd fork() - child process",
                                     "after 2nd fork() - the grandchild is born",
                                     "after 2nd fork() - the grandchild is born",
                                     "the 1st child is killed!",
                                     "file descriptors closed",
                                     "stdin, stdout, stderr redirected to /dev/null",
                                     "if you see this message the daemon isn't crashed writing on stdout!",
                                     "file permission changed to 750",
                                     "changed directory to \"/\"",
                                     "daemon started",
                                     "daemon stopped"};
  auto msgs = log.Messages();
  std::vector<std::string> texts;
  for (auto& m : msgs) texts.push_back(m.text);
  // The two texts written by both sides of a fork may arrive in either order relative to
  // the other process's next line; compare as multisets around them and check the ends.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(texts), sorted(expect));
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.front(), "before 1st fork() - original process");
  EXPECT_EQ(texts.back(), "daemon stopped");
  // Facility daemon, notice level, process id in each line; the fork texts come from two pids.
  std::set<int> forkPids;
  for (auto& m : msgs) {
    EXPECT_EQ(m.priority, 3 * 8 + 5) << m.text;
    EXPECT_GT(m.pid, 0) << m.text;
    if (m.text == "after 2nd fork() - the grandchild is born") forkPids.insert(m.pid);
  }
  EXPECT_EQ(forkPids.size(), 2u);
}

TEST_F(DaemonLifecycle, SighupOnlyWritesOneNoticePerSignal) {
  StartDaemon();
  ASSERT_TRUE(WaitForFullStart());
  ::kill(pid, SIGHUP);
  ASSERT_TRUE(log.WaitForText("daemon: reloading config"));
  ::kill(pid, SIGHUP);
  ASSERT_TRUE(testutil::WaitFor([&] { return log.Count("daemon: reloading config") == 2; }));
  std::string before = ServiceLog();
  EXPECT_EQ(StopDaemon(), 0);
  EXPECT_EQ(log.Count("daemon: reloading config"), 2);
  EXPECT_EQ(before.find("Сервис остановлен"), std::string::npos);  // nothing stopped on SIGHUP
}

TEST_F(DaemonLifecycle, UncaughtStartErrorExitsWithOne) {
  // load.ini that cannot be read ends the start-up.
  ::mkdir((app + "/load.ini").c_str(), 0755);
  StartDaemon();
  ExpectExitStatus(1);
  auto msgs = log.Messages();
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_EQ(msgs.back().text, "daemon stopped");
  const auto& err = msgs[msgs.size() - 2];
  EXPECT_EQ(err.text.rfind("Error: ", 0), 0u) << err.text;
  EXPECT_EQ(err.priority, 3 * 8 + 3);  // error level
  EXPECT_EQ(ServiceLog().find("Сервис остановлен"), std::string::npos);
  EXPECT_EQ(ServiceLog().find("Полный запуск"), std::string::npos);
}

TEST_F(DaemonLifecycle, ParentIsProcessOneMeansNothingToDo) {
  // In a new pid namespace the shell is process 1 and dedirar its child.
  int shell = runner.Spawn({"/usr/bin/unshare", "--pid", "--fork", "/bin/sh", "-c",
                          testutil::DedirarBinary() + "; echo done >/dev/null"},
                         Env());
  EXPECT_EQ(runner.Wait(shell), 0);
  ASSERT_TRUE(log.WaitForText("Nothing to do, I'm already a daemon"));
  auto texts = log.Texts();
  EXPECT_EQ(texts.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(app + "/log_service.txt"));
}

TEST_F(DaemonLifecycle, ForkFailureExitsWith217) {
  // As an unprivileged user limited to one process, the first fork fails.
  std::string err = home.file("stderr.txt");
  int limited = runner.Spawn({"/usr/bin/prlimit", "--nproc=1:1", "/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                          "--clear-groups", testutil::DedirarBinary()},
                         Env(), err);
  EXPECT_EQ(runner.Wait(limited), 217);
  EXPECT_NE(testutil::ReadFile(err).find("Error forking the process"), std::string::npos);
  for (auto& m : log.Messages()) EXPECT_NE(m.priority, 3 * 8 + 3) << "no error line: " << m.text;
  EXPECT_EQ(log.Count("daemon started"), 0);
}

TEST_F(DaemonLifecycle, ProjectFileErrorInFirstPartExitsWithOne) {
  // A byte-order mark makes the first count unreadable: the start-up ends.
  testutil::WriteFile(app + "/main.gprutf8", "\xEF\xBB\xBF" "0\n");
  StartDaemon();
  ExpectExitStatus(1);
  EXPECT_EQ(log.Count("Error: Invalid numeric input"), 1);
  EXPECT_EQ(log.Texts().back(), "daemon stopped");
}

// Each start of a test is its own daemon: a second start takes the second daemon's line, so
// stopping it stops that one (not the first again, whose status was long known).
TEST_F(DaemonLifecycle, EachStartOfATestIsStoppedOnItsOwn) {
  testproj::WriteProject(testproj::ProjectSpec(), app + "/main.gprutf8");
  const int first = StartDaemon();
  ASSERT_GT(first, 0);
  ASSERT_TRUE(WaitForFullStart());
  EXPECT_EQ(StopDaemon(), 0);
  const int second = StartDaemon();
  ASSERT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_TRUE(testutil::WaitFor([&] { return testutil::DaemonsOfHome(home.path()) == std::vector<int>{second}; }));
  EXPECT_EQ(StopDaemon(), 0);
  EXPECT_TRUE(testutil::DaemonsOfHome(home.path()).empty());
  EXPECT_EQ(log.Count("daemon stopped"), 2);
}

// The tear-down leaves no daemon behind: one that cannot act on SIGTERM (stopped: only SIGKILL
// reaches it) is killed once the grace is over, and that fails the test.
TEST_F(DaemonLifecycle, TearDownKillsADaemonThatDoesNotStopAndSaysSo) {
  testproj::WriteProject(testproj::ProjectSpec(), app + "/main.gprutf8");
  ASSERT_GT(StartDaemon(), 0);
  ASSERT_TRUE(WaitForFullStart());
  const unsigned long long started = testutil::ProcessStartTime(pid);
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  const int stuck = pid;
  EXPECT_NONFATAL_FAILURE(EndDaemons(std::chrono::seconds(1)), "was killed");
  EXPECT_NE(testutil::ProcessStartTime(stuck), started);
  EXPECT_TRUE(testutil::DaemonsOfHome(home.path()).empty());
}

// A daemon of this test's HOME that no start took (started by hand here) is still ended by the
// tear-down, and the test fails for having lost it.
TEST_F(DaemonLifecycle, TearDownEndsADaemonNobodyTookAndSaysSo) {
  testproj::WriteProject(testproj::ProjectSpec(), app + "/main.gprutf8");
  const int original = runner.Spawn({testutil::DedirarBinary()}, Env());
  ASSERT_EQ(runner.Wait(original), 0);
  ASSERT_TRUE(log.WaitForText("daemon started"));
  EXPECT_NONFATAL_FAILURE(EndDaemons(std::chrono::seconds(60)), "nobody kept track");
  EXPECT_TRUE(testutil::DaemonsOfHome(home.path()).empty());
  EXPECT_TRUE(log.WaitForText("daemon stopped"));  // it ended by SIGTERM
}

namespace {

// Every file under `dir` with its bytes.
std::map<std::string, std::string> FilesUnder(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file()) files[e.path().string()] = testutil::ReadFile(e.path().string());
  return files;
}

}  // namespace

// One daemon per application directory: a second start on the same HOME ends with status 1
// and an error line naming the first daemon, and leaves the first one and its files alone;
// once the first is killed outright (its lock goes with it) a new start runs.
// Started with a low soft descriptor limit (as systemd's 1024), the daemon raises it to the
// hard one: the history files it keeps open need the room.
TEST_F(DaemonLifecycle, RaisesItsSoftDescriptorLimitToTheHardOne) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max <= 512) GTEST_SKIP() << "hard limit " << lim.rlim_max;
  const std::string hard = lim.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(lim.rlim_max);
  testproj::WriteProject(testproj::ProjectSpec{}, app + "/main.gprutf8");
  pid = LaunchDaemon({"/usr/bin/prlimit", "--nofile=512:" + hard, testutil::DedirarBinary()}, Env());
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitForFullStart());
  // "Max open files            <soft>               <hard>               files"
  std::string soft;
  const std::string limits = testutil::ReadFile("/proc/" + std::to_string(pid) + "/limits");
  const size_t at = limits.find("Max open files");
  ASSERT_NE(at, std::string::npos) << limits;
  std::istringstream line(limits.substr(at + 14));
  line >> soft;
  const rlim_t want = lim.rlim_max == RLIM_INFINITY ? rlim_t{1} << 20 : std::min<rlim_t>(lim.rlim_max, rlim_t{1} << 20);
  EXPECT_EQ(soft, std::to_string(want));
  EXPECT_EQ(StopDaemon(), 0);
}

TEST_F(DaemonLifecycle, SecondDaemonOnTheSameDirectoryIsRefused) {
  testproj::ProjectSpec p;
  p.UseWebServer_svg = true;
  p.Port_WebServ_svg = testutil::FreeTcpPort();
  testproj::WriteProject(p, app + "/main.gprutf8");
  const int first = StartDaemon();
  ASSERT_GT(first, 0);
  ASSERT_TRUE(WaitForFullStart());
  EXPECT_EQ(testutil::ReadFile(app + "/dedirar.lock"), std::to_string(first) + "\n");
  const std::map<std::string, std::string> before = FilesUnder(app);

  const int second = LaunchDaemon({testutil::DedirarBinary()}, Env());
  ASSERT_GT(second, 0);
  const int status = WaitDaemonPid(second);
  if (status != testutil::ProcessRunner::kStatusLost) {
    EXPECT_EQ(status, 1);
  }
  const std::string refusal = "Error: application directory " + app + " already served by pid " + std::to_string(first);
  ASSERT_TRUE(testutil::WaitFor([&] {
    for (const testutil::SyslogMessage& m : log.Messages())
      if (m.pid == second && m.text == "daemon stopped") return true;
    return false;
  }));
  std::vector<testutil::SyslogMessage> own;
  for (const testutil::SyslogMessage& m : log.Messages())
    if (m.pid == second && m.text.rfind("Error: ", 0) == 0) own.push_back(m);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].text, refusal);
  EXPECT_EQ(own[0].priority, 3 * 8 + 3);

  // The first daemon runs on, serves, and its files are as they were.
  EXPECT_EQ(testutil::DaemonsOfHome(home.path()), std::vector<int>{first});
  EXPECT_EQ(FilesUnder(app), before);
  testutil::TempDir scratch;
  EXPECT_EQ(testutil::Curl(scratch.path(), {"http://127.0.0.1:" + std::to_string(p.Port_WebServ_svg) + "/all.json"}).status,
            200);

  // kill -9 leaves no lock behind.
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  EXPECT_EQ(WaitDaemonPid(first), 128 + SIGKILL);
  const int third = StartDaemon();
  ASSERT_GT(third, 0);
  ASSERT_TRUE(testutil::WaitFor([&] {
    const std::string s = ServiceLog();
    size_t n = 0;
    for (size_t at = s.find("Полный запуск "); at != std::string::npos; at = s.find("Полный запуск ", at + 1)) ++n;
    return n == 2;
  }));
  EXPECT_EQ(testutil::ReadFile(app + "/dedirar.lock"), std::to_string(third) + "\n");
  EXPECT_EQ(StopDaemon(), 0);
}
