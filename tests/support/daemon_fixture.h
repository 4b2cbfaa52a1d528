// A test that runs the real dedirar on a fresh application directory under a temporary HOME,
// with the system log caught; skipped where /dev/log cannot be taken (needs root).
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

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
  void TearDown() override;  // stops a daemon still running

  // Starts the daemon; gives (and keeps in `pid`) the detached process's id.
  int StartDaemon();
  // Waits for the daemon to end by itself; gives its exit status.
  int WaitDaemon(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Waits for the daemon to end by itself and checks its exit status; when the kernel
  // discarded the status (ProcessRunner::kStatusLost), checks the log's last line instead.
  void ExpectExitStatus(int want);
  // SIGTERM, then waits; gives the exit status.
  int StopDaemon(std::chrono::milliseconds timeout = std::chrono::seconds(60));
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
};

}  // namespace testutil
