#include "tests/support/daemon_fixture.h"

#include <csignal>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "core/history_reader.h"
#include "platform/tcp_client.h"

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

std::string PostForm(int port, const std::string& document, const std::string& body, const std::string& user,
                     const std::string& password) {
  static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string plain = user + ":" + password;
  std::string auth;
  for (size_t i = 0; i < plain.size(); i += 3) {
    uint32_t n = static_cast<unsigned char>(plain[i]) << 16;
    if (i + 1 < plain.size()) n |= static_cast<unsigned char>(plain[i + 1]) << 8;
    if (i + 2 < plain.size()) n |= static_cast<unsigned char>(plain[i + 2]);
    auth += kB64[n >> 18 & 63];
    auth += kB64[n >> 12 & 63];
    auth += i + 1 < plain.size() ? kB64[n >> 6 & 63] : '=';
    auth += i + 2 < plain.size() ? kB64[n & 63] : '=';
  }
  platform::TcpClient c;
  c.Host = "127.0.0.1";
  c.Port = port;
  c.ReadTimeout = 5000;
  c.Connect();
  const std::string req = "POST " + document + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nAuthorization: Basic " + auth +
                          "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  c.Write(reinterpret_cast<const uint8_t*>(req.data()), req.size());
  std::string reply;
  try {
    while (reply.find("\r\n") == std::string::npos) reply.push_back(static_cast<char>(c.ReadByte()));
  } catch (const platform::TcpError&) {
  }
  return reply.substr(0, reply.find("\r\n"));
}

void DaemonTest::SetUp() {
  if (!log.Available()) GTEST_SKIP() << log.Why();
  app = home.path() + "/varevazad";
  ::mkdir(app.c_str(), 0755);
}

void DaemonTest::TearDown() {
  if (pid > 0) StopDaemon(std::chrono::seconds(30));
}

void DaemonTest::LinkLua(const std::string& target) {
  ::unlink((app + "/liblua53.so").c_str());
  ASSERT_EQ(::symlink(target.c_str(), (app + "/liblua53.so").c_str()), 0) << target;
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
