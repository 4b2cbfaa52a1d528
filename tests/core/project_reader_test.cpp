// The project file's line rules: numbers, texts, lists, line ends and the end of the file.
#include <gtest/gtest.h>

#include <optional>

#include "core/project_loader_reader.h"

namespace {

// An empty value means Int() must throw; the test returns right after that, so next_text is not
// looked at in such a case. The name becomes the last part of the gtest test name, so it must be
// unique and hold only letters, digits and underscores.
struct IntCase {
  const char* name;
  std::string file;
  std::optional<int32_t> value;  // nullopt: "Invalid numeric input"
  std::string next_text;         // the text line read after the integer line
};

class ReaderInt : public ::testing::TestWithParam<IntCase> {};

// Reading a text after the integer shows how much Int() took: the rest of its line goes with it,
// so "12 comment" followed by "next" gives 12 and then "next", not " comment".
TEST_P(ReaderInt, ReadsIntegerLine) {
  const IntCase& c = GetParam();
  gpr::Reader r(c.file);
  if (!c.value) {
    try {
      r.Int();
      // FAIL() records the failure and returns without throwing, so the catch below does not
      // swallow it when Int() accepts the bad line.
      FAIL() << "no error";
    } catch (const gpr::ReadError& e) {
      EXPECT_STREQ(e.what(), "Invalid numeric input");
    }
    return;
  }
  EXPECT_EQ(r.Int(), *c.value);
  EXPECT_EQ(r.Text(), c.next_text);
}

// The hex forms both give 1 * 16 + 15 = 31. The pair 2147483647 and 2147483648 stands on either
// side of the int32_t limit: one more is an error, not a wrapped value. A file with no number left
// gives 0 instead of an error. In the byte order mark case the literal is split because 3 is a hex
// digit and would otherwise be taken into the \xBF escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReaderInt,
    ::testing::Values(IntCase{"plain", "12\nnext\n", 12, "next"},
                      IntCase{"comment_after_blank", "12 comment\nnext\n", 12, "next"},
                      IntCase{"tab_and_crlf", "\t12\t\r\nnext\r\n", 12, "next"},
                      IntCase{"blank_lines_before", "\n\n  \n12\nnext\n", 12, "next"},
                      IntCase{"plus_sign", "+7\nnext", 7, "next"},
                      IntCase{"negative", "-3\nnext", -3, "next"},
                      IntCase{"hex_dollar", "$1F\nnext", 31, "next"},
                      IntCase{"hex_0x", "0x1F\nnext", 31, "next"},
                      IntCase{"int32_max", "2147483647\n", 2147483647, ""},
                      IntCase{"end_of_file", "", 0, ""},
                      IntCase{"only_blanks", " \n \n", 0, ""},
                      IntCase{"semicolon_glued", "12;\n", std::nullopt, ""},
                      IntCase{"real_for_integer", "1.5\n", std::nullopt, ""},
                      IntCase{"word", "abc\n", std::nullopt, ""},
                      IntCase{"too_big", "2147483648\n", std::nullopt, ""},
                      IntCase{"byte_order_mark", "\xEF\xBB\xBF" "3\n", std::nullopt, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty v means Real() must throw. A blank ends the number, so "7 rest" gives 7, while "1.5x"
// has no blank and is refused. The decimal sign is a point only, "nan" is no number here, and an
// empty file gives 0 as it does for integers.
TEST(Reader, Reals) {
  struct C {
    std::string file;
    std::optional<double> v;
  } cases[] = {{"1.5\n", 1.5}, {"-2e3\n", -2000}, {"7 rest\n", 7}, {"1E-2\n", 0.01},
               {"", 0},         {"1,5\n", {}},   {"1.5x\n", {}}, {"nan\n", {}}};
  for (auto& c : cases) {
    gpr::Reader r(c.file);
    if (c.v) {
      EXPECT_DOUBLE_EQ(r.Real(), *c.v) << c.file;
    } else {
      EXPECT_THROW(r.Real(), gpr::ReadError) << c.file;
    }
  }
}

// A flag compares with 1 and does not test for nonzero, so 2 and -1 both read as false.
TEST(Reader, FlagIsTrueOnlyForOne) {
  gpr::Reader r("1\n0\n2\n-1\n");
  EXPECT_TRUE(r.Flag());
  EXPECT_FALSE(r.Flag());
  EXPECT_FALSE(r.Flag());
  EXPECT_FALSE(r.Flag());
}

// IntItem() takes one number at a time and goes on to the following line when the current one has
// none left: 1 and 2 come from the first line, 3 from the second. EndLine() then leaves the number
// line, so the texts start at "first". A file with too few numbers on a line therefore uses up
// lines that would otherwise be read as texts.
TEST(Reader, ShortNumberLineTakesTheNextLinesAndShiftsTexts) {
  gpr::Reader r("1 2\n3\nfirst\nsecond\n");
  EXPECT_EQ(r.IntItem(), 1);
  EXPECT_EQ(r.IntItem(), 2);
  EXPECT_EQ(r.IntItem(), 3);
  r.EndLine();
  EXPECT_EQ(r.Text(), "first");
  EXPECT_EQ(r.Text(), "second");
}

// Text() keeps blanks at both ends and returns an empty line as an empty text, unlike the number
// reads, which skip blank lines. The byte \xff is not valid UTF-8 and becomes U+FFFD (EF BF BD),
// while the valid pair C3 A9 passes unchanged. Reads after the last line give "".
TEST(Reader, Texts) {
  struct C {
    std::string file;
    std::vector<std::string> lines;  // three text reads
  } cases[] = {
      {"abc\ndef\n", {"abc", "def", ""}},
      {"abc\r\n\r\n  x y \r\n", {"abc", "", "  x y "}},
      {"a\rb\nlast", {"ab", "last", ""}},  // a lone CR is part of no value; no final LF
      {"\xff" "x\n\xC3\xA9\n", {"\xEF\xBF\xBDx", "\xC3\xA9", ""}},
      {"", {"", "", ""}},
  };
  for (auto& c : cases) {
    gpr::Reader r(c.file);
    for (auto& want : c.lines) EXPECT_EQ(r.Text(), want) << testing::PrintToString(c.file);
  }
}

// Blanks separate items as commas do, quotes keep a blank inside an item, and a doubled quote
// within quotes stands for one. A trailing comma adds an empty last item, so "a,,b," has four, yet
// an empty line has none. The "after" read shows that a list takes exactly one line, even an empty
// one.
TEST(Reader, Lists) {
  struct C {
    std::string line;
    platform::StringList want;
  } cases[] = {
      {"a,b,c", {"a", "b", "c"}},
      {"", {}},
      {"  \"<svg a=\"\"1\"\">\",x", {"<svg a=\"1\">", "x"}},
      {"a,,b,", {"a", "", "b", ""}},
      {"one two", {"one", "two"}},
      {"\"\xff\"", {"\xEF\xBF\xBD"}},
  };
  for (auto& c : cases) {
    const std::string file = c.line + "\nafter\n";
    gpr::Reader r(file);
    EXPECT_EQ(r.List(), c.want) << c.line;
    EXPECT_EQ(r.Text(), "after");
  }
}

// The expected list is computed, not written out: the line is cleaned first and then split by
// CommaTextToList. The reader must give the same result for unclosed quotes, text after a closing
// quote, control characters and invalid bytes too, so a change to one splitter needs the same
// change in the other.
TEST(Reader, ListSplitterAgreesWithTheCommaTextRules) {
  const std::string lines[] = {"",
                               "a",
                               " \t a , b ,c",
                               "a,,b,",
                               "a, ",
                               "\"q\"\"x\",y",
                               "\"open",
                               "\"a\"b,c",
                               "a\x01b,c",
                               std::string("x\0y,z", 6),
                               ",",
                               ",,",
                               "\"\"",
                               "\"\",\"\"",
                               "a\tb",
                               "\"a b\"  ,  \"c\"",
                               "\"a\"\"",
                               "\xff,\xfe"};
  for (const std::string& l : lines) {
    const std::string file = l + "\n";
    gpr::Reader r(file);
    EXPECT_EQ(r.List(), platform::CommaTextToList(gpr::CleanText(l))) << testing::PrintToString(l);
  }
}

TEST(Reader, ErrorCarriesItsLine) {
  gpr::Reader r("1\n\n\nname\n");
  EXPECT_EQ(r.Int(), 1);
  try {
    r.Int();
    FAIL();
  } catch (const gpr::ReadError& e) {
    EXPECT_EQ(e.line(), 4);
  }
  gpr::Reader r2("1 2\n3 x4\n");
  r2.IntItem();
  r2.IntItem();
  EXPECT_EQ(r2.IntItem(), 3);
  try {
    r2.IntItem();
    FAIL();
  } catch (const gpr::ReadError& e) {
    EXPECT_EQ(e.line(), 2);
  }
}

// Standing at the end is not yet a read past it: AtEnd() is true after "last", but ReadPastEnd()
// turns true only when a further read finds nothing. That read gives 0 instead of throwing, and
// PastEndLine() gives 2, the number of the last line, which has no line end of its own.
TEST(Reader, ReadPastEndIsRecordedOnce) {
  gpr::Reader r("7\nlast");
  EXPECT_EQ(r.Int(), 7);
  EXPECT_EQ(r.Text(), "last");
  EXPECT_FALSE(r.ReadPastEnd());
  EXPECT_TRUE(r.AtEnd());
  EXPECT_EQ(r.Int(), 0);
  EXPECT_TRUE(r.ReadPastEnd());
  EXPECT_EQ(r.PastEndLine(), 2);
  EXPECT_EQ(r.Text(), "");
  EXPECT_TRUE(r.List().empty());
}

}  // namespace
