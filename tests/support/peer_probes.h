// Small probes the e2e tests take of the daemon and of their own sockets.
#pragma once
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

namespace testutil {

// A sanitizer's allocator keeps freed blocks in quarantine: the daemon's memory figures say
// something only in a plain build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kPlainAllocator = false;
#else
inline constexpr bool kPlainAllocator = true;
#endif

// Resident memory of a process in kB (0 when it is gone).
inline long RssKb(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

// True once the peer has closed `fd` (end of stream or reset); does not wait.
inline bool ClosedNow(int fd) {
  char tmp[256];
  for (;;) {
    const ssize_t r = ::recv(fd, tmp, sizeof tmp, MSG_DONTWAIT);
    if (r == 0 || (r < 0 && errno == ECONNRESET)) return true;
    if (r < 0) return false;
  }
}

}  // namespace testutil
