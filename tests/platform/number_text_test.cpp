#include <gtest/gtest.h>

#include <charconv>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <limits>

#include "platform/number_text.h"

using namespace platform;

TEST(FloatToText, Table) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-1, "-1"},
      {12.5, "12.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.333333333333333"},
      {2.0 / 3, "0.666666666666667"},
      {0.0001, "0.0001"},          // lower bound of fixed notation
      {0.00005, "5E-5"},           // below it: exponent form
      {1.5e-6, "1.5E-6"},
      {123456789012345.0, "123456789012345"},
      {999999999999999.0, "999999999999999"},
      {1e15, "1E15"},              // from 1E15 up: exponent form
      {1.5e20, "1.5E20"},
      {-2.5e-7, "-2.5E-7"},
      {9999999999999999.0, "1E16"},  // 15 digits round up the exponent
      {100, "100"},
      {1e-300, "1E-300"},
      {std::numeric_limits<double>::quiet_NaN(), "NAN"},
      {std::numeric_limits<double>::infinity(), "INF"},
      {-std::numeric_limits<double>::infinity(), "-INF"},
  };
  for (const auto& c : cases) EXPECT_EQ(FloatToText(c.v), c.text) << c.v;
}

// The text is printf's "%.15g" with the exponent rewritten; random values across the whole
// range, whole numbers and short decimals (the common field values) must give the same.
TEST(FloatToText, MatchesPrintfRule) {
  auto reference = [](double v, int precision = 15) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*g", precision, v);
    std::string s(buf);
    if (s == "-0") return std::string("0");
    auto e = s.find('e');
    if (e == std::string::npos) return s;
    std::string ex = s.substr(e + 1);
    size_t i = 0;
    bool neg = false;
    if (ex[i] == '+' || ex[i] == '-') neg = ex[i++] == '-';
    while (i + 1 < ex.size() && ex[i] == '0') ++i;
    return s.substr(0, e) + "E" + (neg ? "-" : "") + ex.substr(i);
  };
  std::mt19937_64 gen(12345);
  for (int i = 0; i < 100000; ++i) {
    uint64_t bits = gen();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    ASSERT_EQ(FloatToText(v), reference(v)) << bits;
    const double raw = static_cast<double>(static_cast<int64_t>(gen() % 2000001) - 1000000);
    for (double scale : {1.0, 0.1, 0.01, 0.001, 1e-5, 3.3, 1e14, 1e15, 1e16}) {
      ASSERT_EQ(FloatToText(raw * scale), reference(raw * scale)) << raw << " * " << scale;
    }
    // Short decimals of every length and scale, the neighbours of powers of ten, and
    // subnormal values (which carry fewer digits than 15).
    const int digits = 1 + static_cast<int>(gen() % 16);
    const double shortValue = static_cast<double>(gen() % static_cast<uint64_t>(std::pow(10.0, digits))) *
                              std::pow(10.0, static_cast<int>(gen() % 60) - 30);
    ASSERT_EQ(FloatToText(shortValue), reference(shortValue)) << shortValue;
    const double power = std::pow(10.0, static_cast<int>(gen() % 40) - 20);
    for (double near : {std::nextafter(power, 0.0), std::nextafter(power, 1e300)})
      ASSERT_EQ(FloatToText(near), reference(near)) << near;
    const double subnormal = std::numeric_limits<double>::denorm_min() * static_cast<double>(gen() % (1ull << 52));
    ASSERT_EQ(FloatToText(subnormal), reference(subnormal)) << subnormal;
    // Exact ties at the 15th digit (16-digit whole numbers ending in 5) round half to even.
    const double tie = static_cast<double>((100000000000000 + static_cast<int64_t>(gen() % 800000000000000)) * 10 + 5);
    ASSERT_EQ(FloatToText(tie), reference(tie)) << tie;
    // The same rule with fewer or more significant digits.
    const int precision = 1 + static_cast<int>(gen() % 17);
    ASSERT_EQ(FloatToText(v, precision), reference(v, precision)) << bits << " " << precision;
    ASSERT_EQ(FloatToText(raw * 0.01, precision), reference(raw * 0.01, precision)) << raw << " " << precision;
  }
}

