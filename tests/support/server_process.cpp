/*
 * Runs programs as child processes, either to their end or as servers stopped later, and prepares
 * the ports and folder trees they need. Spawn starts the child for both RunProgram and
 * ServerProcess::Start, and WaitChild collects its status. ServerProcess keeps only pid_, which is
 * positive from Start until Stop or Kill resets it to -1. A RunAs with uid -1 leaves user and
 * ownership unchanged.
 */
#include "tests/support/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "tests/support/test_util.h"

extern char** environ;

namespace fs = std::filesystem;

namespace testutil {

namespace {

// Our environment with `extra` ("NAME=value") added or replacing.
std::vector<std::string> MergedEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string item(*e);
    const std::string name = item.substr(0, item.find('='));
    bool replaced = false;
    // Inherited entries named in extra are dropped so that no name appears twice on their account:
    // PATH=/a with PATH=/b in extra gives just PATH=/b.
    for (const std::string& x : extra)
      if (x.substr(0, x.find('=')) == name) replaced = true;
    if (!replaced) env.push_back(item);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// fork + exec with the descriptors, the user and the core set up in the child.
int Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, const RunAs& who,
          const std::string& logFile, int cpu, bool ownGroup, int inputFd) {
  // Strings and pointer arrays are built before fork, because the child of a multithreaded process
  // may not safely allocate memory. env must outlive e, which points into it.
  const std::vector<std::string> env = MergedEnv(extraEnv);
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  // Opened in the parent so that a failure becomes an exception. O_APPEND keeps the output of
  // earlier runs that used the same file.
  const int logFd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (logFd < 0) throw std::runtime_error("cannot open " + logFile + ": " + std::strerror(errno));
  if (who.uid >= 0) ::fchown(logFd, static_cast<uid_t>(who.uid), static_cast<gid_t>(who.gid));
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    if (ownGroup) ::setpgid(0, 0);
    if (cpu >= 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(cpu, &set);
      ::sched_setaffinity(0, sizeof set, &set);
    }
    const int in = inputFd >= 0 ? inputFd : ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(logFd, 1);
    ::dup2(logFd, 2);
    if (who.uid >= 0) {
      ::setgroups(0, nullptr);
      // The group must change first: after setuid the process no longer has the right to change
      // it. 126 marks a failed switch, 127 below a failed execve.
      if (::setgid(static_cast<gid_t>(who.gid)) != 0 || ::setuid(static_cast<uid_t>(who.uid)) != 0) ::_exit(126);
    }
    ::chdir("/");
    ::execve(a[0], a.data(), e.data());
    ::_exit(127);
  }
  ::close(logFd);
  return pid;
}

// Waits for a child; gives its status (128 + signal), -1 when it is still running at the end.
int WaitChild(int pid, std::chrono::milliseconds timeout) {
  int result = -1;
  WaitFor(
      [&] {
        int st = 0;
        const pid_t r = ::waitpid(pid, &st, WNOHANG);
        if (r == pid) {
          // Exit code 3 gives 3; death by SIGKILL, signal 9, gives 137.
          result = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          return true;
        }
        // Reaped elsewhere (a harness that reaps every child): gone is gone.
        if (r < 0 && errno == ECHILD) {
          result = 0;
          return true;
        }
        return false;
      },
      timeout, std::chrono::milliseconds(10));
  return result;
}

}  // namespace

int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose, and getsockname reads the choice back. After close nothing
  // reserves the port, so the server should bind it soon.
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

