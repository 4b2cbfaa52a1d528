// Relay-protection units on the polling thread: the table of unit types, the parameter files,
// the clock synchronisation, and the pure pieces of the disturbance-record download.
#include "polling/protection_units.h"

#include <cmath>
#include <cstdlib>

#include "core/arrays_vars.h"
#include "core/service_log.h"
#include "platform/date_time.h"
#include "platform/file_io.h"
#include "platform/string_list.h"
#include "platform/text_encoding.h"

namespace {

// The unit's clock is seven consecutive registers, 266 to 272: second, minute, hour, weekday, day,
// month, year.
constexpr int32_t kClockFirstRegister = 266;
constexpr int32_t kClockYearRegister = 272;
// Pairs are stored from index 1, so the count doubles as the last index in use and entry 0 stays
// unfilled.
constexpr int kMaxParamPairs = kMaxParamCfgSepam - 1;  // 39 pairs are kept

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx), so a two-byte Cyrillic letter
// counts once.
size_t CodePoints(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// m indexes the table and must be 1..12, so callers check the month first.
int DaysInMonth(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return kDays[m - 1];
}

// The time is held as a fraction of a day in a double, which rarely hits a second exactly.
// Rounding instead of truncating keeps equal times at a difference of 0.
int64_t WholeSeconds(int y, int mo, int d, int h, int mi, int s) {
  const double days = platform::EncodeDateTime(y, mo, d, h, mi, s, 0);
  return std::llround(days * 86400.0);
}

}  // namespace

void TProtectionUnits::Init_Types_devs() {
  struct Row {
    uint16_t list, listWords, request, zone, zoneWords;
    int32_t first;
  };
  // Row 0 is empty so that the unit type indexes the table directly. Type 6 has its first stamp at
  // word 7, although ReadRecordList takes its count from word 5 as for type 1.
  static const Row kRows[7] = {{},
                               {0x2205, 37, 0x2201, 0x2301, 125, 6},
                               {0x2205, 109, 0x2201, 0x2301, 125, 7},
                               {0x2405, 109, 0x2401, 0x2501, 125, 7},
                               {0x5005, 109, 0x5001, 0x5101, 125, 7},
                               {0x03FF, 80, 0x03FD, 0x0501, 125, 7},
                               {0xD205, 37, 0xD401, 0xD501, 125, 7}};
  for (int t = 1; t <= 6; ++t) {
    TTypes_devs& e = Types_devs_[t];
    e.REG_List_Oscill_in_dev = kRows[t].list;
    e.Words_count_List_Oscill_in_dev = kRows[t].listWords;
    e.REG_Write16_for_download_osc = kRows[t].request;
    e.REG_File_in_dev = kRows[t].zone;
    e.Words_count_File_in_dev = kRows[t].zoneWords;
    e.smesh_data_zapis_in_zone_ind = kRows[t].first;
  }
}

// Each read overwrites REG4 from word 1. Failure shows only in master_.Alarm, to be checked before
// the words are used.
void TProtectionUnits::ReadWords(int32_t pos, int32_t first, int32_t count) {
  const TModBus_dev& D = line_.ModBus_dev_Thread[pos];
  master_.Poling4xxx_regs(D, D.AdressOfUstr, first, count, REG4.data());
}

// Fills the replacement pairs of each marked device. The thread number comes from the line, not
// from the argument. A device whose file cannot be used is skipped, and the rest still load.
void TProtectionUnits::LoadParamSEPAM(int32_t) {
  line_.ExchangeLog(" Start Load cgf SEPAMS ");
  const std::string logName = "Thread" + std::to_string(line_.Number_of_Thread) + ".txt";
  for (int32_t k = 1; k <= line_.Kol_Devices_In_Thread; ++k) {
    TModBus_dev& D = line_.ModBus_dev_Thread[k];
    if (!D.Download_oscill) continue;
    if (!platform::IsSafeFileName(D.Name)) {
      LogService("Файл параметров устройства не читается: имя устройства не годится для имени файла");
      continue;
    }
    // The file lies in the application directory; "param\" is part of its name.
    const std::string path = platform::ExtractFilePath(Application_exename) + "param\\" + D.Name + ".cfg";
    std::string bytes;
    bool found = false;
    try {
      found = platform::ReadWholeFile(path, bytes);
    } catch (const std::exception& e) {
      LogService("Файл параметров " + path + " не прочитан: " + e.what());
      continue;
    }
    if (!found) {
      line_.ExchangeLog(" не найден файл" + path);
      continue;
    }
    // Reset only once the file has been read: a repeated load replaces the pairs instead of
    // appending, and a failed one leaves the earlier pairs in place.
    D.Kol_Param_cfg_sepam = 0;
    for (const std::string& line : platform::SplitLines(platform::DecodeTextFile(bytes))) {
      if (D.Kol_Param_cfg_sepam >= kMaxParamPairs) break;
      // The limit is in characters, not bytes: two Cyrillic letters take four bytes and are still
      // skipped.
      if (CodePoints(line) <= 3) continue;
      std::string before = Oprocdevice::GetSubStr1(line, 1);
      std::string after = Oprocdevice::GetSubStr1(line, 2);
      // Both sides must hold text, so a file cannot define a pair that merely deletes something.
      if (before.empty() || after.empty()) continue;
      const int32_t n = ++D.Kol_Param_cfg_sepam;
      D.Param_cfg_sepam[n].before1 = std::move(before);
      D.Param_cfg_sepam[n].after1 = std::move(after);
    }
    line_.ExchangeLog(" Считана для " + D.Name);
    if (Save_Obmen_v_File)
      for (int32_t n = 1; n <= D.Kol_Param_cfg_sepam; ++n)
        Oprocdevice::LogToFile2(D.Param_cfg_sepam[n].before1 + "=>" + D.Param_cfg_sepam[n].after1, logName);
  }
  line_.ExchangeLog(" END Load cgf SEPAMS ");
}

