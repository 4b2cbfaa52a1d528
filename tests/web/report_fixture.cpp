/*
 * Makes the day files that report tests read and runs the classic HTTP server on a free loopback
 * port. Journal and archive entries go through the program's own writers while the clock is pinned
 * to the wanted moment, and the real clock returns after each entry. Entries name a tag by its
 * index, so the tag has to be added first.
 */
#include "tests/web/report_fixture.h"

#include <sys/stat.h>
#include <unistd.h>


#include "core/arrays_vars.h"
#include "core/engine.h"
#include "core/history.h"
#include "platform/date_time.h"
#include "web/classic_server.h"

namespace webtest {

void UseAppFolder(const std::string& dir) {
  Application_path = dir;
  Application_exename = dir + "/varevazad";
  OpenF_GPR = dir + "/main.gpr";
}

void PinClock(int y, int m, int d, int hh, int mm, int ss) {
  const platform::TDateTime t = platform::EncodeDateTime(y, m, d, hh, mm, ss, 0);
  platform::SetNowForTests([t] { return t; });
}

void JournalAt(int y, int m, int d, int hh, int mm, int ss, int i, const std::string& value, const std::string& text) {
  PinClock(y, m, d, hh, mm, ss);
  Add_Record_To_Reg(Tx[i].perem, i, value, text, false);
  platform::SetNowForTests(nullptr);
}

void ArchiveAt(int y, int m, int d, int hh, int mm, int ss) {
  PinClock(y, m, d, hh, mm, ss);
  Archiv_Izmer_by_timer();
  platform::SetNowForTests(nullptr);
}

int AddArchivedTag(const std::string& name, const std::string& rus, const std::string& text) {
  // Tags are counted from 1, so the raised count is also the index of the new tag.
  const int i = ++kolTXT;
  Tx[i].perem = name;
  Tx[i].Rus_name = rus;
  Tx[i].Text = text;
  Tx[i].Arch_Interval = true;
  return i;
}

std::string DayFolder(int y, int m, int d) {
  const platform::TDateTime t = platform::EncodeDateTime(y, m, d, 0, 0, 0, 0);
  const std::string folder = Day_folder(t);
  Prepare_day_folder(t, folder + "none");
  return folder;
}

void DayFilesTest::TearDown() { platform::SetNowForTests(nullptr); }

void ClassicServerTest::SetUp() {
  Upload_logins().SetParams({});  // nothing counted by an earlier test of this process
  UseAppFolder(dir.path());
  ::mkdir(Web().c_str(), 0755);
  server.BindAddress = "127.0.0.1";
  // Port 0 lets the system choose a free port, so Start can read the real one only after
  // activation.
  server.DefaultPort = 0;
  server.Limits.Workers = 8;
  server.Limits.MaxBodyBytes = kClassicMaxBodyBytes;
  server.AllMethodsToHandler = true;
  server.OnCommandGet = HTTPServer_CommandGet_classic;
  server.OnCreatePostStream = HTTPServer_CreatePostStream_classic;
}

void ClassicServerTest::TearDown() {
  // The server stops first, so no request is being handled while the clock changes back.
  server.SetActive(false);
  platform::SetNowForTests(nullptr);
}

void ClassicServerTest::Start() {
  server.SetActive(true);
  port = server.BoundPort();
  ASSERT_GT(port, 0);
}

}  // namespace webtest
