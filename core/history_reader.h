// Reading the history tree back: the per-tag change archive's records and a day's text files
// (journal, interval archive), beside the writers in core/history.h.
#pragma once
#include <string>
#include <vector>

#include "platform/date_time.h"

// One 24-byte record of a "<tag>.dtx" file: time (day count, binary64), value (binary64) and
// validity (one byte), little-endian, the rest zero.
struct TDtxRecord {
  platform::TDateTime when = 0;
  double value = 0;
  bool valid = false;
};
constexpr size_t kDtxRecordSize = 24;

// The whole records of a change-archive file (a trailing piece shorter than a record is left
// out); empty when the file is missing. Throws when it exists but cannot be read.
std::vector<TDtxRecord> Read_dtx_file(const std::string& path);

// The path of a file of the day folder of `dt` ("reg.txt", "archiv.csv", "<tag>.dtx").
std::string Day_file(platform::TDateTime dt, const std::string& name);
// Reads a file of the day folder of `dt` whole; false when the file does not exist. Throws
// when it exists but cannot be read.
bool Read_day_file(platform::TDateTime dt, const std::string& name, std::string& out);
