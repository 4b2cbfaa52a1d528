/*
 * Builds a throwaway plant in a temporary home directory and runs the real daemon against it.
 * Start brings up the Modbus slaves first, because their ports go into the configuration it then
 * writes, launches the daemon and blocks until its service log reports a full start.
 * SubscribeUaClient connects to the OPC UA port that Start chose, so it has to come after it. Stop
 * takes everything down in the reverse order and also runs from the destructor; a zero pid_ or
 * node_ means there is no such process to stop.
 */
#include "bench/daemon_plant.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bench/bench_daemon.h"
#include "tests/polling/modbus_cfg_writer.h"
#include "tests/support/libmodbus_slave.h"
#include "tests/support/project_writer.h"

namespace benchplant {

// A slave whose registers change on every request, keeping five digits.
struct DaemonPlant::Slave {
  testutil::LibmodbusSlave slave;
  int tick = 0;
  bool Start() {
    slave.keep_requests = false;
    // The callback captures this, so a Slave must keep its address while it runs; slaves_
    // therefore holds pointers, which stay valid as the vector grows.
    slave.OnRequest = [this](const uint8_t*, int, modbus_mapping_t* map) {
      ++tick;
      // The remainder keeps values within 10000 to 59999, which fits 16 bits. Request 1 gives
      // register 0 the value 10007, request 2 gives it 10014.
      for (int i = 0; i < kRegisters; ++i) map->tab_registers[i] = static_cast<uint16_t>(10000 + (tick * 7 + i) % 50000);
    };
    return slave.StartTcp();
  }
};

std::string PolledTag(int k) {
  // Both parts count from 1: k = 125 gives PLC1_R125 and k = 126 gives PLC2_R1.
  const int d = (k - 1) / kRegisters + 1, r = (k - 1) % kRegisters + 1;
  return "PLC" + std::to_string(d) + "_R" + std::to_string(r);
}

long StatusKb(int pid, const char* field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // The colon makes the match cover the whole field name, not just its beginning.
  const std::string key = std::string(field) + ":";
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  return 0;
}

DaemonPlant::DaemonPlant() = default;

DaemonPlant::~DaemonPlant() { Stop(); }

bool DaemonPlant::Start(const PlantOptions& options) {
  if (!log_.Available()) {
    std::fprintf(stderr, "cannot catch the system log: %s\n", log_.Why().c_str());
    return false;
  }
  const std::string app = home_.path() + "/varevazad";
  ::mkdir(app.c_str(), 0755);
  // create_symlink throws if the link exists, so Start can get past this point only once per
  // object.
  for (const char* lib : {"libopcua.so", "libopcua3.so"})
    std::filesystem::create_symlink(std::string(DEDIRAR_BINARY_DIR) + "/lib/" + lib, app + "/" + lib);

  std::vector<int> ports;
  for (int d = 1; d <= kEndpoints; ++d) {
    slaves_.push_back(std::make_unique<Slave>());
    if (!slaves_.back()->Start()) {
      std::fprintf(stderr, "slave %d did not start\n", d);
      return false;
    }
    ports.push_back(slaves_.back()->slave.Port());
  }
  testproj::ProjectSpec p;
  auto devices = benchdaemon::AddPlcDevices(p, ports, kRegisters);
  // Whole five-digit values: every feed keeps its length while its texts change.
  for (auto& dev : devices)
    for (auto& g : dev.Group_of_REG)
      for (auto& t : g.TagS) t.Mnogitel = "1";
  for (int i = static_cast<int>(p.tags.size()) + 1; i <= kTags; ++i) p.AddTag("Calc_" + std::to_string(i), "0");
  if (options.schemeTags > 0) {
    // Spread over the polled tags: every endpoint's registers change.
    const int polled = kEndpoints * kRegisters;
    StringList svg{"<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1600\" viewBox=\"0 0 1600 1200\">"};
    // Steps of five through 11250 polled tags: i = 0, 1, 25 show tags 1, 6, 126. After 2250 texts
    // the tags repeat, while the ids go on counting.
    for (int i = 0; i < options.schemeTags; ++i)
      svg.push_back("<text id=\"t" + std::to_string(i + 1) + "\">{{val." + PolledTag(i * 5 % polled + 1) + "}}</text>");
    svg.push_back("</svg>");
    p.AddScheme("main", svg);
  }
  // The ports are chosen here because the project file must name them before the daemon starts.
  webPort_ = testutil::FreeTcpPort();
  uaPort_ = testutil::FreeTcpPort();
  p.UseWebServer_svg = true;
  p.Port_WebServ_svg = webPort_;
  p.OPC_UA_use = true;
  p.OPC_UA_Port = uaPort_;
  p.AddUser("bench", "bench-pass");
  testproj::WriteProject(p, app + "/main.gprutf8");
  testutil::WriteFile(app + "/Modbus.cfg", polltest::ModbusCfgText(devices));

  std::vector<std::string> env = {"HOME=" + home_.path()};
  env.insert(env.end(), options.env.begin(), options.env.end());
  const int first = runner_.Spawn({"/usr/bin/taskset", "-c", options.daemonCpus, testutil::DedirarBinary()}, env);
  // This wait is for the launched process; the daemon goes on under another pid, taken from its
  // system log message.
  runner_.Wait(first);
  testutil::SyslogMessage started;
  if (!log_.WaitForText("daemon started", &started)) {
    std::fprintf(stderr, "the daemon did not start\n");
    return false;
  }
  // Stored before the wait for the full start, so that Stop can still end the daemon if that wait
  // times out.
  pid_ = started.pid;
  auto serviceLog = [&] { return testutil::ReadFile(app + "/log_service.txt"); };
  if (!testutil::WaitFor([&] { return serviceLog().find("Полный запуск ") != std::string::npos; },
                         std::chrono::seconds(120))) {
    std::fprintf(stderr, "no full start:\n%s\n", serviceLog().c_str());
    return false;
  }
  std::this_thread::sleep_for(std::chrono::seconds(5));  // polling under way
  return true;
}

bool DaemonPlant::SubscribeUaClient(const std::string& cpus, int seconds) {
  const std::string src = DEDIRAR_SOURCE_DIR;
  if (!std::filesystem::exists(src + "/tests/opcua/node_modules/node-opcua")) {
    std::fprintf(stderr, "node-opcua is not installed: (cd tests/opcua && npm ci)\n");
    return false;
  }
  const std::string out = home_.path() + "/node.txt";
  // Kept even when the subscription fails, so Stop can end the client. Stop signals it negated, as
  // a process group, which reaches the commands started under it too.
  node_ = benchdaemon::Background("env NODE_PATH='" + src + "/tests/opcua/node_modules' HOME='" + home_.path() + "' taskset -c " +
                         cpus + " node '" + src + "/bench/opcua_client_bench.js' opc.tcp://127.0.0.1:" +
                         std::to_string(uaPort_) + " " + std::to_string(kTags) + " " + std::to_string(seconds),
                     out);
  if (!testutil::WaitFor([&] { return testutil::ReadFile(out).find("subscribed") != std::string::npos; },
                         std::chrono::seconds(300))) {
    std::fprintf(stderr, "the OPC UA client did not subscribe:\n%s\n", testutil::ReadFile(out).c_str());
    return false;
  }
  return true;
}

void DaemonPlant::Stop() {
  if (node_ > 0) {
    ::kill(-node_, SIGTERM);
    runner_.Wait(node_, std::chrono::seconds(10));
    node_ = 0;
  }
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    log_.WaitForText("daemon stopped", nullptr, std::chrono::seconds(60));
    pid_ = 0;
  }
  // The slaves go last, so the daemon has its endpoints while it shuts down.
  for (auto& s : slaves_) s->slave.Stop();
  slaves_.clear();
}

}  // namespace benchplant
