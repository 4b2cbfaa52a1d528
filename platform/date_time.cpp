/*
 * Converts between calendar parts and a TDateTime, a count of days from 1899-12-30 whose fraction
 * is the time of day, and turns such values into text. FormatDateTime decodes the value once and
 * passes the parts to Format, which expands the format word by word and calls itself for words
 * that stand for a format held in FormatSettings. Those settings can be built from a locale's
 * strftime formats, and a process-wide default is kept here too. Now reads the local wall clock
 * unless a replacement clock is installed.
 */
#include "platform/date_time.h"

#include "platform/text_encoding.h"

#include <chrono>
#include <cmath>
#include <ctime>
#include <langinfo.h>
#include <locale.h>
#include <mutex>

namespace platform {

namespace {

// Counts in years that start in March, which puts the leap day at the year's end. The month must
// be 1 to 12; a day past the month's end runs on into the next month.
int64_t DaysFromCivil(int y, int m, int d) {
  y -= m <= 2;
  // Integer division truncates toward zero, so negative years are shifted first to get the floor;
  // yoe then stays within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year: January 1 gives (153 * 10 + 2) / 5 + 1 - 1 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;  // days since 1970-01-01
}

// Inverse of DaysFromCivil, using the same March-based years and 400-year eras of 146097 days.
void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The leap days are taken out before dividing by 365; otherwise the last days of an era would
  // count as a year too many.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months since March, 0 to 11: day 306 gives 1532 / 153 = 10, which becomes January below.
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the March-based year before, so the calendar year is one
  // higher.
  y = static_cast<int>(yy + (m <= 2));
}

constexpr int64_t kEpochShift = 25569;  // days from 1899-12-30 to 1970-01-01

std::mutex g_clockMutex;
std::function<TDateTime()> g_clock;

std::mutex g_fsMutex;
FormatSettings g_fs;

}  // namespace

TDateTime EncodeDateTime(int y, int mo, int d, int h, int mi, int s, int ms) {
  double days = static_cast<double>(DaysFromCivil(y, mo, d) + kEpochShift);
  double frac = (((h * 60.0 + mi) * 60.0 + s) * 1000.0 + ms) / kMsPerDay;
  // Before the epoch the time is subtracted, as the fraction's size is the time of day: 06:00 on
  // 1899-12-29 is -1.25, not -0.75. DecodeDateTime reads it back the same way.
  return days >= 0 ? days + frac : days - frac;
}

DateTimeParts DecodeDateTime(TDateTime dt) {
  DateTimeParts p;
  // Round to the millisecond first, as the day count and time are one value.
  double days = std::floor(dt);
  double frac = std::fabs(dt - days);
  if (dt < 0) {  // negative values: day part truncates toward zero, time is the fraction's size
    days = std::ceil(dt);
    frac = std::fabs(dt - days);
  }
  // Most times have no exact binary fraction, so truncating here could lose a millisecond.
  int64_t ms = static_cast<int64_t>(std::llround(frac * kMsPerDay));
  int64_t dayn = static_cast<int64_t>(days);
  // Rounding can reach a full day, which would decode as hour 24: 1.9999999999 becomes day 2 at
  // 00:00.
  if (ms >= 86400000) {
    ms -= 86400000;
    dayn += dt < 0 ? -1 : 1;
  }
  CivilFromDays(dayn - kEpochShift, p.year, p.month, p.day);
  p.hour = static_cast<int>(ms / 3600000);
  p.minute = static_cast<int>(ms / 60000 % 60);
  p.second = static_cast<int>(ms / 1000 % 60);
  p.msec = static_cast<int>(ms % 1000);
  // Day 1 gives 0 here and so dayOfWeek 1, Sunday. The remainder is negative for days before that
  // and is lifted into 0 to 6.
  int64_t w = (dayn - 1) % 7;  // 1899-12-31 was a Sunday
  if (w < 0) w += 7;
  p.dayOfWeek = static_cast<int>(w) + 1;
  return p;
}

TDateTime Now() {
  {
    std::lock_guard<std::mutex> g(g_clockMutex);
    // The replacement runs with the mutex held, so it must not call Now or SetNowForTests itself.
    if (g_clock) return g_clock();
  }
  auto now = std::chrono::system_clock::now();
  // Seconds and milliseconds both come from this one reading, so they cannot disagree across a
  // second boundary.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  struct tm lt;
  localtime_r(&secs, &lt);
  return EncodeDateTime(lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec,
                        static_cast<int>(ms % 1000));
}

