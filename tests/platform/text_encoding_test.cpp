#include <gtest/gtest.h>

#include "platform/text_encoding.h"

TEST(TextEncoding, SanitizeReplacesInvalidSequences) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xD0\x9F\xD1\x83\xD1\x81\xD0\xBA", "\xD0\x9F\xD1\x83\xD1\x81\xD0\xBA"},  // valid Cyrillic
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // cut short
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::SanitizeUtf8(c.in), c.out);
    EXPECT_TRUE(platform::IsValidUtf8(platform::SanitizeUtf8(c.in)));
  }
}

TEST(TextEncoding, Latin1) { EXPECT_EQ(platform::Latin1ToUtf8("a\x10\xC4"), "a\x10\xC3\x84"); }
