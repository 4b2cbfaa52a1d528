/*
 * Brings values to one text form, so that equal numbers, dates and byte strings read alike
 * whichever back-end fetched them, and converts text between UTF-8 and a connection's character
 * set. The number helpers build on each other: scaled integers end in the exact-decimal trimming,
 * and single floats go through the reader of server-written floats. Text that is not recognised as
 * a number is returned unchanged instead of raising an error. Apart from TextCodec, which owns two
 * iconv handles, the functions keep no state.
 */
#include "scripting/db_text_forms.h"

#include <iconv.h>

#include <cctype>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdio>

#include "platform/number_text.h"
#include "platform/text_encoding.h"
#include "scripting/db_connection.h"

namespace db {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Upper case without '-', '_' and blanks: "utf-8" and "UTF8" alike.
std::string CharsetKey(std::string_view s) {
  std::string k;
  for (char c : s) {
    if (c == '-' || c == '_' || c == ' ') continue;
    k.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return k;
}

// The iconv name of a character set; empty for UTF-8 and the raw sets.
std::string IconvName(const std::string& charset, bool mysqlNames) {
  const std::string k = CharsetKey(charset);
  if (k.empty() || k == "UTF8" || k == "UTF8MB4" || k == "UTF8MB3" || k == "UNICODEFSS" || k == "UNICODE" ||
      k == "NONE" || k == "OCTETS" || k == "SQLASCII" || k == "BINARY" || k == "ASCII")
    return {};
  // "win-1251" has the key WIN1251 and becomes CP1251. The length test keeps other names that
  // merely start with WIN from being rewritten.
  if (k.rfind("WIN", 0) == 0 && k.size() == 7 && k.compare(3, 2, "12") == 0) return "CP" + k.substr(3);
  if (k.rfind("WINDOWS", 0) == 0) return "CP" + k.substr(7);
  // What MySQL calls latin1 is really Windows code page 1252, hence the flag.
  if (k == "LATIN1") return mysqlNames ? "CP1252" : "ISO-8859-1";
  if (k == "KOI8R" || k == "KOI8") return "KOI8-R";
  if (k == "KOI8U") return "KOI8-U";
  if (k == "DOS866" || k == "CP866") return "CP866";
  if (k.rfind("ISO8859", 0) == 0) return "ISO-8859-" + k.substr(7);
  // Any other name goes to iconv as it was given, and the TextCodec constructor reports one that
  // iconv does not know.
  return charset;
}

}  // namespace

// Works on the characters alone, so no precision is lost: "-.500" becomes "-0.5", "+12.00" becomes
// "12" and "-0.00" becomes "0". Text with anything but one sign, digits and one point, such as
// "1e5" or "NaN", comes back as it is.
std::string ExactNumericText(std::string_view s) {
  size_t i = 0;
  // True for a plus as well: it marks a sign to step over, and the minus is looked up again at the
  // end.
  const bool neg = !s.empty() && (s[0] == '-' || s[0] == '+');
  if (neg) i = 1;
  size_t digits = 0, point = std::string_view::npos;
  for (size_t k = i; k < s.size(); ++k) {
    if (IsDigit(s[k])) {
      ++digits;
    } else if (s[k] == '.' && point == std::string_view::npos) {
      point = k;
    } else {
      return std::string(s);
    }
  }
  if (digits == 0) return std::string(s);
  size_t end = s.size();
  // Zeros are cut only after a point, so "100" keeps its own.
  if (point != std::string_view::npos) {
    while (end > point + 1 && s[end - 1] == '0') --end;
    if (end == point + 1) end = point;
  }
  std::string out(s.substr(i, end - i));
  if (out.empty() || out[0] == '.') out.insert(out.begin(), '0');
  bool zero = true;
  for (char c : out)
    if (IsDigit(c) && c != '0') zero = false;
  if (zero) return "0";
  if (s[0] == '-') out.insert(out.begin(), '-');
  return out;
}

// The value times ten to the power of scale. 5 with scale 2 gives "500"; -1250 with scale -2 gives
// "-12.50", which is then trimmed to "-12.5".
std::string ScaledIntegerText(int64_t value, int scale) {
  if (scale >= 0) {
    std::string t = std::to_string(value);
    if (value != 0) t.append(static_cast<size_t>(scale), '0');
    return t;
  }
  const bool neg = value < 0;
  // The magnitude as unsigned, so that INT64_MIN has one.
  uint64_t mag = neg ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  std::string digits = std::to_string(mag);
  const size_t places = static_cast<size_t>(-scale);
  // Pads so that one digit is left before the point: 5 with three places becomes "0005" and then
  // "0.005".
  if (digits.size() <= places) digits.insert(0, places - digits.size() + 1, '0');
  digits.insert(digits.size() - places, 1, '.');
  if (neg) digits.insert(digits.begin(), '-');
  return ExactNumericText(digits);
}

std::string FloatText(double v) { return platform::FloatToText(v); }

std::string SingleText(float f) {
  char buf[32];
  // Gives the shortest text that reads back as the same float. Widening to double first would show
  // 0.1 as 0.10000000149011612.
  const auto r = std::to_chars(buf, buf + sizeof buf, f);
  return FloatTextFromServer(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

std::string FloatTextFromServer(std::string_view s) {
  double v;
  // The strict reader is tried first; only what it refuses is compared with the names of infinity
  // and NaN, and then retried without the plus of the exponent.
  if (platform::TryTextToFloat(s, v)) return platform::FloatToText(v);
  std::string k;
  for (char c : s) k.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  if (!k.empty() && k[0] == '+') k.erase(0, 1);
  if (k == "INFINITY" || k == "INF") return "INF";
  if (k == "-INFINITY" || k == "-INF") return "-INF";
  if (k == "NAN" || k == "-NAN") return "NAN";
  // "1e+20": the strict reader takes no '+' in the exponent.
  std::string t(s);
  const size_t e = t.find_first_of("eE");
  if (e != std::string::npos && e + 1 < t.size() && t[e + 1] == '+') {
    t.erase(e + 1, 1);
    if (platform::TryTextToFloat(t, v)) return platform::FloatToText(v);
  }
  return std::string(s);
}

std::string HexText(const void* data, size_t size) {
  static const char kHex[] = "0123456789abcdef";
  const auto* p = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 15]);
  }
  return out;
}

