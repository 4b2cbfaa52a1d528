#include "platform/number_text.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace platform {

namespace {

// v (finite, not whole) rounded to 15 significant digits and laid out in fixed notation,
// when 0.0001 <= |v| < 1E15 and the rounding is clear; false otherwise (the general
// conversion then decides). `number`, when given, receives what the text reads as: its 15
// digits as a whole number (below 2^53) over a power of ten up to 10^18, both exact doubles,
// so one division gives the correctly rounded value, as the reader's own plain-decimal path.
bool FixedDigits(double v, std::string& out, double* number = nullptr) {
  static_assert(std::numeric_limits<long double>::digits >= 64, "the error bound needs a 64-bit mantissa");
  static const long double kPow10[19] = {1e0L,  1e1L,  1e2L,  1e3L,  1e4L,  1e5L,  1e6L,  1e7L,  1e8L, 1e9L,
                                         1e10L, 1e11L, 1e12L, 1e13L, 1e14L, 1e15L, 1e16L, 1e17L, 1e18L};
  const bool neg = v < 0;
  const long double a = neg ? -static_cast<long double>(v) : static_cast<long double>(v);
  if (!(a >= 1e-4L) || !(a < 1e15L)) return false;
  // The decimal exponent x (10^x <= a < 10^(x+1)): estimated from the binary exponent
  // (78913 / 2^18 is log10(2) from below) and checked on the scaled value, which must come
  // out with 15 whole digits.
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  const int e2 = static_cast<int>((bits >> 52) & 0x7FF) - 1023;
  int x = (e2 * 78913) >> 18;
  long double n = 0;
  for (int tries = 0; tries < 3; ++tries) {
    if (x < -4 || x > 14) return false;
    n = a * kPow10[14 - x];
    if (n >= 1e15L)
      ++x;
    else if (n < 1e14L)
      --x;
    else
      break;
  }
  if (!(n >= 1e14L && n < 1e15L)) return false;
  uint64_t r = static_cast<uint64_t>(n);  // the whole part
  const long double frac = n - static_cast<long double>(r);
  if (frac > 0.5L - 1e-4L && frac < 0.5L + 1e-4L) return false;
  if (frac > 0.5L) ++r;
  if (r == 1000000000000000ull) {  // rounded up to the next power of ten
    r = 100000000000000ull;
    if (++x > 14) return false;
  }
  if (number) {
    static const double kPow10d[19] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8, 1e9,
                                       1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18};
    const double q = static_cast<double>(r) / kPow10d[14 - x];
    *number = neg ? -q : q;
  }
  // Trailing zeros are dropped before the digits are written, two at a time.
  int len = 15;
  while (r % 100 == 0) {
    r /= 100;
    len -= 2;
  }
  if (r % 10 == 0) {
    r /= 10;
    --len;
  }
  static const char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  char d[16];
  int k = len;
  for (; k >= 2; k -= 2, r /= 100) std::memcpy(d + k - 2, kPairs + 2 * (r % 100), 2);
  if (k == 1) d[0] = static_cast<char>('0' + r);
  // Fixed notation: the digits with the point after x + 1 of them (zeros before them for a
  // negative x).
  char buf[32];
  char* p = buf;
  if (neg) *p++ = '-';
  if (x < 0) {
    *p++ = '0';
    *p++ = '.';
    for (int k = -1; k > x; --k) *p++ = '0';
    std::memcpy(p, d, static_cast<size_t>(len));
    p += len;
  } else {
    const int whole = x + 1;
    for (int k = 0; k < whole; ++k) *p++ = k < len ? d[k] : '0';
    if (len > whole) {
      *p++ = '.';
      std::memcpy(p, d + whole, static_cast<size_t>(len - whole));
      p += len - whole;
    }
  }
  out.assign(buf, p);
  return true;
}

}  // namespace

std::string FloatToText(double v) { return FloatToText(v, 15); }

bool FloatToTextAndNumber(double v, std::string& text, double& number) {
  number = 0;
  if (std::isnan(v) || std::isinf(v)) {
    text = FloatToText(v);
    return false;
  }
  if (v == 0) {  // "-0" is "0", which reads as +0
    text = "0";
    return true;
  }
  // Whole numbers below 1E15 are written exactly.
  if (std::fabs(v) < 1e15 && v == std::trunc(v)) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(v));
    text.assign(buf, r.ptr);
    number = v;
    return true;
  }
  if (FixedDigits(v, text, &number)) return true;
  // The rare rest (exponent form, a rounding too close to call) is read back.
  text = FloatToText(v);
  return TryTextToFloat(text, number);
}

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
  // Fixed notation with 15 digits (magnitudes 0.0001 up to below 1E15), the common case: v
  // scaled by a power of ten (exact in long double up to 10^18) to a 15-digit whole number
  // and rounded. The scaled value is off by at most 2^-64 of itself (below 0.0001): a
  // fraction that close to a half could round either way, and only such values take the
  // general conversion, which costs several times as much.
  if (precision == 15) {
    std::string out;
    if (FixedDigits(v, out)) return out;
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

namespace {

// Plain decimal texts (optional sign, digits, optional point and digits, no exponent) whose
// digits make a whole number below 2^53 with at most 22 of them after the point, the common
// value texts: the whole number and the power of ten are exact doubles, so one division gives
// the correctly rounded value, the same as the general reader. False for every other text
// (which the general reader then judges).
bool ReadPlainDecimal(std::string_view s, double& out) {
  static const double kPow10[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  size_t i = 0;
  const bool neg = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) ++i;
  uint64_t m = 0;
  int digits = 0, frac = -1;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      if (++digits > 19) return false;
      m = m * 10 + static_cast<uint64_t>(c - '0');
      if (frac >= 0) ++frac;
    } else if (c == '.' && frac < 0) {
      frac = 0;
    } else {
      return false;
    }
  }
  if (digits == 0 || m > (uint64_t(1) << 53) || frac > 22) return false;
  double v = static_cast<double>(m);
  if (frac > 0) v /= kPow10[frac];
  out = neg ? -v : v;
  return true;
}

}  // namespace

bool TryTextToFloat(std::string_view s, double& out) {
  if (ReadPlainDecimal(s, out)) return true;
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
