// A test that runs the real dedirar on a fresh application directory under a temporary HOME,
// with the system log caught; skipped where /dev/log cannot be taken (needs root).
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/daemon_harness.h"
#include "tests/support/test_util.h"

namespace testutil {

// The value of the last record of "<tag>.dtx" anywhere under app/history (24-byte records:
// time, value, validity).
std::optional<double> LastArchived(const std::string& app, const std::string& tag);

// One form POST to a web server of the daemon with Basic credentials (op:pw unless given);
// gives the reply's status line ("" when there was none).
std::string PostForm(int port, const std::string& document, const std::string& body,
                     const std::string& user = "op", const std::string& password = "pw");

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;  // ends every daemon this test started (EndDaemons)

  // Starts the daemon; gives (and keeps in `pid`) the detached process's id.
  int StartDaemon();
  // Runs `argv` (which ends in the dedirar binary) with `env` and waits for the original
  // process to end with 0 and for a "daemon started" line that came since; gives that
  // daemon's id (0 when none came) and keeps it for the tear-down. `pid` stays as it is.
  int LaunchDaemon(const std::vector<std::string>& argv, const std::vector<std::string>& env);
  // Waits for the daemon to end by itself; gives its exit status.
  int WaitDaemon(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Waits for the daemon to end by itself and checks its exit status; when the kernel
  // discarded the status (ProcessRunner::kStatusLost), checks the log's last line instead.
  void ExpectExitStatus(int want);
  // SIGTERM, then waits; gives the exit status.
  int StopDaemon(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // The same for a daemon of LaunchDaemon.
  int WaitDaemonPid(int which, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  int StopDaemonPid(int which, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Makes sure no daemon of this test runs on: each one started here that still runs, and
  // any other running the build's binary with this test's HOME, gets SIGTERM and `grace` to
  // end, then SIGKILL. A kill, or a daemon nobody kept track of, fails the test.
  void EndDaemons(std::chrono::milliseconds grace);
  std::vector<std::string> Env() const { return {"HOME=" + home.path()}; }
  std::string ServiceLog() const { return ReadFile(app + "/log_service.txt"); }
  bool WaitForFullStart() {
    return WaitFor([&] { return ServiceLog().find("Полный запуск ") != std::string::npos; });
  }
  bool ArchivedIs(const std::string& tag, double want,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Makes <app>/liblua53.so a link to `target` (the system's Lua 5.3 unless given).
  void LinkLua(const std::string& target = LibraryFile("liblua5.3.so.0"));

  SyslogCatcher log;
  ProcessRunner runner;
  TempDir home;
  std::string app;
  int pid = 0;

 private:
  // A daemon started here. Its pid alone could name a later process once it has ended, so the
  // kernel's start time (0: it had ended before we saw it) and the count of statuses reaped
  // before its start go with it.
  struct Started {
    int pid = 0;
    unsigned long long start = 0;
    size_t since = 0;
    bool ended = false;
    int status = -1;
  };
  Started* Find(int which);
  bool Running(const Started& d) const { return !d.ended && d.start != 0 && ProcessStartTime(d.pid) == d.start; }
  int WaitStarted(Started& d, std::chrono::milliseconds timeout);
  std::vector<Started> started_;
};

}  // namespace testutil
