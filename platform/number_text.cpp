#include "platform/number_text.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace platform {

std::string FloatToText(double v) { return FloatToText(v, 15); }

std::string FloatToText(double v, int precision) {
  if (std::isnan(v)) return "NAN";
  if (std::isinf(v)) return v > 0 ? "INF" : "-INF";
  if (v == 0) return "0";
  precision = std::clamp(precision, 1, 17);
  static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,
                                      1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17};
  // Whole numbers with at most `precision` digits (most field values) need no rounding:
  // plain integer digits.
  if (std::fabs(v) < kPow10[precision] && v == std::trunc(v)) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(v));
    return std::string(buf, r.ptr);
  }
  // The "%.<precision>g" rule (to_chars gives exactly printf's digits, far faster): fixed
  // notation for exponents -4..precision-1 after rounding, trailing zeros stripped; the
  // exponent is then written as "E", its sign only when negative, without leading zeros.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, precision);
  char* e = std::find(buf, r.ptr, 'e');
  if (e == r.ptr) return std::string(buf, r.ptr);
  std::string out(buf, e);
  out += 'E';
  const char* p = e + 1;
  const char* end = r.ptr;
  if (p < end && (*p == '+' || *p == '-')) {
    if (*p == '-') out += '-';
    ++p;
  }
  while (p + 1 < end && *p == '0') ++p;
  out.append(p, end);
  return out;
}

namespace {

// Checks the number grammar; gives the text without a leading '+' in `body`.
bool CheckFloatSyntax(std::string_view s, std::string_view& body) {
  if (s.empty()) return false;
  size_t i = 0;
  bool plus = false;
  if (s[0] == '+' || s[0] == '-') {
    plus = s[0] == '+';
    ++i;
  }
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t ed = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++ed;
    if (ed == 0) return false;
  }
  if (i != s.size()) return false;
  body = plus ? s.substr(1) : s;
  return true;
}

}  // namespace

bool TryTextToFloat(std::string_view s, double& out) {
  std::string_view body;
  if (!CheckFloatSyntax(s, body)) return false;
  double v = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow to zero is a number; overflow is not.
    std::string tmp(body);
    long double ld = std::strtold(tmp.c_str(), nullptr);
    if (std::isinf(ld) || std::fabs(ld) > std::numeric_limits<double>::max()) return false;
    out = static_cast<double>(ld);
    return true;
  }
  if (r.ec != std::errc() || r.ptr != body.data() + body.size()) return false;
  out = v;
  return true;
}

bool TryTextToLongDouble(std::string_view s, long double& out) {
  std::string_view body;
  if (!CheckFloatSyntax(s, body)) return false;
  std::string tmp(body);
  errno = 0;
  char* end = nullptr;
  long double v = std::strtold(tmp.c_str(), &end);
  if (end != tmp.c_str() + tmp.size()) return false;
  if (std::isinf(v)) return false;
  out = v;
  return true;
}

bool TryTextToInt64(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    ++i;
  }
  int base = 10;
  if (i < s.size() && s[i] == '$') {
    base = 16;
    ++i;
  } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  if (i >= s.size()) return false;
  uint64_t acc = 0;
  const uint64_t limit = neg ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1;
  for (; i < s.size(); ++i) {
    char c = s[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    if (acc > (limit - d) / base) return false;
    acc = acc * base + d;
  }
  out = neg ? static_cast<int64_t>(0 - acc) : static_cast<int64_t>(acc);
  return true;
}

bool TryTextToInt(std::string_view s, int32_t& out) {
  int64_t v;
  if (!TryTextToInt64(s, v)) return false;
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return false;
  out = static_cast<int32_t>(v);
  return true;
}

}  // namespace platform
