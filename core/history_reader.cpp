/*
 * Loads history files whole into memory and either decodes them or passes the bytes on as they
 * are. Read_dtx_file walks the bytes in fixed 24-byte steps, while Read_day_file only builds the
 * path with Day_file and returns the raw text.
 */
#include "core/history_reader.h"

#include <cstdint>
#include <cstring>

#include "core/history.h"
#include "platform/file_io.h"

namespace {

// Shifts in the highest byte first, so the result does not depend on the host's byte order: bytes
// 00 00 00 00 00 00 F0 3F give 1.0.
double Get_double_le(const unsigned char* p) {
  uint64_t bits = 0;
  for (int k = 7; k >= 0; --k) bits = bits << 8 | p[k];
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

}  // namespace

std::vector<TDtxRecord> Read_dtx_file(const std::string& path) {
  std::vector<TDtxRecord> out;
  std::string bytes;
  if (!platform::ReadWholeFile(path, bytes)) return out;
  out.reserve(bytes.size() / kDtxRecordSize);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  // With 50 bytes the records start at 0 and 24; at 48 the test 72 <= 50 fails and the loop ends.
  for (size_t at = 0; at + kDtxRecordSize <= bytes.size(); at += kDtxRecordSize) {
    TDtxRecord r;
    r.when = Get_double_le(p + at);
    r.value = Get_double_le(p + at + 8);
    r.valid = p[at + 16] != 0;
    out.push_back(r);
  }
  return out;
}

std::string Day_file(platform::TDateTime dt, const std::string& name) { return Day_folder(dt) + name; }

bool Read_day_file(platform::TDateTime dt, const std::string& name, std::string& out) {
  return platform::ReadWholeFile(Day_file(dt, name), out);
}
