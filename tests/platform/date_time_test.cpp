/*
 * Checks TDateTime encoding and decoding, formatting by format words, and the settings read from a
 * locale. A date is a count of days from 30 December 1899 with the time of day as its fraction.
 * Formatting takes its separators and default formats from a FormatSettings, filled by hand or
 * from a locale. The injected clock and LOCPATH are state of the whole process, so the tests that
 * set them clear them again for the tests that follow.
 */
#include <gtest/gtest.h>

#include "platform/date_time.h"

#include <cstdlib>

#include "tests/support/test_util.h"

using namespace platform;

TEST(DateTime, EncodeDecodeRoundTrip) {
  struct Case {
    // dow counts from Sunday = 1: 30 December 1899 was a Saturday, hence 7, and 1 January 1970 a
    // Thursday, hence 5.
    int y, mo, d, h, mi, s, ms, dow;
  } cases[] = {
      {1899, 12, 30, 0, 0, 0, 0, 7}, {2026, 12, 17, 4, 9, 29, 123, 5}, {2000, 2, 29, 23, 59, 59, 999, 3},
      {1970, 1, 1, 12, 0, 0, 0, 5},  {2038, 1, 19, 3, 14, 7, 0, 3},
  };
  for (const auto& c : cases) {
    // The milliseconds must come back exactly, although a double seldom holds such a day fraction
    // exactly; decoding has to round to the nearest millisecond, not cut.
    TDateTime dt = EncodeDateTime(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ms);
    auto p = DecodeDateTime(dt);
    EXPECT_EQ(p.year, c.y);
    EXPECT_EQ(p.month, c.mo);
    EXPECT_EQ(p.day, c.d);
    EXPECT_EQ(p.hour, c.h);
    EXPECT_EQ(p.minute, c.mi);
    EXPECT_EQ(p.second, c.s);
    EXPECT_EQ(p.msec, c.ms);
    EXPECT_EQ(p.dayOfWeek, c.dow) << c.y << "-" << c.mo << "-" << c.d;
  }
  // Day 0 is 30 December 1899, so 1 January 1900 is day 2; noon on day 0 is 0.5.
  EXPECT_DOUBLE_EQ(EncodeDateTime(1900, 1, 1, 0, 0, 0, 0), 2.0);
  EXPECT_DOUBLE_EQ(EncodeDateTime(1899, 12, 30, 12, 0, 0, 0), 0.5);
}

TEST(DateTime, FormattingWords) {
  FormatSettings fs;
  // '/' and ':' in a format are placeholders for the separators set here, so this one prints dots.
  fs.ShortDateFormat = "dd/mm/yyyy";
  fs.DateSeparator = '.';
  fs.LongTimeFormat = "hh:nn:ss";
  fs.TimeSeparator = ':';
  TDateTime dt = EncodeDateTime(2026, 3, 7, 9, 5, 4, 42);
  struct Case {
    // "mm" is the month unless it follows the hours: alone it gives 03, in "hh:mm" it gives the
    // minutes, 05.
    const char* fmt;
    const char* out;
  } cases[] = {
      {"hh:nn:ss ", "09:05:04 "}, {"yyyy", "2026"},       {"mm", "03"},        {"dd", "07"},
      {"d.m.yy", "7.3.26"},       {"hh:mm", "09:05"},     {"zzz", "042"},      {"c", "07.03.2026 09:05:04"},
      {"ddddd", "07.03.2026"},    {"tt", "09:05:04"},     {"\"at\" hh", "at 09"},
      {"", "07.03.2026 09:05:04"},  // an empty format is "c"
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDateTime(c.fmt, dt, fs), c.out) << c.fmt;
  // 'c' leaves the time out at exactly midnight.
  EXPECT_EQ(DateTimeToStr(EncodeDateTime(2026, 3, 7, 0, 0, 0, 0), fs), "07.03.2026");
  EXPECT_EQ(FormatDateTime("", EncodeDateTime(2026, 3, 7, 0, 0, 0, 0), fs), "07.03.2026");
  EXPECT_EQ(TimeToStr(dt, fs), "09:05:04");
  EXPECT_EQ(DateToStr(dt, fs), "07.03.2026");
}

