// The one rule for file names made from outside or project text (tag names, device names,
// settings paths, script and database names).
#include <gtest/gtest.h>

#include "platform/file_io.h"

TEST(FileNames, SafeNameAndRelativePath) {
  struct Case {
    std::string text;
    bool name, path;
  } cases[] = {
      {"Sepam 1", true, true},
      {"T.dtx", true, true},
      {"Насос", true, true},
      {"", false, true},  // an empty path adds nothing to its folder
      {".", false, false},
      {"..", false, false},
      {"..x", false, false},
      {"a..b", false, false},
      {"a/b", false, true},
      {"sub//x.ini", false, true},
      {"/abs.ini", false, true},  // appended after the folder and its '/': stays inside
      {"../outside.ini", false, false},
      {"sub/../../outside.ini", false, false},
      {"./x.ini", false, false},
      {"a\\b", false, false},
      {std::string("a\0b", 3), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::IsSafeFileName(c.text), c.name) << c.text;
    EXPECT_EQ(platform::IsSafeRelativePath(c.text), c.path) << c.text;
  }
}
