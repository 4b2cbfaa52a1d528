// Whole-file reads of files whose size the system does not tell (/proc): the kernel's setting
// files give nothing to a read that does not start at their beginning.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/file_io.h"

TEST(FileIo, ReadsFilesOfNoKnownSizeWhole) {
  for (const char* path : {"/proc/sys/fs/inotify/max_user_watches", "/proc/sys/kernel/pid_max", "/proc/self/status"}) {
    std::ifstream in(path);
    if (!in) continue;
    std::ostringstream want;
    want << in.rdbuf();
    std::string got;
    ASSERT_TRUE(platform::ReadWholeFile(path, got)) << path;
    if (std::string(path) == "/proc/self/status") {
      // Its figures move between two reads: only its length class and its first line.
      EXPECT_GT(got.size(), 200u);
      EXPECT_EQ(got.substr(0, got.find('\n')), want.str().substr(0, want.str().find('\n')));
    } else {
      EXPECT_EQ(got, want.str()) << path;
    }
  }
}
