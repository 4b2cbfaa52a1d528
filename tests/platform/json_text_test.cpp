#include <gtest/gtest.h>

#include "platform/json_text.h"

TEST(JsonText, EscapesInBothControlForms) {
  using platform::JsonControls;
  struct Case {
    std::string in, shortForms, unicode;
  } cases[] = {
      {"plain Насос", "plain Насос", "plain Насос"},
      {"a\"b\\c", "a\\\"b\\\\c", "a\\\"b\\\\c"},
      {"\b\f\n\r\t", "\\b\\f\\n\\r\\t", "\\u0008\\u000c\\u000a\\u000d\\u0009"},
      {std::string("\0\x01\x1f", 3), "\\u0000\\u0001\\u001f", "\\u0000\\u0001\\u001f"},
      {"\x7f/", "\x7f/", "\x7f/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::JsonEscape(c.in), c.shortForms) << c.in;
    EXPECT_EQ(platform::JsonEscape(c.in, JsonControls::kUnicode), c.unicode) << c.in;
    // Starts non-empty to show that appending keeps the earlier text.
    std::string out = "x";
    platform::AppendJsonEscaped(out, c.in);
    EXPECT_EQ(out, "x" + c.shortForms);
  }
}
