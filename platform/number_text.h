// The one number-to-text rule and the one strict text-to-number reader of the system.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Up to 15 significant digits, '.' separator, no trailing zeros; fixed notation for
// magnitudes from 0.0001 up to below 1E15, else mantissa + 'E' + exponent ("5E-5", "1.5E20");
// "-0" is "0"; NaN and infinities are "NAN", "INF", "-INF".
std::string FloatToText(double v);
// The same rule with `precision` significant digits (1..17) in place of 15: fixed notation
// while the value has at most `precision` digits before the decimal point.
std::string FloatToText(double v, int precision);

// FloatToText(v), and in `number` the value that text reads as by TryTextToFloat (not v
// itself: the text keeps 15 digits), mostly found without reading the text back. False, with
// `number` 0, when the text is no number ("NAN", "INF", "-INF").
bool FloatToTextAndNumber(double v, std::string& text, double& number);

// Optional sign, digits, optional '.' and digits, optional exponent ('e' or 'E', optional
// sign, digits). No blanks, no hex, no "inf"/"nan"; out-of-range values fail.
bool TryTextToFloat(std::string_view s, double& out);

// Same grammar, computed in long double (formulas need the extra precision).
bool TryTextToLongDouble(std::string_view s, long double& out);

// Optional sign and decimal digits, or hexadecimal after "$" or "0x"/"0X" (the sign, when
// present, comes first). The value must fit the type.
bool TryTextToInt(std::string_view s, int32_t& out);
bool TryTextToInt64(std::string_view s, int64_t& out);

// Reads a number with TryTextToFloat; gives `mark` when the text is not one.
inline double TextToFloatDef(std::string_view s, double mark) {
  double v;
  return TryTextToFloat(s, v) ? v : mark;
}

}  // namespace platform