// Reads the clock block, compares it with the computer's time, then writes the password, the six
// registers from second to month and, if it differs, the year. A stop during a pause ends the
// sequence with the remaining registers unwritten.
void TProtectionUnits::Synchr_time_BZP(int32_t position, int32_t password) {
  if (position < 1 || position > line_.Kol_Devices_In_Thread) return;
  const PollingTimings& T = Polling_timings();
  line_.ExchangeLog(" Синхронизация времени БЗП ");
  // An alarm still standing from an earlier exchange ends the call before anything is sent.
  if (master_.Alarm) return;
  const TModBus_dev& D = line_.ModBus_dev_Thread[position];
  const int32_t u = D.AdressOfUstr;
  const uint8_t unit = static_cast<uint8_t>(u & 0xFF);
  master_.Poling4xxx_regs(D, u, kClockFirstRegister, 7, REG4.data());
  if (master_.Alarm || pacer_.Terminated()) return;
  // REG4[4], the weekday, is left out, so a wrong weekday alone does not cause a write.
  const int s = REG4[1], mi = REG4[2], h = REG4[3], d = REG4[5], mo = REG4[6], y = REG4[7];

  // The whole date and time are compared, in whole seconds: a unit off by minutes, hours or
  // days is set as well, and one within 2 s is left alone.
  const platform::DateTimeParts now = platform::DecodeDateTime(platform::Now());
  // The month is tested before DaysInMonth uses it as an index. An impossible date skips the
  // comparison and goes straight to the writes.
  const bool valid = y >= 1 && y <= 9999 && mo >= 1 && mo <= 12 && d >= 1 && d <= DaysInMonth(y, mo) && h < 24 &&
                     mi < 60 && s < 60;
  if (valid) {
    // Whole time stamps make rollovers harmless: 23:59:59 against 00:00:01 of the next day gives
    // -2, and the unit is left alone.
    const int64_t diff = WholeSeconds(y, mo, d, h, mi, s) -
                         WholeSeconds(now.year, now.month, now.day, now.hour, now.minute, now.second);
    if (diff >= -2 && diff <= 2) return;
  }

  writes_.Out_To_Mb_4xxx_Th_Fn6_arr(D, unit, kPasswordRegister, password);
  for (int32_t r = kClockFirstRegister; r < kClockYearRegister; ++r) {
    const platform::DateTimeParts p = platform::DecodeDateTime(platform::Now());
    int32_t v = 0;
    switch (r - kClockFirstRegister) {
      case 0: v = p.second; break;
      case 1: v = p.minute; break;
      case 2: v = p.hour; break;
      // dayOfWeek counts from Sunday as 1, so Monday's 2 becomes 1 and Saturday's 7 becomes 6.
      case 3: v = p.dayOfWeek == 1 ? 7 : p.dayOfWeek - 1; break;  // Monday 1 .. Sunday 7
      case 4: v = p.day; break;
      default: v = p.month; break;
    }
    writes_.Out_To_Mb_4xxx_Th_Fn6_arr(D, unit, r, v);
    if (pacer_.SleepMs(T.bzpWritePauseMs)) return;
  }
  const platform::DateTimeParts p = platform::DecodeDateTime(platform::Now());
  if (y != p.year) writes_.Out_To_Mb_4xxx_Th_Fn6_arr(D, unit, kClockYearRegister, p.year);
  pacer_.SleepMs(T.bzpWritePauseMs);
}

// With 3 digits, 7 gives "007" and 42 gives "042". The value must not be negative, as the zeros
// would precede the sign.
std::string int_to_str_zero_before(int32_t val_1, int32_t digs) {
  const std::string v = std::to_string(val_1);
  if (digs == 2) return (val_1 < 10 ? "0" : "") + v;
  if (digs == 3) return (val_1 < 10 ? "00" : val_1 < 100 ? "0" : "") + v;
  return std::string();
}

