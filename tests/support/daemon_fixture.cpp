#include "tests/support/daemon_fixture.h"

#include <csignal>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>

#include "core/history_reader.h"

namespace testutil {

std::optional<double> LastArchived(const std::string& app, const std::string& tag) {
  std::error_code ec;
  std::filesystem::path latest;
  for (auto it = std::filesystem::recursive_directory_iterator(app + "/history", ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename() == tag + ".dtx" && (latest.empty() || it->path() > latest)) latest = it->path();
  }
  if (latest.empty()) return std::nullopt;
  const std::vector<TDtxRecord> records = Read_dtx_file(latest.string());
  if (records.empty()) return std::nullopt;
  return records.back().value;
}

void DaemonTest::SetUp() {
  if (!log.Available()) GTEST_SKIP() << log.Why();
  app = home.path() + "/varevazad";
  ::mkdir(app.c_str(), 0755);
}

void DaemonTest::TearDown() {
  if (pid > 0) StopDaemon(std::chrono::seconds(30));
}

int DaemonTest::StartDaemon() {
  int first = runner.Spawn({DedirarBinary()}, Env());
  EXPECT_EQ(runner.Wait(first), 0);  // the original process ends at once with 0
  SyslogMessage m;
  EXPECT_TRUE(log.WaitForText("daemon started", &m));
  pid = m.pid;
  return pid;
}

int DaemonTest::WaitDaemon(std::chrono::milliseconds timeout) {
  int status = runner.Wait(pid, timeout);
  if (status >= 0 || status == ProcessRunner::kStatusLost) pid = 0;
  // A daemon that exited (rather than being killed) wrote "daemon stopped" last; the catcher
  // may still be reading it when the process is reaped.
  if ((status >= 0 && status < 128) || status == ProcessRunner::kStatusLost)
    log.WaitForText("daemon stopped", nullptr, std::chrono::seconds(10));
  return status;
}

void DaemonTest::ExpectExitStatus(int want) {
  const int status = WaitDaemon();
  if (status == ProcessRunner::kStatusLost) {
    // The daemon was gone before its status could reach us: it must still have ended the
    // normal way, with its last line.
    ASSERT_EQ(log.Count("daemon stopped"), 1);
    return;
  }
  EXPECT_EQ(status, want);
}

int DaemonTest::StopDaemon(std::chrono::milliseconds timeout) {
  if (pid <= 0) return -1;
  ::kill(pid, SIGTERM);
  return WaitDaemon(timeout);
}

bool DaemonTest::ArchivedIs(const std::string& tag, double want, std::chrono::milliseconds timeout) {
  return WaitFor(
      [&] {
        auto v = LastArchived(app, tag);
        return v && *v == want;
      },
      timeout, std::chrono::milliseconds(50));
}

}  // namespace testutil
