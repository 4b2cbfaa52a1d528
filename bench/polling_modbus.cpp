// Polling benchmark. The slaves run in a child process pinned to one core and the polling
// side in this process pinned to another (--cores P,S, default 2,3), so that each side has
// its core and the CPU figures are the polling side's alone.
// (The hold of scrit_sect_modbus during the hand-over is bench_polling_hold's.)
//  (c) 90 TCP endpoints x 125 registers: groups/s against what the waits allow and the CPU of
//      the polling side, with steady registers (an idle plant) and with every register
//      changing on every request.
//  (a) overhead of the exchange: the period between two requests of one group, as the
//      slave's kernel time-stamps them, minus the waits the polling thread must make, beside
//      the back-to-back round trip of libmodbus as master to the same slave in the same run
//      (the two take turns in spells of a few seconds). The ratio of the two is printed last.
// Usage: bench_polling_modbus [--seconds N] [--only a|c] [--cores P,S]
//        (N: each run of c, default 30)
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "bench/polling_bench.h"
#include "core/arrays_vars.h"
#include "polling/device_table.h"
#include "polling/polling_service.h"

namespace {

using benchutil::Clock;
using benchutil::Cores;
using benchutil::Percentile;
using pollbench::AddBenchDevice;
using pollbench::ChildSlaves;
using pollbench::MandatedWaitsMs;
using pollbench::Us;

std::string g_dir;

double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long RssKb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// (c) 90 endpoints for `seconds`; `changing`: every register changes on every request.
void RunC(int seconds, bool changing, const Cores& cores) {
  constexpr int kEndpoints = 90;
  ChildSlaves slaves;
  if (!slaves.Start(kEndpoints, changing, false, cores.peer)) {
    std::printf("(c) slaves did not start\n");
    return;
  }
  pollbench::ResetAll(g_dir);
  for (int i = 1; i <= kEndpoints; ++i) AddBenchDevice(i, slaves.Port(i - 1));
  Create_link_tx();
  Start_RM4471();
  // The first seconds (connects, first values, one change per tag) are not measured.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const long r0 = slaves.Requests();
  const double cpu0 = CpuSeconds();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu = CpuSeconds() - cpu0;
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  const long groups = slaves.Requests() - r0;
  const long rss = RssKb();
  Stop_RM4471();
  slaves.Stop();
  const double allowed = kEndpoints * 1000.0 / MandatedWaitsMs();
  std::printf("(c) %d endpoints x 125 registers, %s, %.0f s: %.1f groups/s (the waits allow %.1f: %.1f%%)\n",
              kEndpoints, changing ? "every register changing" : "steady registers", elapsed, groups / elapsed,
              allowed, 100.0 * groups / elapsed / allowed);
  std::printf("    tag updates %.0f /s; CPU of the polling side %.1f%% of one core; RSS %ld MB\n",
              groups * 125.0 / elapsed, 100.0 * cpu / elapsed, rss / 1024);
}

// libmodbus as master: `n` back-to-back reads of the 125 registers after a warm-up of `warm`.
std::vector<double> RoundTrips(int port, int warm, int n) {
  std::vector<double> rtt;
  modbus_t* m = modbus_new_tcp("127.0.0.1", port);
  modbus_set_slave(m, 1);
  if (modbus_connect(m) == 0) {
    uint16_t regs[125];
    for (int i = 0; i < warm + n; ++i) {
      const auto t0 = Clock::now();
      modbus_read_registers(m, 0, 125, regs);
      if (i >= warm) rtt.push_back(Us(Clock::now() - t0));
    }
    modbus_close(m);
  }
  modbus_free(m);
  return rtt;
}

// (a) Gives the ratio overhead p50 / round trip p50. The round trips and the polling take
// turns in short spells, so that both meet the same load of the machine.
double RunA(bool bind, const Cores& cores) {
  constexpr int kSpells = 6, kWarm = 20, kTrips = 250, kSkip = 2;
  ChildSlaves slave;
  if (!slave.Start(1, true, true, cores.peer)) {
    std::printf("(a) slave did not start\n");
    return 0;
  }
  pollbench::ResetAll(g_dir);
  AddBenchDevice(1, slave.Port(0), bind);
  Create_link_tx();
  std::vector<double> rtt, periods, overhead;
  const double waits = MandatedWaitsMs();
  size_t seen = 0;
  for (int spell = 0; spell < kSpells; ++spell) {
    const std::vector<double> trips = RoundTrips(slave.Port(0), kWarm, kTrips);
    rtt.insert(rtt.end(), trips.begin(), trips.end());
    seen += kWarm + kTrips;
    Start_RM4471();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    Stop_RM4471();
    const std::vector<int64_t> stamps = slave.Times(0);
    // The first polls of a spell (connect, first values) are skipped.
    for (size_t i = seen + kSkip + 1; i < stamps.size(); ++i) {
      const double ms = (stamps[i] - stamps[i - 1]) / 1e6;
      periods.push_back(ms);
      overhead.push_back((ms - waits) * 1000.0);
    }
    seen = stamps.size();
  }
  slave.Stop();
  const double ov50 = Percentile(overhead, 0.5), rtt50 = Percentile(rtt, 0.5);
  std::printf("(a) %s: %zu periods in %d spells, mandated waits per group %.1f ms\n",
              bind ? "group bound to 125 changing tags" : "group bound to no tag", periods.size(), kSpells, waits);
  std::printf("    group period p50 %.3f ms; overhead beyond the waits p10 %.1f us, p50 %.1f us, p90 %.1f us\n",
              Percentile(periods, 0.5), Percentile(overhead, 0.1), ov50, Percentile(overhead, 0.9));
  std::printf("    libmodbus back-to-back round trip to the same slave: p10 %.1f us, p50 %.1f us, p90 %.1f us (%zu)\n",
              Percentile(rtt, 0.1), rtt50, Percentile(rtt, 0.9), rtt.size());
  return rtt50 > 0 ? ov50 / rtt50 : 0.0;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 30;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) seconds = std::atoi(argv[++i]);
    if (a == "--only" && i + 1 < argc) only = argv[++i];
  }
  const Cores cores = benchutil::ParseCores(argc, argv);
  if (!benchutil::PinToCore(cores.own)) return 1;
  std::printf("polling side on core %d, slaves on core %d\n", cores.own, cores.peer);
  char tmpl[] = "/tmp/bench_polling_XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  g_dir = tmpl;
  if (only.empty() || only == "c") {
    RunC(seconds, false, cores);
    RunC(seconds, true, cores);
  }
  if (only.empty() || only == "a") {
    const double unbound = RunA(false, cores);
    const double bound = RunA(true, cores);
    std::printf("ratio overhead / libmodbus round trip (p50): %.2f unbound, %.2f bound to 125 tags (goal <= 1.5)\n",
                unbound, bound);
  }
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
  return 0;
}
