// Hold benchmark on the real daemon: how long a polling thread of the dedirar binary holds
// scrit_sect_modbus while one group passes into the tag table (the change pipeline of its 125
// tags runs inside the hold). 90 Modbus TCP endpoints of 125 registers changing on every
// request (libmodbus slaves in a child process), 11250 tags, the OPC UA server on with a
// node-opcua client subscribed to every tag. The daemon runs twice: change archive and journal
// off for every tag, then on. Every hold is timed by a probe preloaded into the daemon
// (libhold_probe.so: the wall and CPU time between taking and releasing that mutex).
// Needs root (the daemon's system log is caught on /dev/log), node-opcua in tests/opcua.
//   bench_polling_hold_daemon [--seconds N] [--daemon-cpus L] [--slave-cpu S] [--client-cpu C]
//                             [--files off|on|both]
//   (N: measured per run, default 30; L: default 2,3; S: default 4; C: default 5; --files:
//   which runs, default both)
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_daemon.h"
#include "bench/bench_util.h"
#include "bench/hold_probe.h"
#include "bench/polling_bench.h"
#include "tests/polling/modbus_cfg_writer.h"
#include "tests/support/daemon_harness.h"
#include "tests/support/project_writer.h"
#include "tests/support/test_util.h"

namespace {

constexpr int kEndpoints = 90;
constexpr int kRegisters = 125;

struct Options {
  int seconds = 30;
  std::string daemonCpus = "2,3", slaveCpu = "4", clientCpu = "5";
  std::string files = "both";  // off, on or both
};

// scrit_sect_modbus's address in the daemon's file, as nm prints it.
std::string MutexOffset() {
  FILE* p = ::popen(("nm '" + testutil::DedirarBinary() + "' | awk '$3 == \"scrit_sect_modbus\" {print $1}'").c_str(), "r");
  if (!p) return {};
  char buf[64] = {};
  const bool got = std::fgets(buf, sizeof buf, p) != nullptr;
  ::pclose(p);
  std::string s = got ? buf : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

void WriteProject(const std::string& app, const pollbench::ChildSlaves& slaves, bool files, int uaPort) {
  std::vector<int> ports;
  for (int d = 0; d < kEndpoints; ++d) ports.push_back(slaves.Port(d));
  testproj::ProjectSpec p;
  const auto devices = benchdaemon::AddPlcDevices(p, ports, kRegisters, files);
  p.OPC_UA_use = true;
  p.OPC_UA_Port = uaPort;
  testproj::WriteProject(p, app + "/main.gprutf8");
  testutil::WriteFile(app + "/Modbus.cfg", polltest::ModbusCfgText(devices));
}

// One run of the daemon; prints the holds of `seconds` once the client has subscribed.
bool Run(const Options& o, const std::string& offset, pollbench::ChildSlaves& slaves, testutil::SyslogCatcher& log,
         bool files) {
  testutil::TempDir home;
  const std::string app = home.path() + "/varevazad";
  ::mkdir(app.c_str(), 0755);
  for (const char* lib : {"libopcua.so", "libopcua3.so"})
    std::filesystem::create_symlink(std::string(DEDIRAR_BINARY_DIR) + "/lib/" + lib, app + "/" + lib);
  const int uaPort = testutil::FreeTcpPort();
  WriteProject(app, slaves, files, uaPort);

  const std::string probePath = home.path() + "/holds";
  const int fd = ::open(probePath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::ftruncate(fd, sizeof(THoldProbeFile)) != 0) return false;
  void* map = ::mmap(nullptr, sizeof(THoldProbeFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return false;
  auto* holds = static_cast<THoldProbeFile*>(map);

  testutil::ProcessRunner runner;
  const int startedBefore = log.Count("daemon started");
  const std::vector<std::string> env = {"HOME=" + home.path(),
                                        "LD_PRELOAD=" + std::string(DEDIRAR_BINARY_DIR) + "/bench/libhold_probe.so",
                                        "DEDIRAR_HOLD_PROBE_OFFSET=" + offset, "DEDIRAR_HOLD_PROBE_FILE=" + probePath};
  runner.Wait(runner.Spawn({"/usr/bin/taskset", "-c", o.daemonCpus, testutil::DedirarBinary()}, env));
  if (!testutil::WaitFor([&] { return log.Count("daemon started") > startedBefore; }, std::chrono::seconds(60))) {
    std::fprintf(stderr, "the daemon did not start\n");
    return false;
  }
  int pid = 0;
  for (const testutil::SyslogMessage& m : log.Messages())
    if (m.text == "daemon started") pid = m.pid;
  const int stoppedBefore = log.Count("daemon stopped");
  bool ok = false;
  const std::string nodeOut = home.path() + "/node.txt";
  int node = -1;
  if (!testutil::WaitFor([&] { return testutil::ReadFile(app + "/log_service.txt").find("Полный запуск ") != std::string::npos; },
                         std::chrono::seconds(120))) {
    std::fprintf(stderr, "no full start:\n%s\n", testutil::ReadFile(app + "/log_service.txt").c_str());
  } else {
    const std::string src = DEDIRAR_SOURCE_DIR;
    node = benchdaemon::Background("env NODE_PATH='" + src + "/tests/opcua/node_modules' HOME='" + home.path() + "' taskset -c " +
                          o.clientCpu + " node '" + src + "/bench/opcua_client_bench.js' opc.tcp://127.0.0.1:" +
                          std::to_string(uaPort) + " " + std::to_string(kEndpoints * kRegisters) + " " +
                          std::to_string(o.seconds + 600) + " 50 subscribe-only",
                      nodeOut);
    if (!testutil::WaitFor([&] { return testutil::ReadFile(nodeOut).find("subscribed") != std::string::npos; },
                           std::chrono::seconds(600))) {
      std::fprintf(stderr, "the OPC UA client did not subscribe:\n%s\n", testutil::ReadFile(nodeOut).c_str());
    } else {
      std::this_thread::sleep_for(std::chrono::seconds(3));
      const std::string load0 = testutil::ReadFile("/proc/loadavg");
      // The daemon's whole CPU time (every thread), in clock ticks.
      const auto daemonTicks = [pid] {
        const std::vector<std::string> f = testutil::ProcStatFields(pid);
        return f.size() > 12 ? std::atoll(f[11].c_str()) + std::atoll(f[12].c_str()) : 0LL;
      };
      const long long t0 = daemonTicks();
      const uint64_t h0 = holds->count.load(std::memory_order_acquire);
      const long r0 = slaves.Requests();
      std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
      const uint64_t h1 = holds->count.load(std::memory_order_acquire);
      const double daemonCores = (daemonTicks() - t0) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / o.seconds;
      const long groups = slaves.Requests() - r0;
      std::vector<double> wall, cpu, quiet;  // quiet: holds the holder neither waited in nor lost its core
      size_t waited = 0, preempted = 0;
      for (uint64_t k = h0; k < h1; ++k) {
        const THoldProbeFile::Hold& h = holds->holds[k];
        wall.push_back(h.wall_us);
        cpu.push_back(h.cpu_us);
        if (h.waits) ++waited;
        if (h.preemptions) ++preempted;
        if (!h.waits && !h.preemptions) quiet.push_back(h.wall_us);
      }
      using benchutil::Percentile;
      std::printf("  %-40s %7zu holds  p50 %8.1f us  p99 %8.1f us   CPU p50 %8.1f us  p99 %8.1f us   %.0f groups/s\n",
                  files ? "archive and journal on (kept files)" : "archive and journal off", wall.size(),
                  Percentile(wall, 0.5), Percentile(wall, 0.99), Percentile(cpu, 0.5), Percentile(cpu, 0.99),
                  groups / static_cast<double>(o.seconds));
      std::printf("    %.2f%% of holds waited inside (blocked), %.2f%% lost the core; p99 of the others %.1f us\n",
                  100.0 * waited / std::max<size_t>(1, wall.size()), 100.0 * preempted / std::max<size_t>(1, wall.size()),
                  Percentile(quiet, 0.99));
      std::printf("    the daemon used %.0f%% of a core (all its threads)\n", 100 * daemonCores);
      if (files) {
        // The archive keeps at most a quarter of the daemon's descriptor limit open (at most 16384).
        const std::string limits = testutil::ReadFile("/proc/" + std::to_string(pid) + "/limits");
        const size_t at = limits.find("Max open files");
        const long soft = at == std::string::npos ? 0 : std::atol(limits.c_str() + at + 14);
        std::printf("    descriptor limit of the daemon %ld: room for %ld of the %d archive files\n", soft,
                    std::min<long>(soft / 4, 16384), kEndpoints * kRegisters);
      }
      std::printf("    load average before: %s", load0.c_str());
      std::fflush(stdout);
      ok = h1 > h0 && h1 < kHoldProbeCapacity;
      if (h1 >= kHoldProbeCapacity) std::printf("    the probe's file was full: figures cut short\n");
    }
  }
  if (node > 0) {
    ::kill(-node, SIGTERM);
    runner.Wait(node, std::chrono::seconds(10));
  }
  ::kill(pid, SIGTERM);
  testutil::WaitFor([&] { return log.Count("daemon stopped") > stoppedBefore; }, std::chrono::seconds(60));
  ::munmap(map, sizeof(THoldProbeFile));
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--seconds") o.seconds = std::atoi(argv[i + 1]);
    if (a == "--daemon-cpus") o.daemonCpus = argv[i + 1];
    if (a == "--slave-cpu") o.slaveCpu = argv[i + 1];
    if (a == "--client-cpu") o.clientCpu = argv[i + 1];
    if (a == "--files") o.files = argv[i + 1];
  }
  if (!std::filesystem::exists(std::string(DEDIRAR_SOURCE_DIR) + "/tests/opcua/node_modules/node-opcua")) {
    std::fprintf(stderr, "node-opcua is not installed: (cd tests/opcua && npm ci)\n");
    return 1;
  }
  const std::string offset = MutexOffset();
  if (offset.empty()) {
    std::fprintf(stderr, "scrit_sect_modbus not found in %s\n", testutil::DedirarBinary().c_str());
    return 1;
  }
  testutil::SyslogCatcher log;
  if (!log.Available()) {
    std::fprintf(stderr, "cannot catch the system log: %s\n", log.Why().c_str());
    return 1;
  }
  // The daemon raises its soft descriptor limit to the hard one, as under systemd (whose hard
  // limit is 524288): a hard limit of 65536 leaves room to keep every archive file open.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_max != RLIM_INFINITY && files.rlim_max < 65536) {
    files.rlim_max = 65536;
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) std::perror("raising the hard descriptor limit to 65536");
  }
  pollbench::ChildSlaves slaves;
  if (!slaves.Start(kEndpoints, true, false, std::atoi(o.slaveCpu.c_str()))) {
    std::fprintf(stderr, "slaves did not start\n");
    return 1;
  }
  std::printf("dedirar on cpus %s, slaves on %s, node-opcua on %s; %d endpoints x %d changing registers, a client "
              "subscribed to every tag (publishing 50 ms); hold of scrit_sect_modbus per group, %d s each:\n",
              o.daemonCpus.c_str(), o.slaveCpu.c_str(), o.clientCpu.c_str(), kEndpoints, kRegisters, o.seconds);
  std::fflush(stdout);
  const bool off = o.files == "on" || Run(o, offset, slaves, log, false);
  const bool on = o.files == "off" || Run(o, offset, slaves, log, true);
  slaves.Stop();
  return off && on ? 0 : 1;
}