// An empty function brings the system clock back.
void SetNowForTests(std::function<TDateTime()> fn) {
  std::lock_guard<std::mutex> g(g_clockMutex);
  g_clock = std::move(fn);
}

// Translates a strftime format into the words Format understands: the date format "%d.%m.%Y"
// becomes "dd/mm/yyyy", with '/' replaced by the actual separator only when a value is formatted.
std::string StrftimeToFormatWords(std::string_view f, bool dateFormat) {
  std::string out;
  for (size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c != '%') {
      if (dateFormat && (c == '.' || c == '/' || c == '-')) out += '/';
      else if (!dateFormat && c == ':') out += ':';
      else if (c == '"') out += "\"\"\"\"";
      else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
        // Letters are quoted, or Format would take a literal h or d for a format word.
        out += '"';
        out += c;
        out += '"';
      } else out += c;
      continue;
    }
    if (++i >= f.size()) break;
    char k = f[i];
    // A modifier is skipped and the conversion after it counts: %Ey gives yy.
    if ((k == 'E' || k == 'O' || k == '-' || k == '_' || k == '0') && i + 1 < f.size()) k = f[++i];
    switch (k) {
      case 'd': out += "dd"; break;
      case 'e': out += "d"; break;
      case 'm': out += "mm"; break;
      case 'y': out += "yy"; break;
      case 'Y': out += "yyyy"; break;
      case 'b': case 'h': out += "mmm"; break;
      case 'B': out += "mmmm"; break;
      case 'a': out += "ddd"; break;
      case 'A': out += "dddd"; break;
      case 'H': out += "hh"; break;
      case 'k': out += "h"; break;
      // The same word as for %H; Format picks the 12-hour clock from an am/pm word in the format.
      case 'I': out += "hh"; break;
      case 'l': out += "h"; break;
      // nn is the minute wherever it stands, while mm means the month unless it follows an hour.
      case 'M': out += "nn"; break;
      case 'S': out += "ss"; break;
      case 'p': out += "ampm"; break;
      case 'T': out += "hh:nn:ss"; break;
      case 'R': out += "hh:nn"; break;
      case 'r': out += "hh:nn:ss ampm"; break;
      case 'D': out += "mm/dd/yy"; break;
      case 'F': out += "yyyy/mm/dd"; break;
      case '%': out += '%'; break;
      // Conversions without a counterpart, such as a time zone, are dropped.
      default: break;
    }
  }
  return out;
}

namespace {

// The date separator: the first character of the date format that is no conversion, taken
// whole ("." of "%d.%m.%Y"); '/' when there is none or it is no UTF-8 character.
std::string DateSeparatorOf(std::string_view dfmt) {
  for (size_t i = 0; i < dfmt.size(); ++i) {
    if (dfmt[i] == '%') {
      ++i;
      continue;
    }
    // NextUtf8 moves end past the character. The length test below tells an invalid byte from a
    // real U+FFFD, which takes three bytes.
    size_t end = i;
    // An invalid sequence gives U+FFFD and one byte.
    if (platform::NextUtf8(dfmt, end) == 0xFFFD && end == i + 1) return "/";
    return std::string(dfmt.substr(i, end - i));
  }
  return "/";
}

// The time separator: ':' or '.', whichever comes first in the time format, ':' when neither
// does (the hour, minute and second of "%H시 %M분 %S초" or "%H時%M分%S秒" have no separator of
// one character).
char TimeSeparatorOf(std::string_view tfmt) {
  for (size_t i = 0; i < tfmt.size(); ++i) {
    if (tfmt[i] == '%') {
      ++i;
      // These conversions contain colons that the format text itself does not show.
      if (i < tfmt.size() && (tfmt[i] == 'T' || tfmt[i] == 'R' || tfmt[i] == 'r')) return ':';
      continue;
    }
    if (tfmt[i] == ':' || tfmt[i] == '.') return tfmt[i];
  }
  return ':';
}

}  // namespace

