/*
 * Table tests for cutting text into lines and for packing a string list into one comma text and
 * unpacking it again. A table row pairs an input with the exact list expected, and a failure
 * prints that input. Writing is tested only by reading back, so the written form itself is left
 * open.
 */
#include <gtest/gtest.h>

#include "platform/string_list.h"

using platform::StringList;

// A break ends a line rather than opening the next one: "a\n" is one line, "a\r\n\r\n" is two, the
// second empty.
TEST(SplitLines, Table) {
  struct Case {
    std::string text;
    StringList lines;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\nb", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\rb", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r\n\r\n", {"a", ""}},
      {"\n", {""}},
      {"a\n\rb", {"a", "", "b"}},  // LF then CR: two breaks
  };
  for (const auto& c : cases) EXPECT_EQ(platform::SplitLines(c.text), c.lines) << c.text;
}

TEST(CommaText, ReadTable) {
  struct Case {
    std::string line;
    StringList items;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {"a", {"a"}},
      {"a,b", {"a", "b"}},
      {"a b", {"a", "b"}},           // outside quotes a blank ends an item
      {"  a , b", {"a", "b"}},
      {"a,,b", {"a", "", "b"}},
      {"a,", {"a", ""}},             // trailing comma adds an empty item
      {"a, ", {"a"}},                // ...only when it is the last character
      {"\"a b\",c", {"a b", "c"}},
      {"\"say \"\"hi\"\"\"", {"say \"hi\""}},
      {"\"unterminated", {"unterminated"}},
      {"\"\"", {""}},
      {"<svg width=\"10\">", {"<svg", "width=\"10\">"}},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::CommaTextToList(c.line), c.items) << c.line;
}

// The empty list and a list of one empty string must stay distinct, though plain joining would
// turn both into an empty text.
TEST(CommaText, WriteReadsBack) {
  StringList lists[] = {
      {},
      {""},
      {"a"},
      {"a", "", "b"},
      {"with blank", "with,comma", "\"quoted\"", "tab\there", ""},
      {"<svg width=\"10\" height=\"20\">", "  <rect id=\"r1\"/>", "</svg>"},
  };
  for (const auto& l : lists) EXPECT_EQ(platform::CommaTextToList(platform::ListToCommaText(l)), l);
}

TEST(StringList, LineViewsMatchSplitLines) {
  for (const char* text : {"", "a", "a\n", "a\r\nb\rc\n\nd", "\n", "\r\r\n"}) {
    const auto views = platform::SplitLineViews(text);
    EXPECT_EQ(platform::StringList(views.begin(), views.end()), platform::SplitLines(text)) << text;
  }
  // The loop shows only that both functions agree; this pins the actual lines.
  EXPECT_EQ(platform::SplitLines("a\r\nb\rc\n\nd"), (platform::StringList{"a", "b", "c", "", "d"}));
}
