// Fuzzes what the disturbance-record download does with words from a protection unit: the
// record list, the exchange-zone byte counts and bytes, the record-name text, and the
// configuration-text replacements.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "polling/protection_units.h"

namespace {

int32_t Word(const uint8_t*& p, const uint8_t* end) {
  if (end - p < 2) return 0;
  const int32_t w = p[0] * 256 + p[1];
  p += 2;
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint8_t* p = data;
  const uint8_t* end = data + size;
  const int32_t type = *p++ % 8;
  const int32_t listWords = *p++ % 126;
  const size_t cap = static_cast<size_t>(*p++) * 8;
  const int32_t zoneWords = 1 + *p++ % 125;

  std::vector<int32_t> list(static_cast<size_t>(listWords) + 1, 0);
  for (int32_t k = 1; k <= listWords; ++k) list[static_cast<size_t>(k)] = Word(p, end);
  const Sepam::RecordList r = Sepam::ReadRecordList(type, list.data(), listWords, type == 1 ? 6 : 7);
  if (r.usable > r.count || r.usable < 0) __builtin_trap();
  for (int32_t k = 1; k <= r.usable; ++k) {
    const size_t s = static_cast<size_t>((type == 1 ? 6 : 7) + 4 * (k - 1));
    if (s + 3 > static_cast<size_t>(listWords)) __builtin_trap();
    (void)sepam_date_str(list[s], list[s + 1], list[s + 2], list[s + 3]);
  }

  std::vector<uint8_t> buf;
  size_t received = 0;
  std::vector<int32_t> zone(static_cast<size_t>(zoneWords) + 2, 0);
  for (int chunk = 0; chunk < 8 && p < end; ++chunk) {
    for (int32_t k = 1; k <= zoneWords; ++k) zone[static_cast<size_t>(k)] = Word(p, end);
    const int32_t n = Sepam::AppendZoneBytes(zone.data(), zoneWords, buf, received, cap);
    if (n > 2 * (zoneWords - 1) + 1 || received > cap) __builtin_trap();
  }

  // Replacement pairs from what is left, applied to the bytes received.
  TParam_cfg_sepam pairs[4];
  const std::string rest(reinterpret_cast<const char*>(p), static_cast<size_t>(end - p));
  for (size_t i = 0; i < 4; ++i) {
    pairs[i].before1 = rest.substr(i * 3 < rest.size() ? i * 3 : rest.size(), 2);
    pairs[i].after1 = rest.substr(i * 5 < rest.size() ? i * 5 : rest.size(), 4);
  }
  const std::string text(buf.begin() + (buf.empty() ? 0 : 1), buf.begin() + (buf.empty() ? 0 : 1 + received));
  (void)Sepam::ApplyReplacements(text, pairs, 4);
  return 0;
}
