// Memory of the real daemon under feed load, as a plant runs it: 15000 tags, 90 Modbus TCP
// endpoints of 125 changing registers each (libmodbus slaves in this process), the OPC UA
// server on with one node-opcua client subscribed to every tag, and wrk's clients fetching the
// feed of all tags for a minute. Prints the daemon's resident memory at each stage, its peak,
// and last the peak against the goal. Needs root (the daemon's system log is caught on
// /dev/log to learn its pid), node-opcua installed in tests/opcua and wrk.
//   bench_feed_rss [--seconds 60] [--clients 64] [--daemon-cpus 2,3] [--load-cpus 4,5]
//                  [--env NAME=VALUE]... (added to the daemon's environment, e.g. MALLOC_ARENA_MAX=2)
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_daemon.h"
#include "bench/bench_util.h"
#include "bench/daemon_plant.h"

using benchdaemon::Background;
using benchplant::StatusKb;

int main(int argc, char** argv) {
  int seconds = 60, clients = 64;
  benchplant::PlantOptions options;
  std::string loadCpus = "4,5";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--seconds") seconds = std::atoi(argv[i + 1]);
    if (a == "--clients") clients = std::atoi(argv[i + 1]);
    if (a == "--daemon-cpus") options.daemonCpus = argv[i + 1];
    if (a == "--load-cpus") loadCpus = argv[i + 1];
    if (a == "--env") options.env.push_back(argv[i + 1]);
  }
  benchplant::DaemonPlant plant;
  if (!plant.Start(options)) return 1;
  const int pid = plant.Pid();
  std::printf("load average at start: %s", testutil::ReadFile("/proc/loadavg").c_str());
  std::string envText;
  for (const std::string& e : options.env) envText += " " + e;
  std::printf("daemon pinned to cores %s, load generators to %s; daemon environment:%s\n", options.daemonCpus.c_str(),
              loadCpus.c_str(), envText.empty() ? " as is" : envText.c_str());
  std::printf("started, %d tags, %d endpoints polling: RSS %ld MB\n", benchplant::kTags, benchplant::kEndpoints,
              StatusKb(pid, "VmRSS") / 1024);
  std::fflush(stdout);

  // One OPC UA client subscribed to every tag, for the whole run.
  if (!plant.SubscribeUaClient(loadCpus, seconds + 30)) return 1;
  std::printf("OPC UA client subscribed to %d items: RSS %ld MB\n", benchplant::kTags, StatusKb(pid, "VmRSS") / 1024);
  std::fflush(stdout);

  // The feed clients.
  const std::string out = plant.Home();
  testutil::ProcessRunner& runner = plant.Runner();
  const int wrk = Background("taskset -c " + loadCpus + " wrk -t2 -c" + std::to_string(clients) + " -d" +
                                 std::to_string(seconds) + "s --latency -H 'Authorization: Basic "
                                 "YmVuY2g6YmVuY2gtcGFzcw==' http://127.0.0.1:" +
                                 std::to_string(plant.WebPort()) + "/all.json",
                             out + "/wrk.txt");
  long peak = 0, last = 0;
  std::vector<double> samples;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds + 2);
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    last = StatusKb(pid, "VmRSS");
    peak = std::max(peak, last);
    samples.push_back(static_cast<double>(last));
  }
  runner.Wait(wrk, std::chrono::seconds(30));
  const std::string wrkOut = testutil::ReadFile(out + "/wrk.txt");
  std::printf("%d feed clients for %d s: RSS median %.0f MB, last %ld MB, peak %ld MB (VmHWM %ld MB)\n", clients,
              seconds, benchutil::Percentile(samples, 0.5) / 1024, last / 1024, peak / 1024,
              StatusKb(pid, "VmHWM") / 1024);
  for (const char* key : {"Requests/sec", "Non-2xx", "Socket errors", " 99%"}) {
    size_t at = wrkOut.find(key);
    if (at != std::string::npos) std::printf("  wrk: %s\n", wrkOut.substr(at, wrkOut.find('\n', at) - at).c_str());
  }
  std::printf("load average at end: %s", testutil::ReadFile("/proc/loadavg").c_str());
  plant.Stop();
  std::printf("peak RSS %ld MB against the goal of 100 MB: %.2fx\n", peak / 1024, peak / 1024.0 / 100.0);
  return 0;
}
