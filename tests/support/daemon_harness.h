// Running the real dedirar binary in tests: the system log caught on /dev/log, the detached
// daemon reaped through the subreaper flag.
#pragma once
#include <chrono>
#include <mutex>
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
  // when the process ended but was reaped by another process (see below).
  int Wait(int pid, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // A daemon that ends within moments of its start can end before the process that forked it;
  // that process ignores SIGCHLD, as daemons do, so the kernel reaps the daemon there and its
  // exit status is gone: only its log tells how it ended.
  static constexpr int kStatusLost = -2;
  // Reaps every child that has ended, keeping their statuses for Wait.
  void ReapAll();

 private:
  std::vector<std::pair<int, int>> reaped_;
};

// The dedirar binary of the build.
std::string DedirarBinary();

}  // namespace testutil
