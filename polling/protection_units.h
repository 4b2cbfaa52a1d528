// Relay-protection units: record time-stamp texts and the pure pieces of the
// disturbance-record download (record list, exchange-zone bytes, configuration replacements),
// kept apart from the wire so that they can be tested and fuzzed alone.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "polling/device_table.h"

// Decimal value with leading zeros to 2 or 3 digits (a longer value is not cut); any other
// digit count gives "".
std::string int_to_str_zero_before(int32_t val_1, int32_t digs);
// A record's time stamp as text: yymmdd_hhmmssmmm from its four words.
std::string sepam_date_str(int32_t i1, int32_t i2, int32_t i3, int32_t i4);

namespace Sepam {

// Largest record the download keeps, and the largest configuration text.
constexpr int32_t kMaxRecordBytes = 591000;
constexpr int32_t kMaxCfgBytes = 160000;

struct RecordList {
  int32_t cfgSize = 0;
  int32_t dataSize = 0;
  int32_t count = 0;
  // Records whose four time-stamp words lie inside the list zone.
  int32_t usable = 0;
  int64_t Expected() const { return static_cast<int64_t>(cfgSize) + dataSize; }
  // A record the unit cannot hand out whole: no configuration, more than the download keeps,
  // or a configuration larger than its text may be.
  bool Impossible() const { return cfgSize <= 0 || Expected() > kMaxRecordBytes || cfgSize > kMaxCfgBytes; }
};

// Reads the list words w[1..n] of a unit of type 1..6; the first record's stamp starts at
// word `first`.
RecordList ReadRecordList(int32_t type, const int32_t* w, int32_t n, int32_t first);

// Appends the bytes that exchange zone z[1..words] carries (header word z[1]: byte count in
// its low byte) to buf at `received`, keeping at most `cap` bytes. Gives the zone's byte
// count, or -1 when the count exceeds what the zone holds.
int32_t AppendZoneBytes(const int32_t* z, int32_t words, std::vector<uint8_t>& buf, size_t& received, size_t cap);

// The configuration text after the replacement pairs (UTF-8 texts, matched against the
// bytes as Latin-1 characters): each pair replaces its first occurrence only, in order.
// `applied` receives the indexes of the pairs that replaced something.
std::string ApplyReplacements(std::string text, const TParam_cfg_sepam* pairs, int32_t count,
                              std::vector<int32_t>* applied = nullptr);

// UTF-8 text as Latin-1 bytes; a character above 255 becomes '?' and sets *lossy.
std::string Utf8ToLatin1(const std::string& s, bool* lossy);

}  // namespace Sepam
