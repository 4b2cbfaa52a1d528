// The real daemon running the project's Lua scripts (Debian's Lua 5.3 linked into the
// application directory): the library's start errors, every launch mode, tags' scripts fired
// by a pymodbus slave and by operator commands, scripts setting each other's tags from two
// threads at once, script-backed feeds over HTTP (deep ones included), the stop with scripts
// that never end on their own, and feed scripts a web user can call to hurt the daemon: ones
// that allocate without end, loop or sleep in a loop, whose clients give up after a second.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/tcp_client.h"
#include "tests/polling/modbus_cfg_writer.h"
#include "tests/polling/peers.h"
#include "tests/support/daemon_fixture.h"
#include "tests/support/project_writer.h"
#include "tests/support/test_util.h"
#include "tests/web/http_client.h"

using namespace std::chrono_literals;

namespace {


const char kAuth[] = "op";
const char kPass[] = "pw";

// A sanitizer's allocator keeps freed blocks in quarantine: the daemon's memory figures say
// something only in a plain build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kPlainAllocator = false;
#else
constexpr bool kPlainAllocator = true;
#endif

constexpr long kLimitKb = 256 * 1024;  // an interpreter's memory limit

// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM"), 0 when absent.
long StatusKb(int pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  return 0;
}

// User and system CPU time of the process, in clock ticks.
long long CpuTicks(int pid) {
  const std::vector<std::string> f = testutil::ProcStatFields(pid);
  return f.size() > 12 ? std::atoll(f[11].c_str()) + std::atoll(f[12].c_str()) : -1;
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Grows a table of objects without end.
const platform::StringList kHog = {"local t = {} local i = 0", "while true do i = i + 1 t[i] = {i, tostring(i)} end"};
// Reaches its limit, catches the memory error, frees a little to go on, says so, then loops.
// Many small objects: a sanitizer build copies every byte of large ones slowly.
platform::StringList Holder(const std::string& tag) {
  return {"local t = {}",
          "pcall(function() local i = 0 while true do i = i + 1 t[i] = {i} end end)",
          "for k = #t - 10000, #t do t[k] = nil end collectgarbage()",
          "SetNewValue('" + tag + "', 1)",
          "while true do end"};
}

webtest::HttpReply Get(int port, const std::string& target) {
  return webtest::Exchange(port, webtest::Request("GET", target, webtest::BasicAuth(kAuth, kPass)));
}

int PostStatus(int port, const std::string& body) {
  return webtest::Exchange(port, webtest::Request("POST", "/control.php",
                                                  webtest::BasicAuth(kAuth, kPass) +
                                                      "Content-Type: application/x-www-form-urlencoded\r\n",
                                                  body))
      .status;
}

struct ScriptsDaemon : testutil::DaemonTest {
  testutil::TempDir scratch;
  int web = 0;

  // A project with the mimic server and one operator who may send commands.
  testproj::ProjectSpec Project() {
    web = testutil::FreeTcpPort();
    testproj::ProjectSpec p;
    p.UseWebServer_svg = true;
    p.Port_WebServ_svg = web;
    p.AddUser(kAuth, kPass, true);
    return p;
  }
  testproj::TagSpec& Archived(testproj::ProjectSpec& p, const std::string& name, const std::string& script = "") {
    testproj::TagSpec& t = p.AddTag(name, "0");
    t.Arch_Izmen = true;
    t.Script = script;
    return t;
  }
  // Modbus.cfg: device PLC1 on the slave's port, holding register 1 as register tag R1.
  void WriteDevice(int port) {
    const polltest::CfgDevice d = polltest::TcpDevice("PLC1", port, {polltest::Group(1, 1, 4, {polltest::Tag("R1", 1)})});
    testutil::WriteFile(app + "/Modbus.cfg", polltest::ModbusCfgText({d}));
  }
  std::optional<double> Last(const std::string& tag) { return testutil::LastArchived(app, tag); }
  void Start(const testproj::ProjectSpec& p) {
    testutil::WriteFile(app + "/main.gprutf8", testproj::ProjectText(p));
    LinkLua();
    ASSERT_GT(StartDaemon(), 0);
    ASSERT_TRUE(WaitForFullStart());
  }
  // A web user's GET by curl from `from`, giving up after `seconds`.
  testutil::CurlResult CurlGet(const std::string& target, int seconds, const char* from = "127.0.0.1") {
    return testutil::Curl(scratch.path(), {"--max-time", std::to_string(seconds), "--interface", from, "-u",
                                           std::string(kAuth) + ":" + kPass,
                                           "http://127.0.0.1:" + std::to_string(web) + target});
  }
  // The daemon's share of one core over `window`.
  double CpuShare(std::chrono::milliseconds window) {
    const long long t0 = CpuTicks(pid);
    const auto s0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(window);
    const long long t1 = CpuTicks(pid);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - s0).count();
    return static_cast<double>(t1 - t0) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / secs;
  }
  // SIGTERM: the daemon ends with status 0 within 10 s (3 s is the aim; a loaded sanitizer
  // machine gets more) and says so.
  void TimedStop() {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(StopDaemon(), 0);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("stopped %.2f s after SIGTERM\n", took);
    EXPECT_LT(took, 10.0);
    EXPECT_NE(ServiceLog().find("Сервис остановлен"), std::string::npos);
  }
  bool AtLeast(const std::string& tag, double v) {
    return testutil::WaitFor([&] {
      auto x = Last(tag);
      return x && *x >= v;
    }, 30s, 50ms);
  }
};

// Without the library, or with another Lua in its place, the start ends with an error that
// names the library's path.
struct ScriptsLibrary : ScriptsDaemon {
  void ExpectStartError(const std::string& target, const std::string& says) {
    testproj::ProjectSpec p = Project();
    p.AddLuaScript("Empty", {}, 0);
    testutil::WriteFile(app + "/main.gprutf8", testproj::ProjectText(p));
    if (!target.empty()) LinkLua(target);
    ASSERT_GT(StartDaemon(), 0);
    ExpectExitStatus(1);
    bool found = false;
    std::string all;
    for (const auto& t : log.Texts()) {
      all += t + "\n";
      found |= t.rfind("Error: ", 0) == 0 && t.find(app + "/liblua53.so") != std::string::npos &&
               t.find(says) != std::string::npos;
    }
    EXPECT_TRUE(found) << says << "\n" << all;
    EXPECT_EQ(ServiceLog().find("Полный запуск "), std::string::npos);
  }
};

TEST_F(ScriptsLibrary, MissingLibraryEndsTheStart) { ExpectStartError("", "No such file"); }

// LuaJIT (Lua 5.1) comes with wrk, which the benchmarks install.
TEST_F(ScriptsLibrary, AnotherLuaEndsTheStart) {
  ExpectStartError(testutil::LibraryFile("libluajit-5.1.so.2"), "5.3 (версия 501)");
}

TEST_F(ScriptsDaemon, LaunchModesTagScriptsAndFeeds) {
  polltest::PyModbusSlave slave;
  ASSERT_TRUE(slave.Start("tcp", "1"));
  ASSERT_TRUE(slave.Set(1, "hr", 0, {7}));

  testproj::ProjectSpec p = Project();
  Archived(p, "Started");
  Archived(p, "Seconds");
  Archived(p, "Loops");
  Archived(p, "Double");
  Archived(p, "CmdEcho");
  Archived(p, "Cmd", "OnCmd");
  testproj::TagSpec& level = p.AddModbusTag("Level", "PLC1", "R1");
  level.Arch_Izmen = true;
  level.Script = "OnLevel";
  p.AddLuaScript("Once", {"SetNewValue('Started', GetFloatValue('Started') + 1)"}, 2);
  p.AddLuaScript("Count", {"SetNewValue('Seconds', GetFloatValue('Seconds') + 1)"}, 0);
  p.AddLuaScript("Loop", {"while true do", "  SetNewValue('Loops', GetFloatValue('Loops') + 1)", "  sleeplua(50)",
                          "end"},
                 5);
  p.AddLuaScript("OnLevel", {"SetNewValue('Double', tonumber(ParamStrLua(0)) * 2)"}, 1);
  p.AddLuaScript("OnCmd", {"SetNewValue('CmdEcho', tonumber(ParamStrLua(0)) + 1)"}, 1);
  p.AddLuaScript("Feed", {"local q = ParamStrLua(0)", "print('first')",
                          "print(q .. '|' .. GetParamVal(q, 'b', 'none') .. '|' .. GetStrValue('Double'))"},
                 4)
      .Name_json = "user.json";
  // Deep on the C stack: nested protected calls and gsub callbacks up to Lua's own limit, and a
  // deep recursion on Lua's stack.
  p.AddLuaScript("Deep", {"local function f(n) local ok = pcall(f, n + 1) return n end",
                          "local function g(s) return (s:gsub('.', function(c) return g(c) end)) end",
                          "f(1) pcall(g, 'x')",
                          "local function r(n) if n == 0 then return 0 end return 1 + r(n - 1) end",
                          "print(r(150000))"},
                 4)
      .Name_json = "deep.json";
  p.AddLuaScript("Bad", {"print('x') EncodeTimeLua(30, 0, 0, 0)"}, 4).Name_json = "bad.json";
  testutil::WriteFile(app + "/main.gprutf8", testproj::ProjectText(p));
  WriteDevice(slave.Port());
  LinkLua();

  ASSERT_GT(StartDaemon(), 0);
  ASSERT_TRUE(WaitForFullStart());
  // Mode 2 once, mode 0 every second, mode 5 in its loop.
  EXPECT_TRUE(AtLeast("Started", 1));
  EXPECT_TRUE(AtLeast("Seconds", 3));
  EXPECT_TRUE(AtLeast("Loops", 5));
  // The tag's script on the polling thread, for every new value of the slave.
  EXPECT_TRUE(ArchivedIs("Double", 14));
  ASSERT_TRUE(slave.Set(1, "hr", 0, {21}));
  EXPECT_TRUE(ArchivedIs("Double", 42));
  // The tag's script on the HTTP thread, after an operator's command.
  EXPECT_EQ(PostStatus(web, "Cmd&41"), 200);
  EXPECT_TRUE(ArchivedIs("CmdEcho", 42));
  // Feeds: the last print, the raw query; a deep script; an error of a system function.
  webtest::HttpReply r = Get(web, "/user.json?a=1&b=2");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body, "\xEF\xBB\xBF" "a=1&b=2|2|42\n");
  r = Get(web, "/deep.json");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "\xEF\xBB\xBF" "150000\n");
  r = Get(web, "/bad.json");
  EXPECT_EQ(r.body, "\xEF\xBB\xBF" "Invalid argument to time encode\nerr in script\n");
  EXPECT_EQ(Get(web, "/nofeed.json").status, 404);

  EXPECT_EQ(*Last("Started"), 1);
  EXPECT_EQ(StopDaemon(), 0);
  EXPECT_NE(ServiceLog().find("Сервис остановлен"), std::string::npos);
}

