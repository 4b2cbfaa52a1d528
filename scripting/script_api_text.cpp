// Text and number pieces of the script functions: query parameters, fixed-point number texts,
// time and date encoding.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "platform/date_time.h"
#include "platform/number_text.h"
#include "scripting/script_api.h"

std::string GetParamVal_text(const std::string& query, const std::string& name, const std::string& def) {
  const std::string key = name.substr(0, 255) + "=";
  size_t pos = query.find(key);
  // Only a whole parameter name counts: "b=" is not found inside "ab=3".
  while (pos != std::string::npos && pos != 0 && query[pos - 1] != '&') pos = query.find(key, pos + 1);
  if (pos == std::string::npos) return def;
  std::string rest = query.substr(pos);
  const size_t amp = rest.find('&');
  if (amp != std::string::npos) rest.resize(amp);
  const size_t eq = rest.find('=');
  if (eq == std::string::npos) return rest;
  return rest.substr(eq + 1);
}

namespace {

// Adds one unit in the last place of a digit string; gives true when it carried out of the
// first digit (the string is then "1" followed by zeros, one digit longer).
bool RoundUp(std::string& d) {
  for (size_t k = d.size(); k-- > 0;) {
    if (d[k] != '9') {
      ++d[k];
      return false;
    }
    d[k] = '0';
  }
  d.insert(d.begin(), '1');
  return true;
}

std::string Zero(int digits) { return digits > 0 ? "0." + std::string(static_cast<size_t>(digits), '0') : "0"; }

}  // namespace

std::string FloatToStrF_fixed(double v, int64_t precision, int64_t digits) {
  if (std::isnan(v)) return "NAN";
  if (std::isinf(v)) return v > 0 ? "INF" : "-INF";
  const int prec = static_cast<int>(std::clamp<int64_t>(precision, 2, 18));
  const int dig = static_cast<int>(std::clamp<int64_t>(digits, 0, 18));
  if (v == 0) return Zero(dig);
  // The magnitude's 17 significant digits (enough to tell every double apart), rounded
  // once more below, half away from zero, at the last digit kept.
  char buf[48];
  const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific, 16);
  const std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  const size_t e = sci.find('e');
  std::string all(1, sci[0]);
  all.append(sci.substr(2, e - 2));
  all.resize(20, '0');
  int exponent = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  // Significant digits kept: at most `prec`, and none beyond `dig` decimals.
  const int keep = std::min(prec, exponent + 1 + dig);
  if (keep < 0) return Zero(dig);
  std::string kept = all.substr(0, static_cast<size_t>(keep));
  if (all[static_cast<size_t>(keep)] >= '5') {
    if (kept.empty()) {
      kept = "1";
      ++exponent;
    } else if (RoundUp(kept)) {
      ++exponent;
    }
  }
  if (kept.find_first_not_of('0') == std::string::npos) return Zero(dig);
  if (exponent + 1 > prec) return platform::FloatToText(v, prec);
  std::string whole, frac;
  if (exponent >= 0) {
    const size_t n = static_cast<size_t>(exponent) + 1;
    whole = kept.substr(0, std::min(n, kept.size()));
    whole.resize(n, '0');
    if (kept.size() > n) frac = kept.substr(n);
  } else {
    whole = "0";
    frac = std::string(static_cast<size_t>(-exponent - 1), '0') + kept;
  }
  frac.resize(static_cast<size_t>(dig), '0');
  std::string out = v < 0 ? "-" : "";
  out += whole;
  if (dig > 0) out += "." + frac;
  return out;
}

double EncodeTime_checked(uint16_t h, uint16_t m, uint16_t s, uint16_t ms) {
  if (h > 23 || m > 59 || s > 59 || ms > 999) throw std::runtime_error("Invalid argument to time encode");
  return (((h * 60.0 + m) * 60.0 + s) * 1000.0 + ms) / platform::kMsPerDay;
}

double EncodeDate_checked(uint16_t y, uint16_t m, uint16_t d) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  const int last = m >= 1 && m <= 12 ? kDays[m - 1] + (m == 2 && leap ? 1 : 0) : 0;
  if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1 || d > last)
    throw std::runtime_error("Invalid argument to date encode");
  return platform::EncodeDateTime(y, m, d, 0, 0, 0, 0);
}