FormatSettings FormatSettingsFromLocale(const char* localeName) {
  FormatSettings fs;
  // Only the time category is loaded, and the process's own locale stays untouched. An unknown
  // name falls back to "C", and failing that to the defaults of FormatSettings.
  locale_t loc = newlocale(LC_TIME_MASK, localeName, static_cast<locale_t>(0));
  if (!loc) loc = newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(0));
  if (!loc) return fs;
  std::string dfmt = nl_langinfo_l(D_FMT, loc);
  std::string tfmt = nl_langinfo_l(T_FMT, loc);
  // Copied before the locale is freed: the texts live in its data.
  const std::string am = nl_langinfo_l(AM_STR, loc);
  const std::string pm = nl_langinfo_l(PM_STR, loc);
  freelocale(loc);
  // Taken from the raw formats, since the translated date format has '/' in place of the real
  // separator.
  fs.DateSeparator = DateSeparatorOf(dfmt);
  fs.TimeSeparator = TimeSeparatorOf(tfmt);
  fs.ShortDateFormat = StrftimeToFormatWords(dfmt, true);
  fs.LongTimeFormat = StrftimeToFormatWords(tfmt, false);
  // An empty format would print nothing when Format expands it for ddddd, tt or c.
  if (fs.ShortDateFormat.empty()) fs.ShortDateFormat = "dd/mm/yyyy";
  if (fs.LongTimeFormat.empty()) fs.LongTimeFormat = "hh:nn:ss";
  // Locales with a 24-hour clock often have no such texts; the defaults then stay.
  if (!am.empty()) fs.TimeAMString = am;
  if (!pm.empty()) fs.TimePMString = pm;
  return fs;
}

const FormatSettings& DefaultFormatSettings() {
  // Written once at start before other threads exist; read-only afterwards.
  return g_fs;
}

// The mutex orders writers only. DefaultFormatSettings hands out a reference without locking, so
// no other thread may be using it during this call.
void SetDefaultFormatSettings(const FormatSettings& fs) {
  std::lock_guard<std::mutex> g(g_fsMutex);
  g_fs = fs;
}

