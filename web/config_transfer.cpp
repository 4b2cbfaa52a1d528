/*
 * Opens files beneath a root folder and turns an upload into a replacement of its target.
 * OpenBeneath lets the kernel confine the lookup, or falls back to OpenByRealPath, which opens
 * first and compares real paths afterwards; both report an escape as EXDEV. TUploadFile::Open uses
 * it for the target's folder and for the target, then creates a temporary file in that folder,
 * which Write fills, Contents maps and Commit renames. Discard releases what is still held, both
 * on refusal and on destruction. Contents belongs after the last Write, and Commit comes last.
 */
#include "web/config_transfer.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/file_io.h"

namespace web {

namespace {

std::atomic<bool> g_realPathOnly{false};

// The real path of an open descriptor, "" when it cannot be had.
std::string RealPath(int fd) {
  char buf[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  // readlink does not report a cut, so a result that fills the buffer may be incomplete and counts
  // as unknown.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return "";
  return std::string(buf, static_cast<size_t>(n));
}

// Compares whole path parts: root "/srv/app" accepts "/srv/app/x" but not "/srv/app2", because the
// slash is part of the comparison. An unknown path on either side counts as outside.
bool Beneath(const std::string& root, const std::string& real) {
  return !root.empty() && !real.empty() &&
         (root == "/" || real == root || real.compare(0, root.size() + 1, root + "/") == 0);
}

int OpenByRealPath(int rootFd, const std::string& rel, int flags) {
  const int fd = ::openat(rootFd, rel.c_str(), flags | O_CLOEXEC);
  // The probing below overwrites errno, so the outcome of the open itself is kept and put back at
  // the end.
  const int e = errno;
  // The file, or else the deepest folder of its path that exists, must lie beneath.
  int probe = fd;
  // For a missing "a/b/c" this tries "a/b", then "a". When none of them opens, the caller simply
  // gets the first error.
  for (std::string part = rel; probe < 0;) {
    const size_t slash = part.rfind('/');
    if (slash == std::string::npos) break;
    part.resize(slash);
    probe = ::openat(rootFd, part.c_str(), O_PATH | O_CLOEXEC);
  }
  const bool beneath = probe < 0 || Beneath(RealPath(rootFd), RealPath(probe));
  // The probe may be the very descriptor that is returned, so only a separate one is closed here.
  if (probe >= 0 && probe != fd) ::close(probe);
  if (!beneath) {
    if (fd >= 0) ::close(fd);
    errno = EXDEV;
    return -1;
  }
  errno = e;
  return fd;
}

std::string Reason(const std::string& what, const std::string& path, int e) {
  return what + " \"" + path + "\". " + std::strerror(e);
}

}  // namespace

int OpenBeneath(int rootFd, const std::string& rel, int flags) {
  if (!g_realPathOnly.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (;;) {
      const long fd = ::syscall(SYS_openat2, rootFd, rel.c_str(), &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      // EAGAIN means that a concurrent rename or mount kept the kernel from proving that the path
      // stays beneath, so the lookup is repeated.
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno != ENOSYS) return -1;
      break;  // no openat2 in this kernel
    }
  }
  return OpenByRealPath(rootFd, rel, flags);
}

void CheckBeneathByRealPathForTests(bool on) { g_realPathOnly = on; }

bool IsForbiddenTransfer(std::string_view name) {
  const size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto endsWith = [&](std::string_view tail) {
    return name.size() >= tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
  };
  if (endsWith(".pem")) return true;
  // ".so" at the end, or followed only by version numbers (".1", ".1.2.3").
  for (size_t at = name.find(".so"); at != std::string_view::npos; at = name.find(".so", at + 1)) {
    // For "x.so.1.2" the rest is ".1.2": the passes take ".1" and ".2", and nothing left means a
    // version. "x.so.conf" stops at once, since no digit follows its dot; the search then goes on
    // to a later ".so".
    std::string_view rest = name.substr(at + 3);
    bool version = true;
    while (version && !rest.empty()) {
      size_t digits = 1;
      while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
      version = rest[0] == '.' && digits > 1;
      rest.remove_prefix(digits);
    }
    if (version) return true;
  }
  return false;
}

TUploadFile::~TUploadFile() { Discard(); }

void TUploadFile::Refuse(int status, std::string why) {
  Discard();
  status_ = status;
  why_ = std::move(why);
}

bool TUploadFile::Open(const std::string& root, const std::string& rel) {
  target_ = root + "/" + rel;
  const size_t slash = rel.rfind('/');
  name_ = slash == std::string::npos ? rel : rel.substr(slash + 1);
  const int rootFd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) {
    Refuse(500, Reason("Cannot create file", target_, errno));
    return false;
  }
  // The folder, and the target when it exists, must lie beneath the root.
  dirFd_ = slash == std::string::npos ? ::fcntl(rootFd, F_DUPFD_CLOEXEC, 0)
                                      : OpenBeneath(rootFd, rel.substr(0, slash), O_PATH | O_DIRECTORY);
  // Holds the folder's error only if that open failed; otherwise the lookup of the target replaces
  // it.
  int e = errno;
  int old = -1;
  if (dirFd_ >= 0) {
    old = OpenBeneath(rootFd, rel, O_PATH);
    // A target that does not exist yet is a normal new file, not an error.
    e = old < 0 && errno != ENOENT ? errno : 0;
  }
  ::close(rootFd);
  struct stat st {};
  if (old >= 0) {
    if (::fstat(old, &st) == 0 && S_ISREG(st.st_mode)) {
      keepMode_ = true;
      mode_ = st.st_mode & 07777;
    }
    ::close(old);
  }
  if (e == EXDEV || e == ELOOP) {
    Refuse(403, "путь вне каталога приложения");
    return false;
  }
  if (dirFd_ < 0 || e != 0) {
    Refuse(500, Reason("Cannot create file", target_, e));
    return false;
  }
  static std::atomic<unsigned> counter{0};
  for (int tries = 0; fd_ < 0 && tries < 100; ++tries) {
    tmpName_ = name_ + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    // O_EXCL guarantees that the file is this upload's own; a name already taken leads to the next
    // counter value.
    fd_ = ::openat(dirFd_, tmpName_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0 && errno != EEXIST) break;
  }
  if (fd_ < 0) {
    e = errno;
    // The last name tried was not created here, so it is forgotten before Refuse lets Discard
    // unlink it.
    tmpName_.clear();
    Refuse(500, Reason("Cannot create file", target_, e));
    return false;
  }
  return true;
}

void TUploadFile::Write(std::string_view bytes) {
  bytes_ += bytes.size();
  if (fd_ < 0 || writeErrno_ != 0) return;  // a refused or failed upload drops the rest
  // Zero in writeErrno_ means no failure, so a failure without an errno is stored as EIO. Commit
  // reports it later.
  if (!platform::WriteAll(fd_, bytes)) writeErrno_ = errno ? errno : EIO;
}

std::string_view TUploadFile::Contents() {
  if (status_ != 0 || fd_ < 0) return {};
  // The first mapping is reused with its length, so bytes written after it would not show.
  if (map_) return std::string_view(static_cast<const char*>(map_), mapLen_);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) throw std::runtime_error(Reason("Cannot read file", target_, errno));
  // mmap rejects a length of zero, so an empty upload is answered without a mapping.
  if (st.st_size == 0) return {};
  void* m = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd_, 0);
  if (m == MAP_FAILED) throw std::runtime_error(Reason("Cannot read file", target_, errno));
  map_ = m;
  mapLen_ = static_cast<size_t>(st.st_size);
  return std::string_view(static_cast<const char*>(map_), mapLen_);
}

