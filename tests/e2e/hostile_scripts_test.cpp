// The real daemon with feed scripts a web user can call to hurt it: one that grows a table
// without end, one that loops, one that sleeps in a loop, called by clients that give up after
// a second. Each script ends with its client (the CPU goes back to idle, the workers are free
// again) or at its memory limit (the daemon's memory stays bounded); SIGTERM ends the daemon
// while scripts loop or hold their limit.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/daemon_fixture.h"
#include "tests/support/project_writer.h"
#include "tests/support/test_util.h"

using namespace std::chrono_literals;

namespace {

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
platform::StringList Holder(const std::string& tag) {
  return {"local t = {}",
          "pcall(function() local i = 0 while true do i = i + 1 t[i] = string.rep('x', 1000) .. i end end)",
          "for k = #t - 1000, #t do t[k] = nil end collectgarbage()",
          "SetNewValue('" + tag + "', 1)",
          "while true do end"};
}

struct HostileScripts : testutil::DaemonTest {
  testutil::TempDir scratch;
  int web = 0;

  testproj::ProjectSpec Project() {
    web = testutil::FreeTcpPort();
    testproj::ProjectSpec p;
    p.UseWebServer_svg = true;
    p.Port_WebServ_svg = web;
    p.AddUser("op", "pw");
    p.AddTag("Level", "1");
    return p;
  }
  void Start(const testproj::ProjectSpec& p) {
    testproj::WriteProject(p, app + "/main.gprutf8");
    LinkLua();
    ASSERT_GT(StartDaemon(), 0);
    ASSERT_TRUE(WaitForFullStart());
  }
  // A web user's GET from `from`, giving up after `seconds`.
  testutil::CurlResult Get(const std::string& target, int seconds, const char* from = "127.0.0.1") {
    return testutil::Curl(scratch.path(), {"--max-time", std::to_string(seconds), "--interface", from, "-u", "op:pw",
                                           "http://127.0.0.1:" + std::to_string(web) + target});
  }
  // The daemon's share of one core over a window of `window`.
  double CpuShare(std::chrono::milliseconds window) {
    const long long t0 = CpuTicks(pid);
    const auto s0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(window);
    const long long t1 = CpuTicks(pid);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - s0).count();
    return static_cast<double>(t1 - t0) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / secs;
  }
  // SIGTERM; the daemon must end with status 0. Gives the seconds it took.
  double TimedStop() {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(StopDaemon(), 0);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
};

}  // namespace

// A web user's feeds that allocate without end, loop, or sleep in a loop: those waited for end
// at their memory limit with the empty line of a failed script and one log line; those
// whose clients give up after a second end with their clients: the daemon's CPU goes back to
// idle, a sleeping script's worker is free again for its address, and the daemon's memory
// stays within the limit plus 200 MB throughout. Then SIGTERM ends it.
TEST_F(HostileScripts, FeedScriptsEndWithTheirClientOrAtTheirLimit) {
  testproj::ProjectSpec p = Project();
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
    testutil::CurlResult r = Get("/hog.json", 120, from);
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
      if (Get(target, 1, from).exitCode == 28) ++timedOut;  // curl's "operation timed out"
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
  EXPECT_EQ(Get("/all.json", 20, "127.0.0.3").status, 200);
  EXPECT_EQ(Get("/all.json", 20).status, 200);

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
  const double took = TimedStop();
  std::printf("stopped %.2f s after SIGTERM\n", took);
  EXPECT_LT(took, 10.0);  // 3 s is the aim; a loaded sanitizer machine gets more
  EXPECT_NE(ServiceLog().find("Сервис остановлен"), std::string::npos);
}

// SIGTERM while a feed script and a script thread each hold their whole memory limit and loop,
// and a feed script spins, all with their clients waiting: the daemon ends, and each script at
// its limit is logged.
TEST_F(HostileScripts, StopsWhileScriptsHoldTheirLimit) {
  testproj::ProjectSpec p = Project();
  p.AddTag("HeldFeed", "0").Arch_Izmen = true;
  p.AddTag("HeldThread", "0").Arch_Izmen = true;
  p.AddLuaScript("HoldFeed", Holder("HeldFeed"), 4).Name_json = "hold.json";
  p.AddLuaScript("HoldThread", Holder("HeldThread"), 5);
  p.AddLuaScript("Spin", {"while true do pcall(function() while true do end end) end"}, 4).Name_json = "spin.json";
  Start(p);

  std::vector<std::thread> clients;
  for (const char* target : {"/hold.json", "/spin.json"}) clients.emplace_back([this, target] { Get(target, 120); });
  EXPECT_TRUE(ArchivedIs("HeldFeed", 1, 60s));
  EXPECT_TRUE(ArchivedIs("HeldThread", 1, 60s));
  std::printf("daemon RSS while two scripts hold their limit: %ld kB\n", StatusKb(pid, "VmRSS"));

  const double took = TimedStop();
  std::printf("stopped %.2f s after SIGTERM\n", took);
  EXPECT_LT(took, 10.0);  // 3 s is the aim; a loaded sanitizer machine gets more
  for (auto& c : clients) c.join();
  const std::string log = ServiceLog();
  EXPECT_NE(log.find("Сервис остановлен"), std::string::npos);
  EXPECT_EQ(Count(log, "Скрипт HoldFeed: превышен предел памяти"), 1) << log;
  EXPECT_EQ(Count(log, "Скрипт HoldThread: превышен предел памяти"), 1) << log;
}
