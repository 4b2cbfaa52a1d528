/*
 * Writes log lines through the real logging functions and checks the resulting file or the lines a
 * capture kept. The log goes into the directory of Application_exename, so a test sets that global
 * before it logs. The date format and the test clock are process-wide as well. Two tests point at
 * a directory that does not exist, to show that logging and capturing go on without a file.
 */
#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include "core/arrays_vars.h"
#include "core/service_log.h"
#include "platform/date_time.h"
#include "platform/string_list.h"
#include "tests/support/test_util.h"

namespace {
// The slashes in the date pattern stand for DateSeparator, so the output has points: 17.12.2026.
// In the time pattern nn is the minutes, as mm is the month.
platform::FormatSettings Russian() {
  platform::FormatSettings fs;
  fs.ShortDateFormat = "dd/mm/yyyy";
  fs.DateSeparator = '.';
  fs.LongTimeFormat = "hh:nn:ss";
  fs.TimeSeparator = ':';
  return fs;
}
}  // namespace

// The milliseconds are cut and not rounded: 23:59:59.999 is written as 23:59:59 of the same day.
// An empty text still gets its stamp and the blank after it, and a line feed is written as the two
// characters \n.
TEST(ServiceLog, LineFormatAndAppend) {
  testutil::TempDir dir;
  Application_exename = dir.path() + "/varevazad";
  platform::SetDefaultFormatSettings(Russian());
  platform::SetNowForTests([] { return platform::EncodeDateTime(2026, 12, 17, 23, 59, 59, 999); });
  LogToFile2("Полный запуск ", "log_service.txt");
  LogToFile2("", "log_service.txt");
  LogToFile2("two\nlines", "log_service.txt");  // a text can never start a line of its own
  platform::SetNowForTests(nullptr);
  EXPECT_EQ(testutil::ReadFile(dir.file("log_service.txt")),
            "17.12.2026 23:59:59 Полный запуск \n"
            "17.12.2026 23:59:59 \n"
            "17.12.2026 23:59:59 two\\nlines\n");
}

// The count of 8 * 200 = 1600 lines shows that none was lost, and the pattern shows that none was
// mixed with another. The pattern allows one digit for the thread, so kThreads must not go above
// 10.
TEST(ServiceLog, ConcurrentWritersNeverInterleave) {
  testutil::TempDir dir;
  Application_exename = dir.path() + "/varevazad";
  platform::SetDefaultFormatSettings(Russian());
  const int kThreads = 8, kLines = 200;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) LogService("thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  for (auto& t : ts) t.join();
  auto lines = platform::SplitLines(testutil::ReadFile(dir.file("log_service.txt")));
  ASSERT_EQ(lines.size(), size_t(kThreads * kLines));
  std::regex re(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d thread \d line \d+)");
  for (auto& l : lines) EXPECT_TRUE(std::regex_match(l, re)) << l;
}

// A log that cannot be written must not disturb its caller, so the line is dropped without an
// exception.
TEST(ServiceLog, UnwritableDirectoryIsIgnored) {
  Application_exename = "/nonexistent/dir/varevazad";
  EXPECT_NO_THROW(LogService("lost"));
}

// A capture keeps its own thread's service-log lines as the file gets them, also where the
// file cannot be written; the innermost of nested captures keeps them, other logs and other
// threads are not kept.
TEST(ServiceLog, CaptureKeepsThisThreadsServiceLines) {
  Application_exename = "/nonexistent/dir/varevazad";
  TServiceLogCapture outer;
  LogService("first\nline");
  {
    // While inner lives it takes this thread's lines in place of outer; when the block ends, outer
    // takes them again. That is why outer has "last" but not "inner".
    TServiceLogCapture inner;
    LogService("inner");
    LogToFile2("a database line", "log_DBhistory.txt");
    std::thread([] { LogService("another thread"); }).join();
    EXPECT_EQ(inner.Lines(), std::vector<std::string>{"inner"});
  }
  LogService("last");
  EXPECT_EQ(outer.Lines(), (std::vector<std::string>{"first\\nline", "last"}));
}
