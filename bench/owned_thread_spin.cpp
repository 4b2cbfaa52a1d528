// What on-time waits cost in CPU when their wakes come late (a busy core): threads of 2 ms
// waits each, their leads kept at the longest, so that every wait would spin its whole lead
// without the share that holds the spinning of all threads to half a percent of a core. Beside
// it, the same waits as plain blocking sleeps (the floor), and what spinning every lead out
// would add. Figures are CPU time of the waiting threads, median of the rounds.
// Usage: bench_owned_thread_spin [--threads N] [--waits W] [--rounds R]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "platform/owned_thread.h"

namespace {

int Arg(int argc, char** argv, const char* name, int def) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  return def;
}

// CPU ms of `threads` threads doing `waits` waits of 2 ms each.
double Run(int threads, int waits, bool onTime) {
  std::atomic<double> cpuNs{0};
  std::vector<std::thread> ts;
  for (int n = 0; n < threads; ++n)
    ts.emplace_back([&] {
      platform::StopSignal s;
      platform::WakeLead lead;
      const double c0 = benchutil::ThreadCpuNs();
      for (int i = 0; i < waits; ++i) {
        if (onTime) {
          lead.Observe(std::chrono::milliseconds(10));  // keeps the lead at its longest
          s.SleepMsOnTime(2, lead);
        } else {
          s.SleepMs(2);
        }
      }
      const double used = benchutil::ThreadCpuNs() - c0;
      double cur = cpuNs.load();
      while (!cpuNs.compare_exchange_weak(cur, cur + used)) {
      }
    });
  for (auto& t : ts) t.join();
  return cpuNs.load() / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = Arg(argc, argv, "--threads", 4);
  const int waits = Arg(argc, argv, "--waits", 200);
  const int rounds = Arg(argc, argv, "--rounds", 5);
  std::vector<double> onTime, plain;
  for (int r = 0; r < rounds; ++r) {
    plain.push_back(Run(threads, waits, false));
    onTime.push_back(Run(threads, waits, true));
  }
  const double unchecked = threads * waits * platform::WakeLead::kMaxLeadNs / 1e6;
  std::printf("%d threads x %d waits of 2 ms, CPU ms (median of %d rounds)\n", threads, waits, rounds);
  std::printf("  on-time waits, longest lead:  %8.2f\n", benchutil::Percentile(onTime, 0.5));
  std::printf("  plain sleeps (floor):         %8.2f\n", benchutil::Percentile(plain, 0.5));
  std::printf("  every lead spun out would add %8.2f\n", unchecked);
  return 0;
}
