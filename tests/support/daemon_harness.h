// Running the real dedirar binary in tests: the system log caught on /dev/log, the detached
// daemon reaped through the subreaper flag.
#pragma once
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testutil {

struct SyslogMessage {
  int priority = 0;  // facility * 8 + level
  int pid = 0;
  std::string ident;
  std::string text;
};

// Binds a datagram socket at /dev/log (in a private mount namespace when one exists already)
// and collects every message. Needs root; Available() tells.
class SyslogCatcher {
 public:
  SyslogCatcher();
  ~SyslogCatcher();
  bool Available() const { return fd_ >= 0; }
  const std::string& Why() const { return why_; }
  std::vector<SyslogMessage> Messages();
  std::vector<std::string> Texts();
  // Waits until a message with that text has arrived; gives it.
  bool WaitForText(const std::string& text, SyslogMessage* out = nullptr,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30));
  int Count(const std::string& text);

 private:
  void Reader();
  int fd_ = -1;
  std::string path_;
  std::string dir_;
  bool ownsDevLog_ = false;
  std::string why_;
  std::thread reader_;
  std::mutex m_;
  std::vector<SyslogMessage> msgs_;
  int stopPipe_[2] = {-1, -1};
};

// Starts `argv` with the environment `env` (each "NAME=value"); the test process becomes a
// child subreaper so the daemon's grandchild is reaped here.
class ProcessRunner {
 public:
  ProcessRunner();
  // Gives the pid of the started process.
  int Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& stderrFile = "");
  // Waits for that pid; gives its exit status (or 128 + signal), -1 on time-out, kStatusLost
  // when the process ended but was reaped by another process (see below). For a process that
  // is not our child (a daemon), `since` (a ReapedCount() taken before it was started) keeps
  // an earlier process of the same pid from answering, and `startTime` (its ProcessStartTime)
  // tells a later process given the same pid from it.
  int Wait(int pid, std::chrono::milliseconds timeout = std::chrono::seconds(60), size_t since = 0,
           std::optional<unsigned long long> startTime = std::nullopt);
  // A daemon that ends within moments of its start can end before the process that forked it;
  // that process ignores SIGCHLD, as daemons do, so the kernel reaps the daemon there and its
  // exit status is gone: only its log tells how it ended.
  static constexpr int kStatusLost = -2;
  // Reaps every child that has ended, keeping their statuses for Wait.
  void ReapAll();
  // How many statuses are kept, after reaping every child that has ended.
  size_t ReapedCount();

 private:
  std::vector<std::pair<int, int>> reaped_;
};

// The dedirar binary of the build.
std::string DedirarBinary();
// The test-only build of the same daemon whose polling waits the environment variable
// DEDIRAR_TEST_TIMINGS shortens ("maxQueuedWriteAgeMs=3000,...").
std::string DedirarTestTimingsBinary();

// The kernel's start time of process `pid` (clock ticks since boot), 0 when there is none.
// With the pid it names one process: a later one given the same pid has another.
unsigned long long ProcessStartTime(int pid);

// The detached daemons running the dedirar binary of the build with HOME=`home`. The first
// child, which leads the session the daemon runs in and ends at once, is left out.
std::vector<int> DaemonsOfHome(const std::string& home);

}  // namespace testutil
