/*
 * Reads and writes whole files over raw descriptors, creates directory paths and checks names
 * before they are joined to a folder. Both writers send their bytes through one loop that finishes
 * short writes, then differ in how they report failure: the append returns false, the atomic
 * replacement throws. The name and path checks work on the text alone and do not ask the file
 * system.
 */
#include "platform/file_io.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ReadWholeFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    throw std::runtime_error(std::string("Cannot open file \"") + path + "\". " + std::strerror(errno));
  }
  // Read straight into the string: no buffer on the caller's stack (HTTP workers run on
  // small stacks). One byte beyond the known size lets the end show without growing. A file
  // of no known size (those of /proc) is read with a page at once: some of them give only
  // their first read, and a read from past its start gives nothing.
  struct stat st;
  // A 100-byte file gets a 101-byte buffer: the first read can fill 100, and the next one finds
  // the end in the spare byte.
  const size_t known = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  out.resize(known > 0 ? known + 1 : 4096);
  size_t have = 0;
  for (;;) {
    if (have == out.size()) out.resize(have + 65536);  // the file grew, or its size was unknown
    const ssize_t r = ::read(fd, out.data() + have, out.size() - have);
    if (r < 0) {
      if (errno == EINTR) continue;
      // Kept before close, which may overwrite errno.
      const int e = errno;
      ::close(fd);
      out.clear();
      throw std::runtime_error(std::string("Cannot read file \"") + path + "\". " + std::strerror(e));
    }
    if (r == 0) break;
    have += static_cast<size_t>(r);
  }
  out.resize(have);
  ::close(fd);
  return true;
}

bool WriteAll(int fd, std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  return true;
}

bool AppendToFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, data);
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) ok = false;
  return ok;
}

void WriteFileAtomically(const std::string& path, std::string_view data) {
  static std::atomic<unsigned> counter{0};
  // The process id and the counter keep concurrent writers of the same path off each other's
  // temporary file.
  std::string tmp = path + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw std::runtime_error(std::string("Cannot create file \"") + path + "\". " + std::strerror(errno));
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  bool ok = WriteAll(fd, data) && ::fsync(fd) == 0;
  int e = errno;
  // A close error counts only when nothing failed earlier, so the first cause stays in the
  // message.
  if (::close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    // Here the rename failed; its errno is taken before unlink can change it.
    if (ok) e = errno;
    ::unlink(tmp.c_str());
    throw std::runtime_error(std::string("Cannot write file \"") + path + "\". " + std::strerror(e));
  }
}

bool ForceDirectories(const std::string& path) {
  if (path.empty()) return false;
  std::string cur;
  size_t i = 0;
  while (i <= path.size()) {
    // For "/a/b" the prefixes are "", "/a" and "/a/b"; the empty one, before the leading slash, is
    // skipped.
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    cur = path.substr(0, j);
    if (!cur.empty() && !DirectoryExists(cur)) {
      // EEXIST is accepted because another process may create the directory after the check; the
      // final test still refuses a plain file of that name.
      if (::mkdir(cur.c_str(), 0777) != 0 && errno != EEXIST) return false;
    }
    i = j + 1;
  }
  return DirectoryExists(path.back() == '/' ? path.substr(0, path.size() - 1) : path);
}

std::string ExtractFilePath(const std::string& path) {
  auto p = path.rfind('/');
  return p == std::string::npos ? std::string() : path.substr(0, p + 1);
}

bool IsSafeFileName(std::string_view name) {
  if (name.empty() || name == ".") return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == '\0') return false;
  return name.find("..") == std::string_view::npos;  // also refuses ".." itself
}

bool IsSafeRelativePath(std::string_view path) {
  size_t start = 0;
  for (;;) {
    const size_t end = path.find('/', start);
    const std::string_view part = path.substr(start, end == std::string_view::npos ? end : end - start);
    // Empty parts pass, so "logs//a.txt" is accepted while "logs/../a.txt" is refused.
    if (!part.empty() && !IsSafeFileName(part)) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

bool StaysInsideFolder(std::string_view path) {
  if (path.empty()) return true;
  if (path.front() == '/' || path.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  for (;;) {
    const size_t end = path.find('/', start);
    // The whole part is compared, so "..a" passes and ".." does not.
    if (path.substr(start, end == std::string_view::npos ? end : end - start) == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace platform
