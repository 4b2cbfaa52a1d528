/*
 * Lets a test start the daemon binary, read what it logs and learn how it ends. SyslogCatcher puts
 * its own datagram socket where /dev/log is, and a reader thread parses what arrives into msgs_,
 * which the query methods copy under the mutex. ProcessRunner forks children, adopts their orphans
 * and appends each collected status to reaped_, where Wait looks for it. The /proc helpers tell a
 * process from a later one with the same pid and find daemons by their HOME. The catcher has to
 * exist before the daemon is spawned, because a child inherits the mount namespace it sets up.
 */
#include "tests/support/daemon_harness.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <regex>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/test_util.h"

namespace testutil {

namespace {

bool StaleSocket(const char* path) {
  int s = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path, sizeof a.sun_path - 1);
  // Refused means that the socket file is there but nobody has it open; other errors, such as a
  // socket of another type, do not count as stale.
  bool stale = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == ECONNREFUSED;
  ::close(s);
  return stale;
}

int BindDgram(const std::string& path) {
  int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ::unlink(path.c_str());
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  ::chmod(path.c_str(), 0666);
  return s;
}

// Binds our socket at `path` and covers /dev/log with it in a private mount namespace that this
// test process and its children share, so test processes running side by side (other checkouts,
// a system logger) never take each other's lines.
bool CoverDevLog(const std::string& path, int& fd, std::string& why) {
  // unshare copies the mounts but may leave them shared with the host; unless they are made
  // private, the bind mount over /dev/log would show up there too.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    why = std::string("cannot make a mount namespace: ") + std::strerror(errno);
    return false;
  }
  fd = BindDgram(path);
  if (fd < 0 || ::mount(path.c_str(), "/dev/log", nullptr, MS_BIND, nullptr) != 0) {
    why = std::string("cannot cover /dev/log: ") + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    fd = -1;
    return false;
  }
  return true;
}

}  // namespace

SyslogCatcher::SyslogCatcher() {
  if (::geteuid() != 0) {
    why_ = "needs root to catch the system log on /dev/log";
    return;
  }
  // The mount target must exist: a placeholder file stands in where no logger ever ran.
  struct stat st;
  if (::lstat("/dev/log", &st) != 0) {
    int f = ::open("/dev/log", O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
    if (f >= 0) ::close(f);
  }
  char tmpl[] = "/tmp/dedirar_syslog_XXXXXX";
  if (!::mkdtemp(tmpl)) {
    why_ = std::string("cannot make a folder for the log socket: ") + std::strerror(errno);
    return;
  }
  dir_ = tmpl;
  path_ = dir_ + "/log";
  if (!CoverDevLog(path_, fd_, why_)) {
    // No mount namespaces here: own /dev/log itself (tests of one checkout run one at a time).
    if (::lstat("/dev/log", &st) == 0 && (S_ISREG(st.st_mode) || (S_ISSOCK(st.st_mode) && StaleSocket("/dev/log"))))
      ::unlink("/dev/log");
    fd_ = BindDgram("/dev/log");
    if (fd_ < 0) {
      why_ += std::string("; cannot bind /dev/log: ") + std::strerror(errno);
      return;
    }
    why_.clear();
    ownsDevLog_ = true;
  }
  if (::pipe2(stopPipe_, O_CLOEXEC) != 0) return;
  reader_ = std::thread([this] { Reader(); });
}

SyslogCatcher::~SyslogCatcher() {
  // The byte wakes the reader from its endless poll, and the join comes before the closes because
  // the thread still uses these descriptors.
  if (reader_.joinable()) {
    ssize_t w = ::write(stopPipe_[1], "x", 1);
    (void)w;
    reader_.join();
  }
  if (fd_ >= 0) ::close(fd_);
  if (stopPipe_[0] >= 0) ::close(stopPipe_[0]);
  if (stopPipe_[1] >= 0) ::close(stopPipe_[1]);
  if (ownsDevLog_) ::unlink("/dev/log");
  if (!path_.empty()) ::unlink(path_.c_str());
  if (!dir_.empty()) ::rmdir(dir_.c_str());
}

void SyslogCatcher::Reader() {
  // "<30>name[12]: text" gives priority 30, ident name, pid 12 and the text; a time stamp after
  // the priority is skipped. [\s\S] is used because a dot would stop at a line break.
  static const std::regex re(R"(^<(\d+)>(?:\w{3} [ \d]\d \d\d:\d\d:\d\d )?([^\[:]*)(?:\[(\d+)\])?: ?([\s\S]*)$)");
  char buf[8192];
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    // Empty the queue before parsing: a sender blocks while ten datagrams wait unread.
    std::vector<std::string> batch;
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) break;
      batch.emplace_back(buf, static_cast<size_t>(n));
    }
    for (std::string& raw : batch) {
      while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\0')) raw.pop_back();
      SyslogMessage m;
      std::smatch mt;
      if (std::regex_match(raw, mt, re)) {
        m.priority = std::stoi(mt[1]);
        m.ident = mt[2];
        m.pid = mt[3].matched ? std::stoi(mt[3]) : 0;
        m.text = mt[4];
      } else {
        // A line of another form is kept whole with pid 0, which LaunchDaemon never takes for a
        // daemon.
        m.text = raw;
      }
      std::lock_guard<std::mutex> g(m_);
      msgs_.push_back(std::move(m));
    }
  }
}