// Tag A changes on the polling thread and B on HTTP threads at the same moments; A's script sets
// B and B's sets A. Every thread finishes: polling and commands go on working afterwards.
TEST_F(ScriptsDaemon, ScriptsSettingEachOthersTagsFromTwoThreads) {
  polltest::PyModbusSlave slave;
  ASSERT_TRUE(slave.Start("tcp", "1"));
  ASSERT_TRUE(slave.Set(1, "hr", 0, {1}));
  testproj::ProjectSpec p = Project();
  testproj::TagSpec& a = p.AddModbusTag("A", "PLC1", "R1");
  a.Arch_Izmen = true;
  a.Script = "SetB";
  Archived(p, "B", "SetA");
  Archived(p, "Cmd", "Echo");
  Archived(p, "CmdEcho");
  // Each mirrors its tag into the other's.
  p.AddLuaScript("SetB", {"SetNewValue('B', tonumber(ParamStrLua(0)))"}, 1);
  p.AddLuaScript("SetA", {"SetNewValue('A', tonumber(ParamStrLua(0)))"}, 1);
  p.AddLuaScript("Echo", {"SetNewValue('CmdEcho', tonumber(ParamStrLua(0)) + 1)"}, 1);
  testutil::WriteFile(app + "/main.gprutf8", testproj::ProjectText(p));
  WriteDevice(slave.Port());
  LinkLua();

  ASSERT_GT(StartDaemon(), 0);
  ASSERT_TRUE(WaitForFullStart());
  std::atomic<bool> stop{false};
  std::atomic<int> posted{0};
  std::vector<std::thread> operators;
  for (int t = 0; t < 3; ++t)
    operators.emplace_back([&, t] {
      for (int n = 0; !stop; ++n)
        if (PostStatus(web, "B&" + std::to_string(t * 100000 + n)) == 200) ++posted;
    });
  for (int v = 2; v < 40; ++v) {
    ASSERT_TRUE(slave.Set(1, "hr", 0, {v}));
    std::this_thread::sleep_for(30ms);
  }
  stop = true;
  for (auto& o : operators) o.join();
  EXPECT_GT(posted.load(), 0);
  // Both roads still work.
  ASSERT_TRUE(slave.Set(1, "hr", 0, {5000}));
  EXPECT_TRUE(ArchivedIs("A", 5000));
  EXPECT_TRUE(ArchivedIs("B", 5000));
  EXPECT_EQ(PostStatus(web, "Cmd&76"), 200);
  EXPECT_TRUE(ArchivedIs("CmdEcho", 77));
  EXPECT_EQ(StopDaemon(), 0);
}

