// The rules for file names made from outside or project text (tag names, device names,
// settings paths, script and database names), and the looser one for the script logs' names,
// which only must not lead out of the application directory.
#include <gtest/gtest.h>

#include "platform/file_io.h"

TEST(FileNames, SafeNameAndRelativePath) {
  struct Case {
    std::string text;
    bool name, path, inside;
  } cases[] = {
      {"Sepam 1", true, true, true},
      {"T.dtx", true, true, true},
      {"Насос", true, true, true},
      {"", false, true, true},  // an empty path adds nothing to its folder
      {".", false, false, true},
      {"..", false, false, false},
      {"..x", false, false, true},
      {"a..b", false, false, true},
      {"v1..2", false, false, true},
      {"a/b", false, true, true},
      {"sub//x.ini", false, true, true},
      {"sub/..", false, false, false},
      {"/abs.ini", false, true, false},  // appended after the folder and its '/': stays inside
      {"../outside.ini", false, false, false},
      {"sub/../../outside.ini", false, false, false},
      {"./x.ini", false, false, true},
      {"a\\b", false, false, true},
      {"a\\..", false, false, true},  // one name on this system
      {std::string("a\0b", 3), false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::IsSafeFileName(c.text), c.name) << c.text;
    EXPECT_EQ(platform::IsSafeRelativePath(c.text), c.path) << c.text;
    EXPECT_EQ(platform::StaysInsideFolder(c.text), c.inside) << c.text;
  }
}