// The words hold the year, month and day, hour and minute, and milliseconds within the minute. For
// example 24, 0x030F, 0x0E1E, 45123 gives "240315_143045123".
std::string sepam_date_str(int32_t i1, int32_t i2, int32_t i3, int32_t i4) {
  return int_to_str_zero_before(i1, 2) + int_to_str_zero_before(i2 >> 8, 2) + int_to_str_zero_before(i2 & 0x1F, 2) +
         "_" + int_to_str_zero_before(i3 >> 8, 2) + int_to_str_zero_before(i3 & 0x3F, 2) +
         int_to_str_zero_before(i4 / 1000, 2) + int_to_str_zero_before(i4 % 1000, 3);
}

namespace Sepam {

RecordList ReadRecordList(int32_t type, const int32_t* w, int32_t n, int32_t first) {
  RecordList r;
  // Words outside 1..n read as 0, so a short list yields zero sizes and counts instead of reading
  // past the array.
  auto word = [&](int32_t k) -> int32_t { return k >= 1 && k <= n ? (w[k] & 0xFFFF) : 0; };
  r.cfgSize = word(3);
  if (type == 1 || type == 6) {
    r.dataSize = word(4);
    r.count = word(5);
  } else {
    // The size is two words, high word first: 2 and 100 give 131172. The sum is made in 64 bits
    // and capped at INT32_MAX, which Impossible() then rejects.
    r.dataSize = static_cast<int32_t>(static_cast<int64_t>(word(4)) * 65536 + word(5) > INT32_MAX
                                          ? INT32_MAX
                                          : static_cast<int64_t>(word(4)) * 65536 + word(5));
    r.count = word(6);
  }
  r.usable = 0;
  if (first >= 1)
    for (int32_t k = 1; k <= r.count; ++k) {
      // The count comes from the unit and may exceed the zone. With n 37 and first 6, the eighth
      // stamp fills words 34 to 37, so a count of 10 leaves 8 usable.
      if (first + 4 * (k - 1) + 3 > n) break;
      r.usable = k;
    }
  return r;
}

int32_t AppendZoneBytes(const int32_t* z, int32_t words, std::vector<uint8_t>& buf, size_t& received, size_t cap) {
  if (words < 1) return -1;
  // In a 125-word zone the largest count accepted is 248: the header plus 124 words.
  const int32_t n = z[1] & 0xFF;
  // The bytes follow the header word: n bytes need n div 2 words, plus one for an odd byte.
  if (1 + n / 2 + (n % 2) > words) return -1;
  // received is the index of the last byte stored, counted from 1, so a full buffer needs cap + 1
  // entries.
  if (buf.size() < cap + 1) buf.resize(cap + 1);
  auto put = [&](uint8_t b) {
    if (received < cap) buf[++received] = b;
  };
  // Each word carries its high byte first. With n = 5, words 2 and 3 give four bytes and the high
  // byte of word 4 gives the fifth.
  for (int32_t k = 2; k <= n / 2 + 1; ++k) {
    if (received >= cap) break;
    put(static_cast<uint8_t>((z[k] >> 8) & 0xFF));
    put(static_cast<uint8_t>(z[k] & 0xFF));
  }
  if (n % 2 == 1) put(static_cast<uint8_t>((z[n / 2 + 2] >> 8) & 0xFF));
  // The zone's full count is returned even when the cap cut bytes off; received tells how many
  // were kept.
  return n;
}

std::string Utf8ToLatin1(const std::string& s, bool* lossy) {
  if (lossy) *lossy = false;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const char32_t cp = platform::NextUtf8(s, i);
    if (cp > 0xFF && lossy) *lossy = true;
    out.push_back(cp <= 0xFF ? static_cast<char>(cp) : '?');
  }
  return out;
}

// Pairs are read from index 0, while LoadParamSEPAM stores them from 1, so that table must be
// passed from its entry 1. Later pairs see earlier results: A=>B followed by B=>C turns "A" into
// "C".
std::string ApplyReplacements(std::string text, const TParam_cfg_sepam* pairs, int32_t count,
                              std::vector<int32_t>* applied) {
  for (int32_t k = 0; k < count; ++k) {
    bool lossy = false;
    // A lossy text now contains '?' and could match a real question mark, while an empty one would
    // be found at position 0.
    const std::string before = Utf8ToLatin1(pairs[k].before1, &lossy);
    // A character the bytes cannot hold never matches.
    if (before.empty() || lossy) continue;
    const size_t p = text.find(before);
    if (p == std::string::npos) continue;
    text.replace(p, before.size(), Utf8ToLatin1(pairs[k].after1, nullptr));
    // Indexes are reported from 1, matching the numbering in the device's table.
    if (applied) applied->push_back(k + 1);
  }
  return text;
}

}  // namespace Sepam
