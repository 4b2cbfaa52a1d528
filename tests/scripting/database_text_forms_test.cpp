// The text forms every back-end gives its cells, and the character-set conversion.
#include <gtest/gtest.h>

#include "scripting/db_connection.h"
#include "scripting/db_text_forms.h"

namespace {

// Checks the helpers that bring values from different drivers to one common text, so that equal
// values read the same whichever server sent them. The functions are called directly, without a
// connection. Several cases feed text outside the expected form, which has to come back unchanged
// rather than raise an error.
TEST(DatabaseTextForms, ExactNumerics) {
  // Trailing zeros, a plus sign and the minus of a zero go, while -0.05 keeps its sign; ".5" gains
  // its leading zero. Exponents, NaN and malformed numbers pass through as they are.
  const std::pair<const char*, const char*> cases[] = {
      {"12.50", "12.5"}, {"3.000", "3"},     {"-0.00", "0"},  {"-0.05", "-0.05"}, {"100", "100"},
      {"0", "0"},        {"+7.10", "7.1"},   {".5", "0.5"},   {"1e5", "1e5"},     {"NaN", "NaN"},
      {"", ""},          {"12.5.1", "12.5.1"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(db::ExactNumericText(in), want) << in;
}

TEST(DatabaseTextForms, ScaledIntegers) {
  EXPECT_EQ(db::ScaledIntegerText(1250, -2), "12.5");
  EXPECT_EQ(db::ScaledIntegerText(-5, -2), "-0.05");
  EXPECT_EQ(db::ScaledIntegerText(0, -4), "0");
  // The magnitude of INT64_MIN does not fit in int64_t, so a plain negation would overflow.
  EXPECT_EQ(db::ScaledIntegerText(INT64_MIN, -3), "-9223372036854775.808");
  EXPECT_EQ(db::ScaledIntegerText(7, 0), "7");
  // A positive scale multiplies: 7 * 10^2 = 700.
  EXPECT_EQ(db::ScaledIntegerText(7, 2), "700");
}

TEST(DatabaseTextForms, FloatsAsServersWriteThem) {
  const std::pair<const char*, const char*> cases[] = {
      {"0.1", "0.1"},     {"1e+20", "1E20"}, {"1e20", "1E20"}, {"-2.5e-05", "-2.5E-5"}, {"Infinity", "INF"},
      {"-Infinity", "-INF"}, {"inf", "INF"}, {"NaN", "NAN"},   {"-0", "0"},            {"abc", "abc"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(db::FloatTextFromServer(in), want) << in;
  // Widened to double, 0.1f is about 0.10000000149, so the text must be made at single precision.
  EXPECT_EQ(db::SingleText(0.1f), "0.1");
}

TEST(DatabaseTextForms, DatesTimesAndFractions) {
  EXPECT_EQ(db::DateText(2024, 5, 6), "2024-05-06");
  // The last argument is the number of fraction digits: 1250 with 4 is .1250, trimmed to .125;
  // below, 5000 with 9 is .000005000.
  EXPECT_EQ(db::TimeText(7, 8, 9, 1250, 4), "07:08:09.125");
  EXPECT_EQ(db::TimeText(7, 8, 9, 0, 4), "07:08:09");
  EXPECT_EQ(db::TimeText(0, 0, 1, 5000, 9), "00:00:01.000005");
  EXPECT_EQ(db::TrimSecondFraction("2024-01-02 03:04:05.120000"), "2024-01-02 03:04:05.12");
  EXPECT_EQ(db::TrimSecondFraction("03:04:05.000"), "03:04:05");
  EXPECT_EQ(db::TrimSecondFraction("2024-01-02 03:04:05"), "2024-01-02 03:04:05");
  EXPECT_EQ(db::TrimSecondFraction("2024-01-02 03:04:05.5+03"), "2024-01-02 03:04:05.5+03");
}

TEST(DatabaseTextForms, BinaryAndText) {
  // The length is passed because the first byte is zero, where a C string would end.
  EXPECT_EQ(db::HexText("\x00\xff\x10", 3), "00ff10");
  EXPECT_EQ(db::TrimRightBlanks("ab  "), "ab");
  EXPECT_EQ(db::Utf8Text("Жук"), "Жук");
  // A byte that is not valid UTF-8 becomes U+FFFD, three bytes long.
  EXPECT_EQ(db::Utf8Text("a\xff"), "a\xEF\xBF\xBD");
}

TEST(DatabaseTextForms, CharacterSets) {
  db::TextCodec utf8("UTF8", false), none("NONE", false);
  EXPECT_TRUE(utf8.Identity());
  EXPECT_TRUE(none.Identity());
  db::TextCodec win("WIN1251", false);
  EXPECT_FALSE(win.Identity());
  EXPECT_EQ(win.ToUtf8("\xC6\xF3\xEA"), "Жук");
  EXPECT_EQ(win.FromUtf8("Жук"), "\xC6\xF3\xEA");
  EXPECT_EQ(win.FromUtf8("a中b"), "a?b");  // no such letter in the set
  db::TextCodec latin1("latin1", true);  // MySQL's latin1 is windows-1252
  EXPECT_EQ(latin1.ToUtf8("\x80"), "€");
  EXPECT_THROW(db::TextCodec("NO-SUCH-SET", false), db::DbError);
}

TEST(DatabaseTextForms, ParametersAndSecrets) {
  // Names ignore case, the first of two equal names wins (Port stays 5432), only the first '='
  // splits, and an item without one is skipped.
  const db::Params p({"server=h", "Port=5432", "Password=a=b", "Port=1", "junk"});
  EXPECT_EQ(p.Get("Server"), "h");
  EXPECT_EQ(p.GetInt("PORT", 0), 5432);
  EXPECT_EQ(p.Get("Password"), "a=b");
  EXPECT_FALSE(p.Has("junk"));
  EXPECT_EQ(p.GetInt("Missing", 7), 7);
  // Every occurrence is masked, even inside a longer word: "pwd" becomes "***d".
  EXPECT_EQ(db::HideSecret("user pw pwd failed for pw", "pw"), "user *** ***d failed for ***");
  EXPECT_EQ(db::HideSecret("nothing", ""), "nothing");
}

}  // namespace