// The number given with the text is exactly what the text reads as (to the bit: the change
// archive stores it), not the value the text was made from: random values, field values
// through multipliers, float registers, whole numbers, values around the notation bounds.
TEST(FloatToText, NumberIsWhatTheTextReadsAs) {
  auto check = [](double v) {
    std::string text;
    double number = -1;
    const bool isNumber = FloatToTextAndNumber(v, text, number);
    EXPECT_EQ(text, FloatToText(v)) << v;
    double read = 0;
    const bool reads = TryTextToFloat(text, read);
    EXPECT_EQ(isNumber, reads) << text;
    if (!reads) read = 0;
    uint64_t a, b;
    std::memcpy(&a, &number, 8);
    std::memcpy(&b, &read, 8);
    EXPECT_EQ(a, b) << text << " from " << v;
    return a == b && isNumber == reads;
  };
  for (double v : {0.0, -0.0, 1.0, -1.0, 12.3, 123 * 0.1, 0.1f * 1.0, 1e-4, std::nextafter(1e-4, 0.0), 1e15,
                   std::nextafter(1e15, 0.0), -999999999999999.0, 1.5e-7, 1e20, 5e-324,
                   std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()})
    check(v);
  std::mt19937_64 gen(777);
  for (int i = 0; i < 100000; ++i) {
    uint64_t bits = gen();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    ASSERT_TRUE(check(v)) << bits;
    const double raw = static_cast<double>(static_cast<int64_t>(gen() % 131072) - 65536);
    for (double mult : {0.1, 0.01, 0.001, 0.3, 1.7, 1e-5, 1e10})
      ASSERT_TRUE(check(raw * mult + 0.5)) << raw << " * " << mult;
    const uint32_t word = static_cast<uint32_t>(gen());
    float f;
    std::memcpy(&f, &word, sizeof f);
    ASSERT_TRUE(check(static_cast<double>(f))) << word;
  }
}

TEST(TextToFloat, Table) {
  struct Case {
    const char* text;
    bool ok;
    double v;
  } cases[] = {
      {"0", true, 0},       {"12.5", true, 12.5},   {"-12.5", true, -12.5}, {"+3", true, 3},
      {"1E3", true, 1000},  {"1e-3", true, 0.001},  {"1.5E+2", true, 150},  {".5", true, 0.5},
      {"5.", true, 5},      {"", false, 0},         {" 1", false, 0},       {"1 ", false, 0},
      {"1,5", false, 0},    {"0x10", false, 0},     {"inf", false, 0},      {"nan", false, 0},
      {"INF", false, 0},    {"1e", false, 0},       {"e3", false, 0},       {".", false, 0},
      {"-", false, 0},      {"1e400", false, 0},    {"1e-400", true, 0},    {"12a", false, 0},
      {"--1", false, 0},    {"1.2.3", false, 0},
  };
  for (const auto& c : cases) {
    double v = -999;
    EXPECT_EQ(TryTextToFloat(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_DOUBLE_EQ(v, c.v) << c.text;
    }
  }
}

TEST(TextToFloat, RoundTripsFifteenDigits) {
  for (double v : {1.0 / 7, 123.456, -98765.4321, 3.14159265358979, 6.02214076e23, 1.602e-19}) {
    double back = 0;
    ASSERT_TRUE(TryTextToFloat(FloatToText(v), back));
    EXPECT_NEAR(back, v, std::fabs(v) * 1e-14);
  }
}

// Plain decimal texts (the common value texts) read to the correctly rounded double, as the
// general conversion gives: every length of digits, of decimals and both signs.
TEST(TextToFloat, PlainDecimalsReadExactly) {
  std::mt19937_64 gen(777);
  for (int i = 0; i < 200000; ++i) {
    const int digits = 1 + static_cast<int>(gen() % 20);
    std::string text = gen() % 3 == 0 ? "-" : (gen() % 5 == 0 ? "+" : "");
    std::string body;
    for (int k = 0; k < digits; ++k) body += static_cast<char>('0' + gen() % 10);
    if (i % 7 == 0) body = std::to_string((1ull << 53) - 2 + gen() % 5);  // around 2^53
    const size_t point = gen() % (body.size() + 2);
    if (point <= body.size()) body.insert(point, ".");
    if (body == ".") body = "0.";
    text += body;
    double got = 0, want = 0;
    ASSERT_TRUE(TryTextToFloat(text, got)) << text;
    const char* b = text.c_str() + (text[0] == '-' || text[0] == '+' ? 1 : 0);
    ASSERT_EQ(std::from_chars(b, text.c_str() + text.size(), want).ec, std::errc()) << text;
    if (text[0] == '-') want = -want;
    ASSERT_EQ(got, want) << text;
    ASSERT_EQ(std::signbit(got), std::signbit(want)) << text;
  }
}

TEST(TextToInt, Table) {
  struct Case {
    const char* text;
    bool ok;
    int32_t v;
  } cases[] = {
      {"0", true, 0},           {"12", true, 12},          {"-12", true, -12},
      {"+7", true, 7},          {"$10", true, 16},         {"0x10", true, 16},
      {"0X1f", true, 31},       {"-$10", true, -16},       {"2147483647", true, 2147483647},
      {"-2147483648", true, INT32_MIN}, {"2147483648", false, 0}, {"12;", false, 0},
      {"", false, 0},           {"$", false, 0},           {"0x", false, 0},
      {"1.0", false, 0},        {" 1", false, 0},          {"True", false, 0},
  };
  for (const auto& c : cases) {
    int32_t v = -999;
    EXPECT_EQ(TryTextToInt(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.v) << c.text;
    }
  }
}
