#include "web/day_files.h"

#include <charconv>
#include <cstdint>
#include <stdexcept>

#include "core/history_reader.h"
#include "platform/date_time.h"
#include "platform/number_text.h"
#include "platform/text_encoding.h"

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

bool Read_chosen_day_text(const TChosenDay& d, const std::string& name, std::string& text) {
  std::string bytes;
  if (!Read_day_file(platform::EncodeDateTime(d.year, d.month, d.day, 0, 0, 0, 0), name, bytes)) return false;
  // The usual file (UTF-8 without a byte order mark) is taken without a copy.
  const bool bom = bytes.size() >= 2 && (static_cast<unsigned char>(bytes[0]) >= 0xEF);
  if (!bom && platform::IsValidUtf8(bytes)) text = std::move(bytes);
  else text = platform::SanitizeUtf8(platform::DecodeTextFile(bytes));
  return true;
}

void Two_decimals(double v, std::string& out) {
  // Rounded on the shortest decimal text that reads back as the value, so that a text such
  // as 2.345 gives 2.35 as written, not 2.34 from the binary value just below it.
  char buf[400];  // the longest double in fixed notation has 309 digits before the point
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string_view t(buf, static_cast<size_t>(r.ptr - buf));
  const bool negative = !t.empty() && t[0] == '-';
  if (negative) t.remove_prefix(1);
  const size_t dot = t.find('.');
  std::string digits(t.substr(0, dot));  // the integer part, then two decimals
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : t.substr(dot + 1);
  for (size_t k = 0; k < 2; ++k) digits += k < frac.size() ? frac[k] : '0';
  if (frac.size() > 2 && frac[2] >= '5') {
    size_t k = digits.size();
    while (k > 0 && digits[k - 1] == '9') digits[--k] = '0';
    if (k == 0) digits.insert(digits.begin(), '1');
    else ++digits[k - 1];
  }
  const bool zero = digits.find_first_not_of('0') == std::string::npos;
  out.clear();
  if (negative && !zero) out += '-';
  out.append(digits, 0, digits.size() - 2);
  out += '.';
  out.append(digits, digits.size() - 2, 2);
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
