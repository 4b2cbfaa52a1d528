// The text forms of cells (see db_connection.h) and the character-set conversion, shared by
// the back-ends.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace db {

// An exact numeric as a server writes it ("-12.50") without trailing fraction zeros ("-12.5");
// "-0" becomes "0". Text that is not a plain decimal is given back unchanged.
std::string ExactNumericText(std::string_view s);
// An integer with `scale` decimal places (Firebird's scaled integers): 1250, -2 -> "12.5".
std::string ScaledIntegerText(int64_t value, int scale);
// A floating-point value by the system's number rule.
std::string FloatText(double v);
// A single-precision value as its shortest decimal form reads ("0.1", not 0.100000001490116).
std::string SingleText(float f);
// A floating-point value that a server wrote as text ("0.1", "1e+20", "Infinity", "-inf",
// "NaN") by the system's number rule; unchanged when it is no number.
std::string FloatTextFromServer(std::string_view s);
// Bytes as lower-case hexadecimal digits.
std::string HexText(const void* data, size_t size);
// "yyyy-mm-dd".
std::string DateText(int year, int month, int day);
// "hh:nn:ss" and, when `fraction` (of `digits` decimal places) is not 0, '.' and its digits
// without trailing zeros.
std::string TimeText(int hour, int minute, int second, uint32_t fraction, int digits);
// A server's date, time or timestamp text with the trailing zeros of its second's fraction
// removed ("07:08:09.120000" -> "07:08:09.12", "07:08:09.000" -> "07:08:09").
std::string TrimSecondFraction(std::string_view s);
// The text without the blanks at its end (fixed-length CHAR padding).
std::string_view TrimRightBlanks(std::string_view s);
// UTF-8 as it is; invalid sequences replaced by U+FFFD.
std::string Utf8Text(std::string_view s);

// Converts texts between UTF-8 and a connection's character set (glibc iconv); the identity for
// UTF-8 and for the raw sets (NONE, OCTETS, SQL_ASCII, binary), whose bytes pass as they are and
// are then read as UTF-8. One object per connection, used by one thread at a time.
class TextCodec {
 public:
  // `charset` in the driver's naming ("UTF8", "utf8mb4", "WIN1251", "cp1251", "KOI8R", "latin1");
  // `mysqlNames` reads "latin1" as MySQL does (windows-1252). Throws DbError for a set iconv
  // does not know.
  TextCodec(const std::string& charset, bool mysqlNames);
  ~TextCodec();
  TextCodec(const TextCodec&) = delete;
  TextCodec& operator=(const TextCodec&) = delete;

  bool Identity() const { return identity_; }
  // From the connection's set to UTF-8 (invalid input becomes U+FFFD).
  std::string ToUtf8(std::string_view s);
  // From UTF-8 to the connection's set (characters it lacks become '?').
  std::string FromUtf8(std::string_view s);

 private:
  std::string Convert(void* cd, std::string_view s, const char* replacement);
  bool identity_ = true;
  void* toUtf8_ = nullptr;    // iconv_t
  void* fromUtf8_ = nullptr;  // iconv_t
};

}  // namespace db
