#include "web/day_files.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <stdexcept>

#include "core/history_reader.h"
#include "platform/date_time.h"
#include "platform/number_text.h"

namespace web {

namespace {

bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

// The value of `key` in the raw query as an unsigned 16-bit number; `part` is kept when the
// key is missing or its value is no integer.
void QueryPart(std::string_view query, std::string_view key, int& part) {
  const size_t k = query.find(key);
  if (k == std::string_view::npos) return;
  std::string_view v = query.substr(k + key.size());
  v = v.substr(0, v.find('&'));
  int32_t n = 0;
  if (platform::TryTextToInt(v, n)) part = static_cast<uint16_t>(n);
}

}  // namespace

TChosenDay Today() {
  const platform::DateTimeParts p = platform::DecodeDateTime(platform::Now());
  return TChosenDay{p.year, p.month, p.day};
}

TChosenDay Chosen_day(std::string_view query) {
  TChosenDay d = Today();
  if (query.empty()) return d;
  QueryPart(query, "p_year=", d.year);
  QueryPart(query, "p_mounth=", d.month);
  QueryPart(query, "p_day=", d.day);
  if (d.year < 1 || d.year > 9999 || d.month < 1 || d.month > 12 || d.day < 1 || d.day > DaysInMonth(d.year, d.month))
    throw std::runtime_error("Invalid argument to date encode");
  return d;
}

std::string Pad_digits(int v, int width) {
  std::string s = std::to_string(v);
  if (static_cast<int>(s.size()) < width) s.insert(0, static_cast<size_t>(width) - s.size(), '0');
  return s;
}

std::string Chosen_day_file(const TChosenDay& d, const std::string& name) {
  return Day_file(platform::EncodeDateTime(d.year, d.month, d.day, 0, 0, 0, 0), name);
}

TChosenDayFile::TChosenDayFile(std::string_view query, const char* name)
    : day(Chosen_day(query)), path(Chosen_day_file(day, name)) {
  present_ = file.Open(path);
}

bool TChosenDayFile::Start() {
  if (present_) file.Rewind();
  return present_;
}

void Two_decimals(double v, std::string& out) {
  // Rounded on the shortest decimal text that reads back as the value, so that a text such
  // as 2.345 gives 2.35 as written, not 2.34 from the binary value just below it.
  char text[400];  // the longest double in fixed notation has 309 digits before the point
  const char* end = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed).ptr;
  const char* p = text;
  const bool negative = *p == '-';
  if (negative) ++p;
  const char* dot = std::find(p, end, '.');
  const char* frac = dot == end ? end : dot + 1;
  const size_t fracLen = static_cast<size_t>(end - frac);
  // The integer digits and two decimals, with room for a carry in front.
  char digits[404];
  char* first = digits + 1;
  char* last = std::copy(p, dot, first);
  for (size_t k = 0; k < 2; ++k) *last++ = k < fracLen ? frac[k] : '0';
  if (fracLen > 2 && frac[2] >= '5') {
    char* k = last;
    while (k > first && k[-1] == '9') *--k = '0';
    if (k == first) *--first = '1';
    else ++k[-1];
  }
  const bool zero = std::all_of(first, last, [](char c) { return c == '0'; });
  out.clear();
  if (negative && !zero) out += '-';
  out.append(first, last - 2);
  out += '.';
  out.append(last - 2, last);
}

bool Format_two_decimals(std::string_view text, std::string& out) {
  double v = 0;
  if (!platform::TryTextToFloat(text, v)) return false;
  Two_decimals(v, out);
  return true;
}

size_t Find_quote(std::string_view s) {
  const size_t p = s.find('"');
  return p != std::string_view::npos ? p : s.find('\'');
}

void Split_archive_row(std::string_view row, std::vector<std::string_view>& cells) {
  cells.clear();
  size_t start = 0;
  for (size_t semi = row.find(';'); semi != std::string_view::npos; semi = row.find(';', start)) {
    cells.push_back(row.substr(start, semi - start));
    start = semi + 1;
  }
}

}  // namespace web
