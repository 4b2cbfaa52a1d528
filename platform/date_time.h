// Date-time values as day counts (days since 1899-12-30, the fraction is the time of day),
// the process-wide format settings taken from LC_TIME, and the formatting words the
// system's texts use.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace platform {

using TDateTime = double;

struct DateTimeParts {
  int year = 1899, month = 12, day = 30;
  int hour = 0, minute = 0, second = 0, msec = 0;
  int dayOfWeek = 7;  // 1 = Sunday .. 7 = Saturday
};

TDateTime EncodeDateTime(int y, int mo, int d, int h, int mi, int s, int ms);
DateTimeParts DecodeDateTime(TDateTime dt);
constexpr double kMsPerDay = 86400000.0;

// The wall clock; tests may replace it (nullptr restores the real clock).
TDateTime Now();
void SetNowForTests(std::function<TDateTime()> fn);

struct FormatSettings {
  std::string ShortDateFormat = "dd.mm.yyyy";  // in formatting words; '/' is the date separator
  std::string LongTimeFormat = "hh:nn:ss";     // ':' is the time separator
  std::string DateSeparator = ".";  // one character, which may take several bytes
  char TimeSeparator = ':';
  std::string TimeAMString = "AM", TimePMString = "PM";
};

// Built from the host's LC_TIME (newlocale + nl_langinfo_l), never touching LC_NUMERIC.
FormatSettings FormatSettingsFromLocale(const char* localeName = "");
// Maps a strftime date or time format to formatting words; exposed for tests.
std::string StrftimeToFormatWords(std::string_view fmt, bool dateFormat);

// The process-wide settings: set once at start.
const FormatSettings& DefaultFormatSettings();
void SetDefaultFormatSettings(const FormatSettings& fs);

// Formatting words: d dd ddd dddd m mm mmm mmmm yy yyyy h hh n nn s ss z zzz am/pm ampm,
// c (short date + long time, the time left out at exactly midnight), ddddd (short date),
// t / tt (long time), '/' date separator, ':' time separator, quoted text kept; an empty
// format is "c".
std::string FormatDateTime(std::string_view fmt, TDateTime dt, const FormatSettings& fs = DefaultFormatSettings());
std::string DateToStr(TDateTime dt, const FormatSettings& fs = DefaultFormatSettings());
std::string TimeToStr(TDateTime dt, const FormatSettings& fs = DefaultFormatSettings());
std::string DateTimeToStr(TDateTime dt, const FormatSettings& fs = DefaultFormatSettings());

}  // namespace platform