TEST(DateTime, SettingsFromLocale) {
  struct Case {
    // A date's own separator turns into the placeholder '/', so "%Y-%m-%d" gives yyyy/mm/dd;
    // minutes become nn, which cannot be taken for the month.
    const char* strftime;
    bool date;
    const char* words;
  } maps[] = {
      {"%d.%m.%Y", true, "dd/mm/yyyy"},
      {"%m/%d/%y", true, "mm/dd/yy"},
      {"%Y-%m-%d", true, "yyyy/mm/dd"},
      {"%H:%M:%S", false, "hh:nn:ss"},
      {"%T", false, "hh:nn:ss"},
      {"%I:%M:%S %p", false, "hh:nn:ss ampm"},
  };
  for (const auto& m : maps) EXPECT_EQ(StrftimeToFormatWords(m.strftime, m.date), m.words) << m.strftime;

  FormatSettings c = FormatSettingsFromLocale("C");
  EXPECT_EQ(c.ShortDateFormat, "mm/dd/yy");
  EXPECT_EQ(c.DateSeparator, "/");
  EXPECT_EQ(c.LongTimeFormat, "hh:nn:ss");
  EXPECT_EQ(c.TimeSeparator, ':');
  // An unknown locale falls back to C rather than failing.
  FormatSettings u = FormatSettingsFromLocale("xx_NOWHERE.UTF-8");
  EXPECT_EQ(u.ShortDateFormat, "mm/dd/yy");
}

TEST(DateTime, InjectedClock) {
  SetNowForTests([] { return EncodeDateTime(2026, 1, 2, 3, 4, 5, 6); });
  EXPECT_EQ(DecodeDateTime(Now()).minute, 4);
  SetNowForTests(nullptr);
  EXPECT_GT(DecodeDateTime(Now()).year, 2000);
}

TEST(DateTime, SettingsFromUtf8LocalesKeepTheirTexts) {
  // The AM/PM words belong to the locale object and must be copied before it is freed.
  for (const char* name : {"C.UTF-8", "C", ""}) {
    FormatSettings fs = FormatSettingsFromLocale(name);
    EXPECT_FALSE(fs.TimeAMString.empty()) << name;
    EXPECT_FALSE(fs.LongTimeFormat.empty()) << name;
  }
}

// Separators from real locales, compiled from the system's sources: a multibyte character is
// taken whole, and the time separator is ':' or '.' (':' where the time has no separator of one
// character), so every text stays UTF-8.
TEST(DateTime, SeparatorsOfLocalesWithMultibyteCharacters) {
  const struct {
    const char* language;
    // The first separator found serves both gaps: Japanese writes 年 after the year and 月 after the
    // month, yet 年 appears twice.
    const char* text;  // of "dd/mm/yyyy hh:nn:ss" at 2024-02-29 07:05:09
  } cases[] = {
      {"ko_KR", "29년02년2024 07:05:09"},
      {"ja_JP", "29年02年2024 07:05:09"},
      {"fi_FI", "29.02.2024 07.05.09"},
  };
  for (const auto& c : cases) {
    const std::string locales = testutil::CompiledLocale(c.language);
    ASSERT_NE(locales, "") << c.language;
    ::setenv("LOCPATH", locales.c_str(), 1);
    // The C library looks at LOCPATH when it opens a locale, so the variable must be set before
    // this call.
    const FormatSettings fs = FormatSettingsFromLocale((std::string(c.language) + ".UTF-8").c_str());
    EXPECT_EQ(FormatDateTime("dd/mm/yyyy hh:nn:ss", EncodeDateTime(2024, 2, 29, 7, 5, 9, 0), fs), c.text) << c.language;
  }
  ::unsetenv("LOCPATH");
}
