/*
 * Tests UTF-8 repair, stepwise decoding, and conversion to and from single-byte code pages.
 * Invalid input raises no error here: repair turns it into U+FFFD, and encoding to a code page
 * turns that, like any character the page lacks, into '?'.
 */
#include <gtest/gtest.h>

#include "platform/text_encoding.h"

TEST(TextEncoding, SanitizeReplacesInvalidSequences) {
  // Each rejected byte gets its own U+FFFD (EF BF BD), so the three surrogate bytes give three and
  // the cut sequence of two bytes gives two.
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
    // Decoding code point by code point follows the same rule.
    std::string again;
    // NextUtf8 moves i past what it decoded, so the loop has no step of its own.
    for (size_t i = 0; i < c.in.size();) platform::AppendUtf8(again, platform::NextUtf8(c.in, i));
    EXPECT_EQ(again, c.out);
  }
  const std::string s = "A\xC3\x84\xE2\x82\xAC\xF0\x9F\x98\x80";
  size_t i = 0;
  for (char32_t cp : {U'A', U'\u00C4', U'\u20AC', U'\U0001F600'}) EXPECT_EQ(platform::NextUtf8(s, i), cp);
  // The four characters take 1, 2, 3 and 4 bytes, so i must end at 10.
  EXPECT_EQ(i, s.size());
}

TEST(TextEncoding, Latin1) { EXPECT_EQ(platform::Latin1ToUtf8("a\x10\xC4"), "a\x10\xC3\x84"); }

TEST(TextEncoding, SingleByteCodePages) {
  using platform::SingleByteCodePage;
  // Every windows-1251 byte decodes and encodes back to itself.
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  for (SingleByteCodePage cp : {SingleByteCodePage::kWindows1251, SingleByteCodePage::kLatin1})
    EXPECT_EQ(platform::EncodeSingleByte(platform::DecodeSingleByte(all, cp), cp), all);
  struct Case {
    const char* utf8;
    const char* cp1251;
    const char* latin1;
  } cases[] = {
      {"Щёлк №5 €", "\xD9\xB8\xEB\xEA \xB9" "5 \x88", "?" "??? ?5 ?"},
      {"é", "?", "\xE9"},
      {"\xF0\x9F\x98\x80", "??", "??"},  // beyond U+FFFF: one '?' per UTF-16 unit
      {"a\xFF" "b", "a?b", "a?b"},        // an invalid sequence is U+FFFD
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::EncodeSingleByte(c.utf8, SingleByteCodePage::kWindows1251), c.cp1251) << c.utf8;
    EXPECT_EQ(platform::EncodeSingleByte(c.utf8, SingleByteCodePage::kLatin1), c.latin1) << c.utf8;
  }
  EXPECT_EQ(platform::DecodeSingleByte("\xC0\xFF\xA8", SingleByteCodePage::kWindows1251), "АяЁ");
  const auto cp1251 = SingleByteCodePage::kWindows1251;
  EXPECT_EQ(platform::DecodeSingleByte("\xC0\xFF\xA8\xB8\xB9 1", cp1251), "АяЁё№ 1");
  EXPECT_EQ(platform::EncodeSingleByte("АяЁё№ 1", cp1251), "\xC0\xFF\xA8\xB8\xB9 1");
  // Windows-1251 has no Ä, holds the euro sign at 0x88, and the stray FF counts as U+FFFD: a, ?,
  // 0x88, ?.
  EXPECT_EQ(platform::EncodeSingleByte("a\xC3\x84\xE2\x82\xAC\xFF", cp1251), "a?\x88?");
  // One byte per round, so that a failure names the byte.
  for (int b = 0; b < 256; ++b) {
    const std::string one(1, static_cast<char>(b));
    EXPECT_EQ(platform::EncodeSingleByte(platform::DecodeSingleByte(one, cp1251), cp1251), one) << b;
  }
}