bool TcpPortOpen(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

RunAs RunAs::User(const std::string& name) {
  RunAs r;
  if (::geteuid() != 0) return r;
  const passwd* pw = ::getpwnam(name.c_str());
  if (!pw) throw std::runtime_error("no user " + name);
  r.uid = static_cast<int>(pw->pw_uid);
  r.gid = static_cast<int>(pw->pw_gid);
  return r;
}

void ChownTree(const std::string& path, const RunAs& who) {
  if (who.uid < 0) return;
  auto own = [&](const fs::path& p) {
    ::lchown(p.c_str(), static_cast<uid_t>(who.uid), static_cast<gid_t>(who.gid));
  };
  own(path);
  if (!fs::is_directory(path)) return;
  for (const auto& e : fs::recursive_directory_iterator(path)) own(e.path());
}

void CopyTree(const std::string& from, const std::string& to, const RunAs& who) {
  fs::create_directories(to);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  // The folder was created above with default permissions, so its mode is set explicitly. A server
  // such as PostgreSQL refuses a data folder that others can access.
  fs::permissions(to, fs::status(from).permissions());
  for (const auto& e : fs::recursive_directory_iterator(from)) {
    // Setting permissions follows links, so doing it on a link would change the target instead.
    if (e.is_symlink()) continue;
    const fs::path target = fs::path(to) / fs::relative(e.path(), from);
    fs::permissions(target, e.status().permissions());
  }
  ChownTree(to, who);
}

int RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env, const RunAs& who,
               const std::string& logFile, const std::string& input) {
  int pipeFd[2] = {-1, -1};
  // Without input the child reads /dev/null. Close-on-exec matters for the write end: a program
  // that inherited it would never see the end of its input.
  if (!input.empty() && ::pipe2(pipeFd, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const int pid = Spawn(argv, env, who, logFile, -1, false, pipeFd[0]);
  if (pipeFd[0] >= 0) {
    ::close(pipeFd[0]);
    size_t done = 0;
    while (done < input.size()) {
      const ssize_t n = ::write(pipeFd[1], input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(pipeFd[1]);
  }
  // The five minutes start once the input has been written. On timeout the child is killed and
  // reaped, but the result stays -1, not 137.
  const int st = WaitChild(pid, std::chrono::minutes(5));
  if (st < 0) {
    ::kill(pid, SIGKILL);
    WaitChild(pid, std::chrono::seconds(20));
  }
  return st;
}

void ServerProcess::Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const RunAs& who, const std::string& logFile, int cpu) {
  Stop();
  // A return says only that fork worked. If execve fails, the child exits with 127 and Running()
  // still gives true until Stop or Kill.
  pid_ = Spawn(argv, env, who, logFile, cpu, true, -1);
}

namespace {

// The processes whose parent is `pid`, from /proc.
std::vector<int> ChildrenOf(int pid) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::vector<std::string> f = ProcStatFields(std::stoi(name));
    // The fields begin after the program name in parentheses, so f[0] is the state and f[1] the
    // parent. The size check covers a process that ended since the listing.
    if (f.size() > 1 && f[1] == std::to_string(pid)) out.push_back(std::stoi(name));
  }
  return out;
}

// Gone, or a zombie that no longer does anything.
bool Gone(int pid) {
  const std::vector<std::string> f = ProcStatFields(pid);
  return f.empty() || f[0] == "Z";
}

}  // namespace

void ServerProcess::Kill() {
  // With pid_ at -1, kill(pid_, ...) would signal every process we are allowed to signal, so this
  // guard must stay first.
  if (pid_ <= 0) return;
  // Stopped, the server starts no further process while its children are listed.
  ::kill(pid_, SIGSTOP);
  // The list must be taken before the kill: once the server dies, its children get another parent
  // and its pid no longer finds them.
  const std::vector<int> children = ChildrenOf(pid_);
  for (int c : children) ::kill(c, SIGKILL);
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  WaitChild(pid_, std::chrono::seconds(20));
  WaitFor([&] {
    for (int c : children)
      if (!Gone(c)) return false;
    return true;
  });
  pid_ = -1;
}

void ServerProcess::Stop(int sig, std::chrono::milliseconds grace) {
  if (pid_ <= 0) return;
  ::kill(-pid_, sig);
  // A negative status means still running after grace. Only the server itself is waited for, not
  // other members of its group.
  if (WaitChild(pid_, grace) < 0) {
    ::kill(-pid_, SIGKILL);
    WaitChild(pid_, std::chrono::seconds(20));
  }
  pid_ = -1;
}

}  // namespace testutil
