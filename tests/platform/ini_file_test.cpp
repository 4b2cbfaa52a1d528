/*
 * Checks the INI reader and writer: which line answers a lookup, how numbers and switches are
 * read, which encodings load, and what a save leaves in the file. A lookup that finds no usable
 * value gives the caller's default instead of failing, while a file that exists but cannot be read
 * makes the load throw.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/ini_file.h"
#include "tests/support/test_util.h"

using platform::IniFile;

TEST(IniFile, ReadRules) {
  IniFile ini;
  ini.LoadFromText(
      "key=before any section\n"
      "  [ Main ]  \n"
      "; comment=1\n"
      "  Alpha =  one  \n"
      "alpha=second\n"
      "Num=0x10\n"
      "Dollar=$1F\n"
      "Neg=-5\n"
      "Word=True\n"
      "Minus1=-1\n"
      "Zero=0\n"
      "NoEquals\n"
      "Empty=\n"
      "[Other]\n"
      "Alpha=other\n");
  struct Case {
    const char* section;
    const char* key;
    const char* expect;
  } strings[] = {
      {"main", "ALPHA", "one"},  // case-insensitive names, first occurrence counts, blanks stripped
      {"Other", "alpha", "other"},
      {"Main", "key", "dflt"},    // lines before the first section are ignored
      {"Main", "comment", "dflt"},
      {"Main", "Empty", ""},
      {"Missing", "Alpha", "dflt"},
  };
  for (const auto& c : strings) EXPECT_EQ(ini.ReadString(c.section, c.key, "dflt"), c.expect) << c.key;
  // Both 0x and $ mark hexadecimal: $1F is 16 + 15 = 31.
  EXPECT_EQ(ini.ReadInteger("Main", "Num", 0), 16);
  EXPECT_EQ(ini.ReadInteger("Main", "Dollar", 0), 31);
  EXPECT_EQ(ini.ReadInteger("Main", "Neg", 0), -5);
  EXPECT_EQ(ini.ReadInteger("Main", "Word", 7), 7);
  // Switches are read as numbers, so -1 is true and 0 is false; each default here is the opposite,
  // so falling back to it would fail the check.
  EXPECT_TRUE(ini.ReadBool("Main", "Minus1", false));
  EXPECT_FALSE(ini.ReadBool("Main", "Zero", true));
  EXPECT_FALSE(ini.ReadBool("Main", "Word", false));  // a word gives the default
  EXPECT_TRUE(ini.ReadBool("Main", "Word", true));
}

TEST(IniFile, ByteOrderMarks) {
  testutil::TempDir d;
  // UTF-8 BOM
  testutil::WriteFile(d.file("a.ini"), "\xEF\xBB\xBF[S]\nK=1\n");
  // UTF-16 LE BOM
  std::string u16 = "\xFF\xFE";
  // An ASCII character in UTF-16 LE is its own byte followed by a zero byte. The CR before each LF
  // must not end up in the value.
  for (char c : std::string("[S]\r\nK=2\r\n")) {
    u16 += c;
    u16 += '\0';
  }
  testutil::WriteFile(d.file("b.ini"), u16);
  IniFile a, b;
  a.LoadFromFile(d.file("a.ini"));
  b.LoadFromFile(d.file("b.ini"));
  EXPECT_EQ(a.ReadInteger("S", "K", 0), 1);
  EXPECT_EQ(b.ReadInteger("S", "K", 0), 2);
}

TEST(IniFile, MissingAndUnreadableFiles) {
  testutil::TempDir d;
  IniFile ini;
  // A missing file counts as an empty one, so the next read gives its default, 42.
  EXPECT_NO_THROW(ini.LoadFromFile(d.file("none.ini")));
  EXPECT_EQ(ini.ReadInteger("S", "K", 42), 42);
  // A directory in place of the file cannot be read: the error reaches the caller.
  ::mkdir(d.file("dir.ini").c_str(), 0755);
  EXPECT_THROW(ini.LoadFromFile(d.file("dir.ini")), std::runtime_error);
}

TEST(IniFile, WriteKeepsOtherLinesAndReadsBack) {
  testutil::TempDir d;
  IniFile ini;
  ini.LoadFromText("; top comment\n[A]\nx=1\n[B]\ny=2\n");
  ini.WriteString("a", "X", "10");   // existing key, other case
  ini.WriteString("A", "z", "3");    // new key in an existing section
  ini.WriteString("C", "w", "4");    // new section
  ini.SaveToFile(d.file("out.ini"));
  // Names keep the spelling they had in the text (x, not X), z joins the end of its section before
  // [B], and [C] goes last.
  EXPECT_EQ(testutil::ReadFile(d.file("out.ini")), "; top comment\n[A]\nx=10\nz=3\n[B]\ny=2\n[C]\nw=4\n");
  IniFile back;
  back.LoadFromFile(d.file("out.ini"));
  EXPECT_EQ(back.ReadString("A", "x", ""), "10");
  EXPECT_EQ(back.ReadString("B", "y", ""), "2");
  EXPECT_EQ(back.ReadString("C", "W", ""), "4");
}