std::vector<SyslogMessage> SyslogCatcher::Messages() {
  std::lock_guard<std::mutex> g(m_);
  return msgs_;
}

std::vector<std::string> SyslogCatcher::Texts() {
  std::vector<std::string> t;
  for (auto& m : Messages()) t.push_back(m.text);
  return t;
}

int SyslogCatcher::Count(const std::string& text) {
  int n = 0;
  for (auto& m : Messages()) n += m.text == text;
  return n;
}

bool SyslogCatcher::WaitForText(const std::string& text, SyslogMessage* out, std::chrono::milliseconds timeout) {
  return WaitFor(
      [&] {
        for (auto& m : Messages())
          if (m.text == text) {
            if (out) *out = m;
            return true;
          }
        return false;
      },
      timeout);
}

ProcessRunner::ProcessRunner() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

int ProcessRunner::Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::string& stderrFile) {
  // Both arrays are filled before the fork: with the reader thread running, the child may call
  // only async-signal-safe functions until execve, and an allocation could hang on a lock another
  // thread held.
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (!stderrFile.empty()) {
      int fd = ::open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) ::dup2(fd, 2);
    }
    ::execve(a[0], a.data(), e.data());
    ::_exit(127);
  }
  return pid;
}

void ProcessRunner::ReapAll() {
  for (;;) {
    int st = 0;
    // Takes any child of the test process, so code that waits for a child of its own may find it
    // already reaped here.
    pid_t p = ::waitpid(-1, &st, WNOHANG);
    if (p <= 0) return;
    // Exit code 3 stays 3, while SIGKILL (9) gives 137.
    int code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    // Entries are only appended, so a count from ReapedCount stays valid as a starting index for
    // Wait.
    reaped_.emplace_back(p, code);
  }
}

size_t ProcessRunner::ReapedCount() {
  ReapAll();
  return reaped_.size();
}

int ProcessRunner::Wait(int pid, std::chrono::milliseconds timeout, size_t since,
                        std::optional<unsigned long long> startTime) {
  int result = -1;
  auto reaped = [&] {
    ReapAll();
    for (size_t i = since; i < reaped_.size(); ++i)
      if (reaped_[i].first == pid) {
        result = reaped_[i].second;
        return true;
      }
    return false;
  };
  // Gone without passing through our hands: a child of ours stays a zombie, which kill() and
  // /proc still find, until we reap it.
  auto gone = [&] {
    if (!startTime) return ::kill(pid, 0) != 0 && errno == ESRCH;
    const unsigned long long now = ProcessStartTime(pid);
    return now == 0 || now != *startTime;
  };
  WaitFor(
      [&] {
        // Asked first, because a process whose status is already in reaped_ is also gone from the
        // system and would be reported as lost.
        if (reaped()) return true;
        if (gone()) {
          result = kStatusLost;
          return true;
        }
        return false;
      },
      timeout);
  return result;
}

std::string DedirarBinary() {
#ifdef DEDIRAR_BINARY_DIR
  return std::string(DEDIRAR_BINARY_DIR) + "/dedirar";
#else
  // Spawn uses execve, which does not search PATH, so this name is taken relative to the working
  // directory.
  return "dedirar";
#endif
}

std::string DedirarTestTimingsBinary() { return DedirarBinary() + "_test_timings"; }

unsigned long long ProcessStartTime(int pid) {
  const std::vector<std::string> f = ProcStatFields(pid);
  // Field 22 of /proc/PID/stat, the start time; the list begins at field 3, the state. A vanished
  // process gives too few fields and so 0.
  return f.size() > 19 ? std::stoull(f[19]) : 0;
}

std::vector<int> DaemonsOfHome(const std::string& home) {
  std::vector<int> out;
  std::error_code ec;
  const std::string want = "HOME=" + home;
  // /proc/PID/exe shows the path with links resolved, so the build's path must be resolved too
  // before the two can match.
  const std::string binary = std::filesystem::weakly_canonical(DedirarBinary(), ec).string();
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::vector<std::string> f = ProcStatFields(std::stoi(name));
    if (f.size() < 4 || f[3] == name) continue;  // gone, or a session leader
    std::error_code lec;
    if (std::filesystem::read_symlink(e.path() / "exe", lec).string() != binary) continue;
    const std::string env = ReadFile(e.path().string() + "/environ");
    for (size_t at = 0; at < env.size();) {
      // Entries end in a NUL, and whole ones are compared: HOME=/tmp/a does not match
      // HOME=/tmp/ab.
      const size_t end = std::min(env.find('\0', at), env.size());
      if (env.compare(at, end - at, want) == 0) {
        out.push_back(std::stoi(name));
        break;
      }
      at = end + 1;
    }
  }
  return out;
}

}  // namespace testutil