// SIGTERM while a mode-5 script loops forever and a feed script spins inside an HTTP request:
// the daemon stops (the scripts are interrupted) and says so.
TEST_F(ScriptsDaemon, StopsWithScriptsThatNeverEnd) {
  testproj::ProjectSpec p = Project();
  Archived(p, "Looping");
  Archived(p, "Spinning");
  p.AddLuaScript("Forever", {"SetNewValue('Looping', 1)", "while true do end"}, 5);
  p.AddLuaScript("Spin", {"SetNewValue('Spinning', 1)", "while true do pcall(function() while true do end end) end"},
                 4)
      .Name_json = "spin.json";
  testutil::WriteFile(app + "/main.gprutf8", testproj::ProjectText(p));
  LinkLua();

  ASSERT_GT(StartDaemon(), 0);
  ASSERT_TRUE(WaitForFullStart());
  std::thread request([&] { Get(web, "/spin.json"); });
  ASSERT_TRUE(ArchivedIs("Looping", 1));
  ASSERT_TRUE(ArchivedIs("Spinning", 1));
  TimedStop();
  request.join();
}

// A web user's feeds that allocate without end, loop, or sleep in a loop: those waited for end
// at their memory limit with the empty line of a failed script and one log line; those
// whose clients give up after a second end with their clients: the daemon's CPU goes back to
// idle, a sleeping script's worker is free again for its address, and the daemon's memory
// stays within the limit plus 200 MB throughout. Then SIGTERM ends it.
TEST_F(ScriptsDaemon, FeedScriptsEndWithTheirClientOrAtTheirLimit) {
  testproj::ProjectSpec p = Project();
  p.AddTag("Level", "1");
  p.AddLuaScript("Hog", kHog, 4).Name_json = "hog.json";
  p.AddLuaScript("Spin", {"while true do end"}, 4).Name_json = "spin.json";
  p.AddLuaScript("Nap", {"while true do sleeplua(1000) end"}, 4).Name_json = "nap.json";
  Start(p);
  const int daemon = pid;

  std::atomic<long> peak{StatusKb(pid, "VmRSS")};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), StatusKb(pid, "VmRSS"));
      std::this_thread::sleep_for(20ms);
    }
  });

  // Waited for, one after another from three addresses: the limit ends each, and what one
  // held is free before the next (on whichever worker it runs).
  for (const char* from : {"127.0.0.1", "127.0.0.4", "127.0.0.5"}) {
    testutil::CurlResult r = CurlGet("/hog.json", 120, from);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "\xEF\xBB\xBF\n");
    std::printf("daemon RSS after a script at its limit: %ld kB\n", StatusKb(pid, "VmRSS"));
  }
  // One line a minute for the script.
  EXPECT_EQ(Count(ServiceLog(), "Скрипт Hog: превышен предел памяти интерпретатора Lua (268435456 байт)"), 1)
      << ServiceLog();

  // Given up after a second: an allocating and a looping script from one address, and more
  // sleeping ones from another than its share of the workers.
  const int share = std::clamp(8 * static_cast<int>(std::thread::hardware_concurrency()), 16, 64) / 4;
  std::vector<std::thread> clients;
  std::atomic<int> timedOut{0};
  auto leaveAfterASecond = [&](const std::string& target, const char* from) {
    clients.emplace_back([&, target, from] {
      if (CurlGet(target, 1, from).exitCode == 28) ++timedOut;  // curl's "operation timed out"
    });
  };
  leaveAfterASecond("/hog.json", "127.0.0.2");
  leaveAfterASecond("/spin.json", "127.0.0.2");
  for (int i = 0; i < share + 2; ++i) leaveAfterASecond("/nap.json", "127.0.0.3");
  for (auto& c : clients) c.join();
  EXPECT_EQ(timedOut.load(), share + 4);

  // Back to idle: less than a fifth of a core over two seconds, soon after the clients left.
  double cpu = 1;
  const bool idle = testutil::WaitFor([&] { return (cpu = CpuShare(2s)) < 0.2; }, 10s, 0ms);
  std::printf("daemon CPU after the clients left: %.0f %% of a core\n", cpu * 100);
  EXPECT_TRUE(idle);
  // The sleeping scripts' address is served again: their workers are free.
  EXPECT_EQ(CurlGet("/all.json", 20, "127.0.0.3").status, 200);
  EXPECT_EQ(CurlGet("/all.json", 20).status, 200);

  sampling = false;
  sampler.join();
  const long hwm = StatusKb(pid, "VmHWM");
  std::printf("daemon RSS kB: peak sampled %ld, high-water mark %ld (limit %ld + 200 MB)\n", peak.load(), hwm,
              kLimitKb);
  if (kPlainAllocator) {
    EXPECT_LT(peak.load(), kLimitKb + 200 * 1024);
    EXPECT_LT(hwm, kLimitKb + 200 * 1024);
  }

  EXPECT_EQ(pid, daemon);
  TimedStop();
}

