// Memory of the real daemon under feed load, as a plant runs it: 15000 tags, 90 Modbus TCP
// endpoints of 125 changing registers each (libmodbus slaves in this process), the OPC UA
// server on with one node-opcua client subscribed to every tag, and wrk's clients fetching the
// feed of all tags for a minute. Prints the daemon's resident memory at each stage, its peak,
// and last the peak against the goal. Needs root (the daemon's system log is caught on
// /dev/log to learn its pid), node-opcua installed in tests/opcua and wrk.
//   bench_feed_rss [--seconds 60] [--clients 64] [--daemon-cpus 2,3] [--load-cpus 4,5]
//                  [--env NAME=VALUE]... (added to the daemon's environment, e.g. MALLOC_ARENA_MAX=2)
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_daemon.h"
#include "bench/bench_util.h"
#include "tests/polling/modbus_cfg_writer.h"
#include "tests/support/daemon_harness.h"
#include "tests/support/libmodbus_slave.h"
#include "tests/support/project_writer.h"
#include "tests/support/test_util.h"

namespace {

// The endpoints and registers make 90 x 125 = 11250 polled values; the remaining tags up to kTags
// are unpolled filler.
constexpr int kEndpoints = 90;
constexpr int kRegisters = 125;
constexpr int kTags = 15000;

long StatusKb(int pid, const char* field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // With the colon added, only the complete field name at the start of a line matches. stol then
  // skips the blanks and stops before the unit. A process that has gone has no status file, which
  // gives 0.
  const std::string key = std::string(field) + ":";
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  return 0;
}

// A slave whose 125 registers change on every request.
struct ChangingSlave {
  testutil::LibmodbusSlave slave;
  int tick = 0;
  bool Start() {
    slave.keep_requests = false;
    // The callback keeps a pointer to this object, so a slave may not move once started; main
    // holds each one through a unique_ptr.
    slave.OnRequest = [this](const uint8_t*, int, modbus_mapping_t* map) {
      ++tick;
      // The cast wraps modulo 65536: at tick 9362 register 0 holds 65534 and register 2 holds 0.
      // The number of digits varies, so the length of the feed varies with it.
      for (int i = 0; i < kRegisters; ++i) map->tab_registers[i] = static_cast<uint16_t>(tick * 7 + i);
    };
    return slave.StartTcp();
  }
};

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60, clients = 64;
  std::vector<std::string> extraEnv;
  std::string daemonCpus = "2,3", loadCpus = "4,5";
  // Options are read as name and value pairs. A last name without a value is ignored, an unknown
  // name is skipped together with its value, and --env may be repeated, each use adding one
  // variable.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--seconds") seconds = std::atoi(argv[i + 1]);
    if (a == "--clients") clients = std::atoi(argv[i + 1]);
    if (a == "--daemon-cpus") daemonCpus = argv[i + 1];
    if (a == "--load-cpus") loadCpus = argv[i + 1];
    if (a == "--env") extraEnv.push_back(argv[i + 1]);
  }
  const std::string src = DEDIRAR_SOURCE_DIR;
  // Checked before anything is started, so a missing client costs no plant start.
  if (!std::filesystem::exists(src + "/tests/opcua/node_modules/node-opcua")) {
    std::fprintf(stderr, "node-opcua is not installed: (cd tests/opcua && npm ci)\n");
    return 1;
  }
  testutil::SyslogCatcher log;
  if (!log.Available()) {
    std::fprintf(stderr, "cannot catch the system log: %s\n", log.Why().c_str());
    return 1;
  }
  testutil::TempDir home;
  const std::string app = home.path() + "/varevazad";
  ::mkdir(app.c_str(), 0755);
  for (const char* lib : {"libopcua.so", "libopcua3.so"})
    std::filesystem::create_symlink(std::string(DEDIRAR_BINARY_DIR) + "/lib/" + lib, app + "/" + lib);

  std::vector<std::unique_ptr<ChangingSlave>> slaves;
  std::vector<int> ports;
  // The slaves start before the project is written because the device list needs their actual
  // ports.
  for (int d = 1; d <= kEndpoints; ++d) {
    slaves.push_back(std::make_unique<ChangingSlave>());
    if (!slaves.back()->Start()) {
      std::fprintf(stderr, "slave %d did not start\n", d);
      return 1;
    }
    ports.push_back(slaves.back()->slave.Port());
  }
  testproj::ProjectSpec p;
  const auto devices = benchdaemon::AddPlcDevices(p, ports, kRegisters);
  // Continues from the number of tags already present, so the total comes to kTags however many
  // the devices added.
  for (int i = static_cast<int>(p.tags.size()) + 1; i <= kTags; ++i) p.AddTag("Calc_" + std::to_string(i), "0");
  const int webPort = testutil::FreeTcpPort();
  const int uaPort = testutil::FreeTcpPort();
  p.UseWebServer_svg = true;
  p.Port_WebServ_svg = webPort;
  p.OPC_UA_use = true;
  p.OPC_UA_Port = uaPort;
  p.AddUser("bench", "bench-pass");
  testproj::WriteProject(p, app + "/main.gprutf8");
  testutil::WriteFile(app + "/Modbus.cfg", polltest::ModbusCfgText(devices));

  testutil::ProcessRunner runner;
  std::vector<std::string> env = {"HOME=" + home.path()};
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  const int first = runner.Spawn({"/usr/bin/taskset", "-c", daemonCpus, testutil::DedirarBinary()}, env);
  // Waits for the launched process to end, not the daemon, whose pid comes from its system log
  // message below.
  runner.Wait(first);
  testutil::SyslogMessage started;
  if (!log.WaitForText("daemon started", &started)) {
    std::fprintf(stderr, "the daemon did not start\n");
    return 1;
  }
  const int pid = started.pid;
  auto serviceLog = [&] { return testutil::ReadFile(app + "/log_service.txt"); };
  // The whole service log is read again at each check, up to two minutes. On a timeout the daemon
  // is signalled explicitly before leaving.
  if (!testutil::WaitFor([&] { return serviceLog().find("Полный запуск ") != std::string::npos; },
                         std::chrono::seconds(120))) {
    std::fprintf(stderr, "no full start:\n%s\n", serviceLog().c_str());
    ::kill(pid, SIGTERM);
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(5));  // polling under way
  std::printf("load average at start: %s", testutil::ReadFile("/proc/loadavg").c_str());
  // Each entry brings its own leading space, which is why the format below has none after the
  // colon.
  std::string envText;
  for (const std::string& e : extraEnv) envText += " " + e;
  std::printf("daemon pinned to cores %s, load generators to %s; daemon environment:%s\n", daemonCpus.c_str(),
              loadCpus.c_str(), envText.empty() ? " as is" : envText.c_str());
  // Integer division rounds down: 102399 kB prints as 99 MB.
  std::printf("started, %d tags, %d endpoints polling: RSS %ld MB\n", kTags, kEndpoints, StatusKb(pid, "VmRSS") / 1024);
  std::fflush(stdout);

  // One OPC UA client subscribed to every tag, for the whole run.
  const std::string out = home.path();
  // The client runs 30 seconds longer than the load, so its subscription is still active while the
  // feed is being measured. The returned number is used negated in kill, as a process group.
  const int node = benchdaemon::Background("env NODE_PATH='" + src + "/tests/opcua/node_modules' HOME='" + home.path() +
                                  "' taskset -c " + loadCpus + " node '" + src + "/bench/opcua_client_bench.js' opc.tcp://127.0.0.1:" +
                                  std::to_string(uaPort) + " " + std::to_string(kTags) + " " + std::to_string(seconds + 30),
                              out + "/node.txt");
  // Subscribing is finished before wrk starts, so the load phase does not include it. From here an
  // early exit has two things to end, the client's group and the daemon.
  if (!testutil::WaitFor([&] { return testutil::ReadFile(out + "/node.txt").find("subscribed") != std::string::npos; },
                         std::chrono::seconds(300))) {
    std::fprintf(stderr, "the OPC UA client did not subscribe:\n%s\n", testutil::ReadFile(out + "/node.txt").c_str());
    ::kill(-node, SIGTERM);
    ::kill(pid, SIGTERM);
    return 1;
  }
  std::printf("OPC UA client subscribed to %d items: RSS %ld MB\n", kTags, StatusKb(pid, "VmRSS") / 1024);
  std::fflush(stdout);

  // The feed clients.
  const int wrk = benchdaemon::Background("taskset -c " + loadCpus + " wrk -t2 -c" + std::to_string(clients) + " -d" +
                                 std::to_string(seconds) + "s --latency -H 'Authorization: Basic "
                                 "YmVuY2g6YmVuY2gtcGFzcw==' http://127.0.0.1:" +
                                 std::to_string(webPort) + "/all.json",
                             out + "/wrk.txt");
  // The peak is the highest of the samples taken once a second. A shorter spike can fall between
  // them and show only in VmHWM, which the kernel keeps itself and which also covers the time
  // before the load.
  long peak = 0, last = 0;
  std::vector<double> samples;
  // Two seconds beyond wrk's own duration, so sampling covers the end of the load: 60 seconds of
  // load are sampled for about 62.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds + 2);
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    last = StatusKb(pid, "VmRSS");
    peak = std::max(peak, last);
    samples.push_back(static_cast<double>(last));
  }
  // wrk writes its summary when it finishes, so its output is read only after this wait.
  runner.Wait(wrk, std::chrono::seconds(30));
  const std::string wrkOut = testutil::ReadFile(out + "/wrk.txt");
  std::printf("%d feed clients for %d s: RSS median %.0f MB, last %ld MB, peak %ld MB (VmHWM %ld MB)\n", clients,
              seconds, benchutil::Percentile(samples, 0.5) / 1024, last / 1024, peak / 1024,
              StatusKb(pid, "VmHWM") / 1024);
  // wrk prints the lines for errors and non-2xx answers only when there were some, so a key that
  // is not found is passed over silently.
  for (const char* key : {"Requests/sec", "Non-2xx", "Socket errors", " 99%"}) {
    size_t at = wrkOut.find(key);
    if (at != std::string::npos) std::printf("  wrk: %s\n", wrkOut.substr(at, wrkOut.find('\n', at) - at).c_str());
  }
  const std::string nodeOut = testutil::ReadFile(out + "/node.txt");
  std::printf("load average at end: %s", testutil::ReadFile("/proc/loadavg").c_str());
  ::kill(-node, SIGTERM);
  runner.Wait(node, std::chrono::seconds(10));
  ::kill(pid, SIGTERM);
  // The stop is recognised by the daemon's own log message, waited for up to a minute; the slaves
  // keep answering until then.
  log.WaitForText("daemon stopped", nullptr, std::chrono::seconds(60));
  for (auto& s : slaves) s->slave.Stop();
  // The megabytes are rounded down but the ratio is not: 131072 kB prints as 128 MB and 1.28x. The
  // sampled peak is used here, not VmHWM.
  std::printf("peak RSS %ld MB against the goal of 100 MB: %.2fx\n", peak / 1024, peak / 1024.0 / 100.0);
  return 0;
}
