// The per-tag change archive: 24-byte little-endian records in "<tag>.dtx" of the day folder.
#include <cstring>

#include "core/history.h"
#include "core/history_file_cache.h"
#include "platform/file_io.h"

std::mutex change_archive_lock;

namespace {

void Put_double_le(unsigned char* p, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  for (int k = 0; k < 8; ++k) p[k] = static_cast<unsigned char>(bits >> (8 * k));
}

}  // namespace

void Arch_One_Perem_to_file(const std::string& Name_per, int32_t /*Nom_per*/, double val, bool dostvorn) {
  // A name that could point outside the day folder writes nothing.
  if (!platform::IsSafeFileName(Name_per)) return;
  const platform::TDateTime now = platform::Now();

  unsigned char rec[24] = {};
  Put_double_le(rec, now);
  Put_double_le(rec + 8, val);
  rec[16] = dostvorn ? 1 : 0;

  const std::string& day = Day_folder_cached(now);
  const std::string name = Name_per + ".dtx";
  std::lock_guard<std::mutex> g(change_archive_lock);
  // Appended whole; a trailing piece shorter than a record is overwritten by the new one, and a
  // record that does not fit is cut off again, so the file stays whole records.
  if (const int err = Change_archive_files().Append(day, name, now, rec, sizeof rec, sizeof rec))
    Report_history_write_error(THistoryFile::kChangeArchive, Errno_text(day + name, err));
}