// SIGTERM while a feed script and a script thread each hold their whole memory limit and loop,
// and a feed script spins, all with their clients waiting: the daemon ends, and each script at
// its limit is logged.
TEST_F(ScriptsDaemon, StopsWhileScriptsHoldTheirLimit) {
  testproj::ProjectSpec p = Project();
  Archived(p, "HeldFeed");
  Archived(p, "HeldThread");
  p.AddLuaScript("HoldFeed", Holder("HeldFeed"), 4).Name_json = "hold.json";
  p.AddLuaScript("HoldThread", Holder("HeldThread"), 5);
  p.AddLuaScript("Spin", {"while true do pcall(function() while true do end end) end"}, 4).Name_json = "spin.json";
  Start(p);

  std::vector<std::thread> clients;
  for (const char* target : {"/hold.json", "/spin.json"}) clients.emplace_back([this, target] { CurlGet(target, 120); });
  EXPECT_TRUE(ArchivedIs("HeldFeed", 1, 90s));
  EXPECT_TRUE(ArchivedIs("HeldThread", 1, 90s));
  std::printf("daemon RSS while two scripts hold their limit: %ld kB\n", StatusKb(pid, "VmRSS"));

  TimedStop();
  for (auto& c : clients) c.join();
  const std::string log = ServiceLog();
  EXPECT_EQ(Count(log, "Скрипт HoldFeed: превышен предел памяти"), 1) << log;
  EXPECT_EQ(Count(log, "Скрипт HoldThread: превышен предел памяти"), 1) << log;
}

}  // namespace
