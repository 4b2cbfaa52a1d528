/*
 * Puts the engine's global state into a known shape before a test and turns its outgoing calls
 * into lines of text. SetUp empties the shared record, resets the engine's arrays, points its
 * paths into the temporary directory, pins formats and clock, then installs the fakes; TearDown
 * takes back the clock hook, the OPC UA push and the script body. In between, a test adds tags,
 * moves the clock with SetTime and reads Rec() or the service log.
 */
#include "tests/support/engine_fixture.h"

#include <cstdio>
#include <mutex>

namespace enginetest {

Recorded& Rec() {
  static Recorded r;
  return r;
}

void (*Script_body)(int) = nullptr;

namespace {

// The time hook reads Clock() under this lock and SetTime writes it under the same one, so the
// clock may be moved while another thread asks for the time.
std::mutex g_clockMutex;

// %.17g keeps a double exact: kind 1, tag 3, iv 0, dv 0.1, status 0 gives "val 1 3 0
// 0.10000000000000001 0". The last two arguments are not recorded.
int32_t Fake_val(int32_t kind, int32_t i, int32_t iv, double dv, uint32_t status, int64_t, int64_t) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "val %d %d %d %.17g %u", kind, i, iv, dv, status);
  Rec().Add(buf);
  return 0;
}
int32_t Fake_quality(int32_t i, uint32_t status, int64_t, int64_t) {
  Rec().Add("quality " + std::to_string(i) + " " + std::to_string(status));
  return 0;
}
void Fake_script(int i) {
  Rec().Add("script " + std::to_string(i));
  // Add has released the record's mutex by now, so the body may cause further recorded calls; they
  // are listed after this one.
  if (Script_body) Script_body(i);
}
int Fake_mb(int i, const std::string& v) {
  Rec().Add("mb " + std::to_string(i) + " " + v);
  return 0;
}
int32_t Fake_ua(int32_t i, const std::string& v) {
  Rec().Add("ua " + std::to_string(i) + " " + v);
  return 0;
}

}  // namespace

void EngineTest::SetUp() {
  {
    std::lock_guard<std::mutex> g(Rec().m);
    Rec().calls.clear();
    Rec().locksHeld.clear();
  }
  ResetArraysVars();
  Application_path = dir.path();
  Application_exename = dir.path() + "/varevazad";
  Library_so_path = dir.path();
  OpenF_GPR = dir.path() + "/main.gpr";
  platform::FormatSettings fs;
  fs.ShortDateFormat = "dd/mm/yyyy";
  fs.DateSeparator = '.';
  fs.LongTimeFormat = "hh:nn:ss";
  fs.TimeSeparator = ':';
  platform::SetDefaultFormatSettings(fs);
  // Clock() is a static that outlives a test, so it is set back to noon here before the hook
  // starts serving it.
  SetTime(2000, 1, 1, 12, 0, 0, 0);
  platform::SetNowForTests([] {
    std::lock_guard<std::mutex> g(g_clockMutex);
    return Clock();
  });
  OPC_UA_use = true;
  Ua_server_push = {&Fake_val, &Fake_quality};
  Engine_sinks = {&Fake_script, &Fake_mb, &Fake_ua};
  Can_Arch_To_DB_SQL = false;
}

void EngineTest::TearDown() {
  platform::SetNowForTests(nullptr);
  OPC_UA_use = false;
  Ua_server_push = {};
  Script_body = nullptr;
}

int32_t EngineTest::AddTag(const std::string& name, uint8_t kind) {
  // The new index is the raised count itself: with kolTXT at 4 the tag becomes number 5.
  const int32_t i = ++kolTXT;
  Tx[i].perem = name;
  Tx[i].slot = kind;
  Rebuild_tag_index();
  return i;
}

int32_t EngineTest::Range(const std::string& name, double hihi, double hi, double lo, double lolo) {
  const int32_t i = AddTag(name, 1);
  Tx[i].HiHiLevel = hihi;
  Tx[i].HiLevel = hi;
  Tx[i].LoLevel = lo;
  Tx[i].LoLoLevel = lolo;
  return i;
}

int32_t EngineTest::Discrete(const std::string& name, int32_t importance) {
  const int32_t i = AddTag(name, 1);
  Tx[i].importance = importance;
  return i;
}

void EngineTest::SetTime(int y, int mo, int d, int h, int mi, int s, int ms) {
  std::lock_guard<std::mutex> g(g_clockMutex);
  Clock() = platform::EncodeDateTime(y, mo, d, h, mi, s, ms);
}

std::string EngineTest::ServiceLog() const {
  return testutil::ReadFile(dir.file("log_service.txt"));
}

}  // namespace enginetest
