/*
 * Checks that ForLog keeps a text on one log line: control characters become visible escapes and
 * an invalid byte becomes U+FFFD.
 */
#include <gtest/gtest.h>

#include "platform/log_text.h"

TEST(LogText, ControlCharactersEscapedAndLongTextsCut) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Насос 1", "Насос 1"},
      {"a\r\nСервис остановлен", "a\\r\\nСервис остановлен"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0x\x1b[31m\x7f", 11), "nul\\x00x\\x1B[31m\\x7F"},
      {"next\xC2\x85line\xE2\x80\xA8sep", "next\\x85line\\u2028sep"},
      {"bad\xFF", "bad\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::ForLog(c.in), c.out) << c.in;
  EXPECT_EQ(platform::ForLog(std::string(300, 'x')), std::string(200, 'x') + "…(обрезано)");
  EXPECT_EQ(platform::ForLog(std::string(200, 'x')), std::string(200, 'x'));
  // The limit counts characters, not bytes: each Ж takes two bytes, and a limit of 2 keeps two.
  EXPECT_EQ(platform::ForLog("ЖЖЖЖ", 2), "ЖЖ…(обрезано)");
}
