// Day files written by the core's own journal and archive writers at chosen moments, and a
// classic server on a kernel-chosen loopback port.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_util.h"
#include "tests/web/http_client.h"
#include "web/http_server.h"

namespace webtest {

// Points the history tree (and Application_exename, Application_path) at `dir`.
void UseAppFolder(const std::string& dir);

// A journal line written by the core at y-m-d hh:mm:ss for tag `i` with `text` (a value "1"
// or "0" and an empty text give the switching words).
void JournalAt(int y, int m, int d, int hh, int mm, int ss, int i, const std::string& value, const std::string& text);
// One interval-archive row (the header too when the day's file is new) at y-m-d hh:mm:ss,
// with the archived tags' current values.
void ArchiveAt(int y, int m, int d, int hh, int mm, int ss);
// An archived tag: display name `rus`, current value `text`.
int AddArchivedTag(const std::string& name, const std::string& rus, const std::string& text);
// The day folder of y-m-d, created; for files the writers cannot produce.
std::string DayFolder(int y, int m, int d);
// Pins the clock to y-m-d hh:mm:ss for the rest of the test.
void PinClock(int y, int m, int d, int hh = 12, int mm = 0, int ss = 0);

using testutil::Curl;
using testutil::CurlResult;
using testutil::FromCp1251;

// A test on the day files of its own application folder; the real clock comes back at the end.
class DayFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { UseAppFolder(dir.path()); }
  void TearDown() override;
  testutil::TempDir dir;
};

class ClassicServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  void Start();
  std::string Url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(port) + target;
  }
  std::string App() const { return dir.path(); }
  std::string Web() const { return dir.path() + "/web"; }
  HttpReply Get(const std::string& target, const std::string& extra = "") {
    return Exchange(port, Request("GET", target, extra));
  }

  testutil::TempDir dir;
  testutil::TempDir scratch;  // curl's output files
  THttpServer server;
  int port = 0;
};

}  // namespace webtest
