/*
 * Drives real daemon processes for a test and looks at what they leave behind. A launch spawns the
 * binary through runner, learns the detached process's pid from its "daemon started" line in log,
 * and keeps a Started record in started_. Waits and stops look that record up by pid, and
 * WaitStarted stores the final status there, so asking again gives the same answer. `pid` names
 * just the daemon of the latest StartDaemon, while the tear-down works through started_ to end
 * what still runs. Two free functions read archived values and post forms.
 */
#include "tests/support/daemon_fixture.h"

#include <algorithm>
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
    // Paths are compared as text, so the newest file wins only while the folder names sort in time
    // order.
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
  // Each three bytes make 24 bits and four characters of six bits; '=' fills up a short last
  // group. Five bytes give 8 characters with one '='. The unsigned char casts keep bytes above 127
  // from spreading sign bits over the others.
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
  // Without a line end find gives npos, and substr then returns all that came before the read
  // failed.
  return reply.substr(0, reply.find("\r\n"));
}

void DaemonTest::SetUp() {
  if (!log.Available()) GTEST_SKIP() << log.Why();
  app = home.path() + "/varevazad";
  ::mkdir(app.c_str(), 0755);
}

// Runs after a skipped SetUp or a failed assertion too, so a test body may return early without
// stopping its daemons.
void DaemonTest::TearDown() { EndDaemons(std::chrono::seconds(60)); }

void DaemonTest::LinkLua(const std::string& target) {
  ::unlink((app + "/liblua53.so").c_str());
  ASSERT_EQ(::symlink(target.c_str(), (app + "/liblua53.so").c_str()), 0) << target;
}

// Points into started_, so the result is good only until the next push_back there (LaunchDaemon,
// EndDaemons).
DaemonTest::Started* DaemonTest::Find(int which) {
  for (Started& d : started_)
    if (d.pid == which) return &d;
  return nullptr;
}

int DaemonTest::StartDaemon() {
  pid = LaunchDaemon({DedirarBinary()}, Env());
  return pid;
}

int DaemonTest::LaunchDaemon(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  // Only a line that comes after this start, from a daemon not yet taken, is this daemon's:
  // a test that starts again must not take the first daemon's line.
  const size_t seen = log.Messages().size();
  Started d;
  // Counted before the spawn, so the daemon's status can only land at or after this index, however
  // soon it ends.
  d.since = runner.ReapedCount();
  const int first = runner.Spawn(argv, env);
  EXPECT_EQ(runner.Wait(first), 0);  // the original process ends at once with 0
  const bool came = WaitFor(
      [&] {
        const std::vector<SyslogMessage> msgs = log.Messages();
        for (size_t i = seen; i < msgs.size(); ++i)
          if (msgs[i].text == "daemon started" && msgs[i].pid > 0 && !Find(msgs[i].pid)) {
            d.pid = msgs[i].pid;
            return true;
          }
        return false;
      },
      std::chrono::seconds(30));
  EXPECT_TRUE(came) << "no \"daemon started\" line since the start";
  if (!came) return 0;
  d.start = ProcessStartTime(d.pid);
  started_.push_back(d);
  return d.pid;
}

int DaemonTest::WaitStarted(Started& d, std::chrono::milliseconds timeout) {
  if (d.ended) return d.status;
  // Start time 0: the daemon had ended before we saw it; its status may still be ours.
  const int status = runner.Wait(d.pid, d.start ? timeout : std::chrono::milliseconds(0), d.since, d.start);
  // A time-out (-1) leaves the record open, so a later call can wait again, as EndDaemons does
  // after its SIGKILL.
  if (status >= 0 || status == ProcessRunner::kStatusLost) {
    d.ended = true;
    d.status = status;
  }
  return status;
}

int DaemonTest::WaitDaemonPid(int which, std::chrono::milliseconds timeout) {
  Started* d = Find(which);
  if (!d) {
    ADD_FAILURE() << "no daemon " << which << " was started by this test";
    return -1;
  }
  const int status = WaitStarted(*d, timeout);
  // Once cleared, a further WaitDaemon or StopDaemon gives -1 at once.
  if (d->ended && which == pid) pid = 0;
  // A daemon that exited (rather than being killed) wrote "daemon stopped" last; the catcher
  // may still be reading it when the process is reaped.
  if ((status >= 0 && status < 128) || status == ProcessRunner::kStatusLost)
    WaitFor(
        [&] {
          for (const SyslogMessage& m : log.Messages())
            if (m.pid == which && m.text == "daemon stopped") return true;
          return false;
        },
        std::chrono::seconds(10));
  return status;
}

int DaemonTest::WaitDaemon(std::chrono::milliseconds timeout) {
  if (pid <= 0) return -1;
  return WaitDaemonPid(pid, timeout);
}

void DaemonTest::ExpectExitStatus(int want) {
  const int status = WaitDaemon();
  // The count below covers every daemon the log has seen, so this path suits a test in which one
  // daemon has stopped.
  if (status == ProcessRunner::kStatusLost) {
    // The daemon was gone before its status could reach us: it must still have ended the
    // normal way, with its last line.
    ASSERT_EQ(log.Count("daemon stopped"), 1);
    return;
  }
  EXPECT_EQ(status, want);
}

int DaemonTest::StopDaemonPid(int which, std::chrono::milliseconds timeout) {
  Started* d = Find(which);
  // Running compares the kernel's start time, so a later process that was given the same pid gets
  // no signal.
  if (d && Running(*d)) ::kill(which, SIGTERM);
  return WaitDaemonPid(which, timeout);
}

int DaemonTest::StopDaemon(std::chrono::milliseconds timeout) {
  if (pid <= 0) return -1;
  return StopDaemonPid(pid, timeout);
}

void DaemonTest::EndDaemons(std::chrono::milliseconds grace) {
  // A daemon with our HOME that no start here took (its line never came, or it was started
  // by hand) is ended the same way, and is a fault of the test.
  if (!home.path().empty())
    for (int other : DaemonsOfHome(home.path()))
      if (!Find(other)) {
        ADD_FAILURE() << "a daemon nobody kept track of ran with this test's HOME: pid " << other;
        Started d;
        d.pid = other;
        d.start = ProcessStartTime(other);
        d.since = runner.ReapedCount();
        started_.push_back(d);
      }
  for (Started& d : started_)
    if (Running(d)) ::kill(d.pid, SIGTERM);
  // One deadline serves all: each got SIGTERM before the first wait, so they stop side by side.
  // With 60 s of grace, a first daemon that takes 50 s leaves 10 s for the next.
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (Started& d : started_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Only -1 means still running; kStatusLost also counts as ended.
    if (WaitStarted(d, std::max(left, std::chrono::milliseconds(0))) != -1) continue;
    if (Running(d)) ::kill(d.pid, SIGKILL);
    const int status = WaitStarted(d, std::chrono::seconds(20));
    ADD_FAILURE() << "daemon " << d.pid << " did not end within " << grace.count()
                  << " ms of SIGTERM and was killed" << (status == -1 ? ", and is still there" : "");
  }
  pid = 0;
}

bool DaemonTest::ArchivedIs(const std::string& tag, double want, std::chrono::milliseconds timeout) {
  return WaitFor(
      [&] {
        // The last record alone is compared, and exactly, so a value overwritten between two polls
        // is missed.
        auto v = LastArchived(app, tag);
        return v && *v == want;
      },
      timeout, std::chrono::milliseconds(50));
}

}  // namespace testutil