std::string DateText(int year, int month, int day) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, month, day);
  return buf;
}

// fraction counts units of the last of `digits` places, so the two must agree: 5000000 with nine
// digits is padded to "005000000" and ends as ".005".
std::string TimeText(int hour, int minute, int second, uint32_t fraction, int digits) {
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", hour, minute, second);
  std::string out(buf, static_cast<size_t>(n));
  if (fraction != 0 && digits > 0) {
    n = std::snprintf(buf, sizeof buf, "%0*u", digits, fraction);
    std::string f(buf, static_cast<size_t>(n));
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  return out;
}

std::string TrimSecondFraction(std::string_view s) {
  // The fraction: a '.' after "ss" of a "hh:nn:ss" and the digits that follow it.
  const size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::string(s);
  // The point is expected right after the two digits of the seconds. "10:20:30.500+03" becomes
  // "10:20:30.5+03", and a fraction of zeros goes together with its point.
  const size_t dot = colon + 3;
  if (dot >= s.size() || s[dot] != '.') return std::string(s);
  size_t end = dot + 1;
  while (end < s.size() && IsDigit(s[end])) ++end;
  size_t keep = end;
  while (keep > dot + 1 && s[keep - 1] == '0') --keep;
  if (keep == dot + 1) keep = dot;
  std::string out(s.substr(0, keep));
  out.append(s.substr(end));
  return out;
}

// The result points into the caller's text and must not outlive it.
std::string_view TrimRightBlanks(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

std::string Utf8Text(std::string_view s) {
  if (platform::IsValidUtf8(s)) return std::string(s);
  return platform::SanitizeUtf8(s);
}

TextCodec::TextCodec(const std::string& charset, bool mysqlNames) {
  const std::string name = IconvName(charset, mysqlNames);
  // identity_ stays set and both handles stay null, so nothing is converted.
  if (name.empty()) return;
  iconv_t to = iconv_open("UTF-8", name.c_str());
  iconv_t from = iconv_open(name.c_str(), "UTF-8");
  // The handle that did open is closed here, because the destructor does not run for an object
  // whose constructor throws.
  if (to == reinterpret_cast<iconv_t>(-1) || from == reinterpret_cast<iconv_t>(-1)) {
    if (to != reinterpret_cast<iconv_t>(-1)) iconv_close(to);
    if (from != reinterpret_cast<iconv_t>(-1)) iconv_close(from);
    throw DbError("Неизвестная кодировка CharacterSet=" + charset);
  }
  identity_ = false;
  toUtf8_ = to;
  fromUtf8_ = from;
}

TextCodec::~TextCodec() {
  if (toUtf8_) iconv_close(static_cast<iconv_t>(toUtf8_));
  if (fromUtf8_) iconv_close(static_cast<iconv_t>(fromUtf8_));
}

std::string TextCodec::ToUtf8(std::string_view s) {
  // Even without conversion, incoming bytes are checked and repaired if they are not valid UTF-8.
  if (identity_) return Utf8Text(s);
  return Convert(toUtf8_, s, "\xEF\xBF\xBD");
}

std::string TextCodec::FromUtf8(std::string_view s) {
  if (identity_) return std::string(s);
  return Convert(fromUtf8_, s, "?");
}

std::string TextCodec::Convert(void* handle, std::string_view s, const char* replacement) {
  iconv_t cd = static_cast<iconv_t>(handle);
  // Returns the descriptor to its initial state, as an earlier call may have left it in the middle
  // of a shift sequence.
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  std::string out;
  out.reserve(s.size() * 2 + 8);
  char buf[4096];
  char* in = const_cast<char*>(s.data());
  size_t inLeft = s.size();
  const bool fromUtf8 = handle == fromUtf8_;
  while (inLeft > 0) {
    char* o = buf;
    size_t oLeft = sizeof buf;
    const size_t r = iconv(cd, &in, &inLeft, &o, &oLeft);
    // Appended before the result is tested, since iconv has already converted whatever precedes a
    // full buffer or a bad sequence.
    out.append(buf, static_cast<size_t>(o - buf));
    if (r != static_cast<size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    // An invalid or unconvertible sequence: one replacement, then past the sequence.
    out += replacement;
    size_t skip = 1;
    // In UTF-8 input the whole character is skipped, so a euro sign that ISO-8859-1 lacks gives
    // one "?" and not three. Input in another character set is skipped by one byte.
    if (fromUtf8) {
      size_t i = 0;
      platform::NextUtf8(std::string_view(in, inLeft), i);
      skip = i;
    }
    in += skip;
    inLeft -= skip;
  }
  return out;
}

}  // namespace db
