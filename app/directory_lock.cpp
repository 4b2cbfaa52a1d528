#include "app/directory_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "platform/file_io.h"
#include "platform/log_text.h"

namespace {

// Held until the process ends; close-on-exec, so no program a script starts inherits it.
int g_lockFd = -1;

// The pid the holder wrote, 0 while it has not written it yet.
long HolderPid(int fd) {
  char text[32] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  char* end = nullptr;
  const long pid = std::strtol(text, &end, 10);
  return end != text && (*end == '\n' || *end == '\0') && pid > 0 ? pid : 0;
}

std::string Reason(int err) { return std::strerror(err); }

}  // namespace

void Lock_application_directory(const std::string& dir, std::string& warning) {
  warning.clear();
  if (!platform::DirectoryExists(dir)) return;
  const std::string path = dir + "/" + kDirectoryLockName;
  // A link in its place is not followed: the lock is this directory's own file.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
  bool writable = fd >= 0;
  // A directory the daemon may not write: an existing lock file still locks (read-only).
  if (fd < 0 && (errno == EACCES || errno == EROFS)) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    warning = "the application directory cannot be locked (" + path + ": " + Reason(errno) +
              "), a second daemon on it would not be refused";
    return;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err != EWOULDBLOCK) {
      ::close(fd);
      warning = "the application directory cannot be locked (" + path + ": " + Reason(err) +
                "), a second daemon on it would not be refused";
      return;
    }
    // The holder writes its pid right after taking the lock: give it a moment.
    long pid = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while ((pid = HolderPid(fd)) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::close(fd);
    throw std::runtime_error("application directory " + platform::ForLog(dir) + " already served by pid " +
                             (pid > 0 ? std::to_string(pid) : std::string("?")));
  }
  if (writable) {
    const std::string text = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 || !platform::WriteAll(fd, text))
      warning = "the pid could not be written into " + path + ": " + Reason(errno);
  }
  g_lockFd = fd;
}