namespace {

// Indexed by dayOfWeek - 1, hence Sunday first. Day and month names are English whatever the
// locale.
const char* kShortDay[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* kLongDay[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* kShortMonth[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* kLongMonth[] = {"January", "February", "March",     "April",   "May",      "June",
                            "July",    "August",   "September", "October", "November", "December"};

// Writes the last two digits, zero-padded: 7 gives "07". The value must not be negative.
void Two(std::string& o, int v) {
  o += static_cast<char>('0' + (v / 10) % 10);
  o += static_cast<char>('0' + v % 10);
}

// Only s is folded to lower case, so w must already be lower case.
bool StartsCI(std::string_view s, size_t i, std::string_view w) {
  if (i + w.size() > s.size()) return false;
  for (size_t k = 0; k < w.size(); ++k) {
    char a = s[i + k];
    if (a >= 'A' && a <= 'Z') a += 32;
    if (a != w[k]) return false;
  }
  return true;
}

// Appends to o without clearing it. The depth stops settings whose formats refer to themselves,
// such as a ShortDateFormat containing ddddd: at depth 2 such words write nothing.
void Format(std::string& o, std::string_view f, const DateTimeParts& p, const FormatSettings& fs, int depth) {
  bool lastWasHour = false;
  for (size_t i = 0; i < f.size();) {
    char c = f[i];
    char lc = (c >= 'A' && c <= 'Z') ? c + 32 : c;
    // Length of the run of one letter from i, in either case; the length selects the form.
    auto run = [&](char ch) {
      size_t n = 0;
      while (i + n < f.size() && ((f[i + n] | 32) == ch)) ++n;
      return n;
    };
    // Quoted text is copied as it stands, and a missing end quote takes the rest of the format.
    // The hour flag is kept, so hh"h"mm at 09:05 gives 09h05.
    if (c == '"' || c == '\'') {
      size_t j = i + 1;
      while (j < f.size() && f[j] != c) o += f[j++];
      i = j + 1;
      continue;
    }
    if (c == '/') { o += fs.DateSeparator; ++i; continue; }
    if (c == ':') { o += fs.TimeSeparator; ++i; continue; }
    // Compares the 24-hour value, so noon is PM and midnight AM. This word takes its texts from
    // the settings, while am/pm below writes fixed ones.
    if (lc == 'a' && StartsCI(f, i, "ampm")) {
      o += p.hour < 12 ? fs.TimeAMString : fs.TimePMString;
      i += 4;
      continue;
    }
    if (lc == 'a' && StartsCI(f, i, "am/pm")) {
      o += p.hour < 12 ? "am" : "pm";
      i += 5;
      continue;
    }
    switch (lc) {
      case 'y': {
        size_t n = run('y');
        // Three or more letters give the whole year, padded to four digits: 987 prints as 0987.
        if (n <= 2) Two(o, p.year % 100);
        else o += std::to_string(p.year).insert(0, std::string(std::max<int>(0, 4 - (int)std::to_string(p.year).size()), '0'));
        i += n;
        lastWasHour = false;
        continue;
      }
      case 'm': {
        size_t n = run('m');
        // Three or more letters are a month name even after an hour.
        if (lastWasHour && n <= 2) {  // minutes right after an hour
          if (n == 1) o += std::to_string(p.minute); else Two(o, p.minute);
        } else if (n == 1) o += std::to_string(p.month);
        else if (n == 2) Two(o, p.month);
        else if (n == 3) o += kShortMonth[p.month - 1];
        else o += kLongMonth[p.month - 1];
        i += n;
        lastWasHour = false;
        continue;
      }
      case 'd': {
        size_t n = run('d');
        if (n == 1) o += std::to_string(p.day);
        else if (n == 2) Two(o, p.day);
        else if (n == 3) o += kShortDay[p.dayOfWeek - 1];
        else if (n == 4) o += kLongDay[p.dayOfWeek - 1];
        else if (n == 5 && depth < 2) Format(o, fs.ShortDateFormat, p, fs, depth + 1);
        i += n;
        lastWasHour = false;
        continue;
      }
      case 'h': {
        size_t n = run('h');
        int h = p.hour;
        // 12-hour clock when an am/pm word follows somewhere in the format.
        bool twelve = f.find("ampm") != std::string_view::npos || f.find("AMPM") != std::string_view::npos ||
                      f.find("am/pm") != std::string_view::npos;
        // Hours 0 and 12 both show as 12, and 15 as 3.
        if (twelve) { h %= 12; if (h == 0) h = 12; }
        if (n == 1) o += std::to_string(h); else Two(o, h);
        i += n;
        lastWasHour = true;
        continue;
      }
      case 'n': {
        size_t n = run('n');
        if (n == 1) o += std::to_string(p.minute); else Two(o, p.minute);
        i += n;
        lastWasHour = false;
        continue;
      }
      case 's': {
        size_t n = run('s');
        if (n == 1) o += std::to_string(p.second); else Two(o, p.second);
        i += n;
        lastWasHour = false;
        continue;
      }
      case 'z': {
        size_t n = run('z');
        // Three letters pad to three digits, so 7 ms prints as 007; fewer print a plain 7.
        if (n >= 3) {
          o += static_cast<char>('0' + p.msec / 100);
          Two(o, p.msec % 100);
        } else o += std::to_string(p.msec);
        i += n;
        continue;
      }
      case 't': {
        size_t n = run('t');
        if (depth < 2) Format(o, fs.LongTimeFormat, p, fs, depth + 1);
        i += n;
        continue;
      }
      case 'c': {
        ++i;
        if (depth < 2) {
          Format(o, fs.ShortDateFormat, p, fs, depth + 1);
          // At midnight, to the millisecond, the date stands alone.
          if (p.hour || p.minute || p.second || p.msec) {
            o += ' ';
            Format(o, fs.LongTimeFormat, p, fs, depth + 1);
          }
        }
        continue;
      }
      default:
        o += c;
        ++i;
        // A space leaves the hour flag as it was, so the mm of "hh mm" is still the minute.
        if (c != ' ') lastWasHour = lastWasHour && (c == ':' );
    }
  }
}

}  // namespace

std::string FormatDateTime(std::string_view fmt, TDateTime dt, const FormatSettings& fs) {
  std::string o;
  // An empty format is the short date and long time ("c").
  Format(o, fmt.empty() ? std::string_view("c") : fmt, DecodeDateTime(dt), fs, 0);
  return o;
}

// Five d's expand to the ShortDateFormat of fs, and tt below to its LongTimeFormat.
std::string DateToStr(TDateTime dt, const FormatSettings& fs) { return FormatDateTime("ddddd", dt, fs); }
std::string TimeToStr(TDateTime dt, const FormatSettings& fs) { return FormatDateTime("tt", dt, fs); }
std::string DateTimeToStr(TDateTime dt, const FormatSettings& fs) { return FormatDateTime("c", dt, fs); }

}  // namespace platform
