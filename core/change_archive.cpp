// The per-tag change archive: 24-byte little-endian records in "<tag>.dtx" of the day folder.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/history.h"
#include "platform/file_io.h"

std::mutex change_archive_lock;

namespace {

void Put_double_le(unsigned char* p, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  for (int k = 0; k < 8; ++k) p[k] = static_cast<unsigned char>(bits >> (8 * k));
}

bool Write_at(int fd, const unsigned char* p, size_t n, off_t pos) {
  while (n) {
    ssize_t w = ::pwrite(fd, p, n, pos);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
    pos += w;
  }
  return true;
}

}  // namespace

void Arch_One_Perem_to_file(const std::string& Name_per, int32_t /*Nom_per*/, double val, bool dostvorn) {
  // A name that could point outside the day folder writes nothing.
  if (!platform::IsSafeFileName(Name_per)) return;
  const platform::TDateTime now = platform::Now();
  const std::string target = Day_folder(now) + Name_per + ".dtx";

  unsigned char rec[24] = {};
  Put_double_le(rec, now);
  Put_double_le(rec + 8, val);
  rec[16] = dostvorn ? 1 : 0;

  std::lock_guard<std::mutex> g(change_archive_lock);
  off_t pos = 0;
  // An existing file is opened as it is (not O_APPEND: a trailing piece shorter than a record
  // is overwritten by the new one); a missing one is created.
  int fd = ::open(target.c_str(), O_RDWR | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      Report_history_write_error(THistoryFile::kChangeArchive, Errno_text(target, errno));
      ::close(fd);
      return;
    }
    pos = st.st_size / 24 * 24;
  } else {
    if (errno != ENOENT) {
      Report_history_write_error(THistoryFile::kChangeArchive, Errno_text(target, errno));
      return;
    }
    Prepare_day_folder(now, target);
    fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      Report_history_write_error(THistoryFile::kChangeArchive, Errno_text(target, errno));
      return;
    }
  }
  if (!Write_at(fd, rec, sizeof rec, pos)) {
    // The record is lost; a piece of it written before the failure is cut off again, so the
    // file stays whole records.
    const int err = errno;
    if (::ftruncate(fd, pos) != 0) {
      // The next record overwrites the piece (its place is found by whole records).
    }
    Report_history_write_error(THistoryFile::kChangeArchive, Errno_text(target, err));
  }
  ::close(fd);
}
