// Our OPC UA client as the daemon runs it, for the client benchmark (bench/opcua_client.sh):
// n tags of source kind 124 on one connection to <url> (ns=1;i=1..n), the client library
// loaded from <library dir>, the daemon's binding, client thread and source update.
//   1. connect time: the library's connect of n monitored items (create_new_client_dll alone);
//   2. the client thread of the daemon; prints "subscribed" once every tag holds a value;
//   3. waits for the first change after that, then counts for <seconds> the changes that reach
//      the tag table (the change pipeline's push, each new value of a tag once).
// Last line: {"tags", "connectMs", "changesPerSecond", "cpuUsPerChange"} (the process's CPU
// time while counting, per change counted).
// Usage: bench_opcua_client_host <library dir> <url> <tags> <seconds>
//        bench_opcua_client_host --project <application dir> <url> <tags>
//          writes a project of that many kind-124 tags on one connection to <url> (no url: the
//          same tags without a connection), for the daemon's resident memory.
#include <atomic>
#include <chrono>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/arrays_vars.h"
#include "core/hand_offs.h"
#include "core/project_records.h"
#include "opcua/client_threads.h"
#include "opcua/opcua_service.h"
#include "tests/support/project_writer.h"

namespace {

std::vector<double> g_last;
std::atomic<long> g_changes{0};

int32_t CountChange(int32_t, int32_t nomer, int32_t, double d, uint32_t, int64_t, int64_t) {
  if (nomer < 1 || static_cast<size_t>(nomer) >= g_last.size()) return 0;
  if (g_last[static_cast<size_t>(nomer)] != d) {
    g_last[static_cast<size_t>(nomer)] = d;
    g_changes.fetch_add(1, std::memory_order_relaxed);
  }
  return 0;
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU time of the whole process (every thread) so far.
double CpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int WriteProject(const std::string& dir, const std::string& url, int n) {
  testproj::ProjectSpec p;
  if (!url.empty()) p.AddUaClient("Bench", url);
  for (int i = 1; i <= n; ++i) {
    testproj::TagSpec& t = p.AddTag("T" + std::to_string(i), "", 124);
    t.AppName = "Bench";
    t.TopicName = "n=" + std::to_string(i);
    t.Path = "1";
  }
  testproj::WriteProject(p, dir + "/main.gprutf8");
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--project") return WriteProject(argv[2], argv[3], std::atoi(argv[4]));
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s <library dir> <url> <tags> <seconds>\n", argv[0]);
    return 2;
  }
  const std::string libDir = std::filesystem::absolute(argv[1]).string();
  const std::string url = argv[2];
  const int n = std::atoi(argv[3]);
  const double secs = std::atof(argv[4]);
  char tmpl[] = "/tmp/bench_opcua_client_XXXXXX";
  const std::string app = ::mkdtemp(tmpl) ? tmpl : "/tmp";
  std::filesystem::create_symlink(libDir + "/libopcuacli4.so", app + "/libopcuacli4.so");
  Application_path = app;
  Application_exename = app + "/varevazad";

  // 1. The library's connect of n monitored items.
  if (!Load_UA_client_Lib(app + "/")) {
    std::fprintf(stderr, "cannot load %s/libopcuacli4.so\n", libDir.c_str());
    return 1;
  }
  create_din_arrays_cli(1);
  create_din_array_tag(0, n);
  for (int k = 0; k < n; ++k) add_tag_to_cli_my(0, k, 1, 1, k + 1, "");
  const auto c0 = std::chrono::steady_clock::now();
  const int32_t r = connect_and_create_new_client(0, 250, "", "", url, false, 1, 0);
  const double connectMs = Seconds(std::chrono::steady_clock::now() - c0) * 1000;
  Delete_server_dll(0);
  Unload_UA_client_Lib();
  if (r != 0) {
    std::fprintf(stderr, "connect failed: %d\n", r);
    return 1;
  }

  // 2. The daemon's client thread over the tag table.
  for (int i = 1; i <= n; ++i) {
    Tx[i].perem = "T" + std::to_string(i);
    Tx[i].slot = 124;
    Tx[i].AppName = "Bench";
    Tx[i].TopicName = "n=" + std::to_string(i);
    Tx[i].Path = "1";
  }
  kolTXT = n;
  OPCUA_clienst_drivers.assign(4, TOPCUA_clienst_drivers{});
  OPCUA_clienst_drivers[1].Name = "Bench";
  OPCUA_clienst_drivers[1].ConnectionString1 = url;
  Kol_UA_Clients = 1;
  g_last.assign(static_cast<size_t>(n) + 1, std::nan(""));
  OPC_UA_use = true;
  Ua_server_push.set_value = &CountChange;
  Prepare_OPC_UA_Tags();
  auto allValued = [&] {
    for (int i = 1; i <= n; ++i)
      if (Tx[i].Text == "??") return false;
    return true;
  };
  while (!allValued()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::printf("subscribed\n");
  std::fflush(stdout);

  // 3. Changes into the tag table while the server pushes.
  const long before = g_changes.load();
  while (g_changes.load() == before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const long start = g_changes.load();
  const auto t0 = std::chrono::steady_clock::now();
  const double cpu0 = CpuSeconds();
  std::this_thread::sleep_for(std::chrono::duration<double>(secs));
  const long counted = g_changes.load() - start;
  const double changesPerSecond = counted / Seconds(std::chrono::steady_clock::now() - t0);
  const double cpuUsPerChange = counted ? (CpuSeconds() - cpu0) * 1e6 / static_cast<double>(counted) : 0;
  Stop_UA_clients("");
  std::error_code ec;
  std::filesystem::remove_all(app, ec);
  std::printf("{\"tags\": %d, \"connectMs\": %.1f, \"changesPerSecond\": %.0f, \"cpuUsPerChange\": %.2f}\n", n,
              connectMs, changesPerSecond, cpuUsPerChange);
  return 0;
}