void TUploadFile::Commit() {
  if (status_ != 0 || fd_ < 0) throw std::runtime_error("Cannot write file \"" + target_ + "\"");
  int e = writeErrno_;
  if (e == 0 && keepMode_ && ::fchmod(fd_, mode_) != 0) e = errno;
  // The data must reach the disk before the rename, or a crash could leave the target's name on
  // incomplete content.
  if (e == 0 && ::fsync(fd_) != 0) e = errno;
  if (map_) ::munmap(map_, mapLen_);
  map_ = nullptr;
  if (::close(fd_) != 0 && e == 0) e = errno;
  fd_ = -1;
  if (e == 0 && ::renameat(dirFd_, tmpName_.c_str(), dirFd_, name_.c_str()) != 0) e = errno;
  // tmpName_ is still set here, so Discard removes the temporary file after a failed commit.
  if (e != 0) throw std::runtime_error(Reason("Cannot write file", target_, e));
  tmpName_.clear();
}

void TUploadFile::Discard() {
  if (map_) ::munmap(map_, mapLen_);
  map_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // Needs dirFd_, so the folder is closed last. Each member is reset, which makes a second call
  // harmless.
  if (dirFd_ >= 0 && !tmpName_.empty()) ::unlinkat(dirFd_, tmpName_.c_str(), 0);
  tmpName_.clear();
  if (dirFd_ >= 0) ::close(dirFd_);
  dirFd_ = -1;
}

}  // namespace web
