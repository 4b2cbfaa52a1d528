// Hold benchmark: how long a polling thread holds scrit_sect_modbus while one group of 125
// registers passes into the tag table (the change pipeline of 125 tags runs inside the hold),
// every register changing on every request.
//  (1) 90 TCP endpoints (libmodbus slaves in a child process) polled by 90 polling threads,
//      the OPC UA server library (libopcua3.so through the daemon's binding) serving all 11250
//      tags with a node-opcua client subscribed to every one of them. Every hand-over is timed
//      (wall time, and the CPU time of the holding thread) with the change archive and the
//      journal off; on, descriptors kept; on, every record opening and closing its file.
//  (2) One group of the same project (the polling threads stopped, the client still
//      subscribed), archive and journal on: the hold with kept descriptors beside the hold with
//      a file opened and closed per record, the same 125 records and 125 lines each time,
//      taking turns in spells. The ratio of the two is printed last.
// Usage: bench_polling_hold [--seconds N] [--rounds R] [--polling-cpus L] [--slave-cpu S]
//        [--client-cpu C] [--profile off|kept|per-record]   (N: each case of (1), default 20; R:
//        holds per case of (2), default 3000; L: cpus of the polling side, default 2,3; S: the
//        slaves', default 4; C: the client's, default 5; --profile: after the set-up of (1),
//        only R holds of (2) in that way, for a profiler)
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_ua_server.h"
#include "bench/bench_util.h"
#include "bench/polling_bench.h"
#include "core/arrays_vars.h"
#include "core/history.h"
#include "core/history_file_cache.h"
#include "platform/date_time.h"
#include "platform/file_io.h"
#include "polling/device_table.h"
#include "polling/polling_service.h"
#include "polling/polling_thread.h"
#include "tests/support/test_util.h"

namespace {

using benchutil::Clock;
using benchutil::Percentile;
using pollbench::Us;

constexpr int kEndpoints = 90;

std::string g_dir;

// Every hand-over's wall and CPU time, written by the holding thread under scrit_sect_modbus.
struct Holds {
  std::vector<double> wall, cpu;
};
Holds g_holds;
thread_local Clock::time_point t_start;
thread_local double t_cpu;

void Probe(bool end) {
  if (!end) {
    t_cpu = benchutil::ThreadCpuNs();
    t_start = Clock::now();
    return;
  }
  const auto t1 = Clock::now();
  const double c1 = benchutil::ThreadCpuNs();
  g_holds.wall.push_back(Us(t1 - t_start));
  g_holds.cpu.push_back((c1 - t_cpu) / 1000.0);
}

Holds TakeHolds() {
  Holds h;
  std::lock_guard<std::mutex> g(scrit_sect_modbus);
  std::swap(h, g_holds);
  return h;
}

bool PinTo(const std::string& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::stringstream ss(cpus);
  std::string item;
  while (std::getline(ss, item, ',')) CPU_SET(std::atoi(item.c_str()), &set);
  if (::sched_setaffinity(0, sizeof set, &set) == 0) return true;
  std::fprintf(stderr, "cannot pin to cpus %s\n", cpus.c_str());
  return false;
}

void Report(const char* what, const Holds& h) {
  std::printf("    %-52s %6zu holds  p50 %8.1f us  p99 %8.1f us   CPU p50 %8.1f us  p99 %8.1f us\n", what,
              h.wall.size(), Percentile(h.wall, 0.5), Percentile(h.wall, 0.99), Percentile(h.cpu, 0.5),
              Percentile(h.cpu, 0.99));
}

// Archive and journal of every tag on or off, with kept descriptors (a hand-over's journal
// lines in one write) or a file opened and closed per record (each line on its own). The flags change under scrit_sect_modbus, between hand-overs.
void SetFiles(bool on, bool kept) {
  {
    std::lock_guard<std::mutex> g(scrit_sect_modbus);
    for (int t = 1; t <= kolTXT; ++t) Tx[t].Arch_Izmen = Tx[t].Arch_Ghurnal = on;
    // Opened per record is the method from before: every journal line a write of its own.
    History_file_settings.journal_gathered = kept;
  }
  {
    std::lock_guard<std::mutex> g(change_archive_lock);
    History_file_settings.change_archive_files = kept ? -1 : 0;
  }
  {
    std::lock_guard<std::mutex> g(journal_lock);
    History_file_settings.journal_files = kept ? 1 : 0;
  }
  Close_history_files();
}

// The node-opcua client subscribed to tags 1..n, in a process group of its own.
pid_t StartClient(int uaPort, int n, int seconds, const std::string& cpu, const std::string& out) {
  const std::string src = DEDIRAR_SOURCE_DIR;
  const std::string cmd = "exec env NODE_PATH='" + src + "/tests/opcua/node_modules' taskset -c " + cpu + " node '" +
                          src + "/bench/opcua_client_bench.js' opc.tcp://127.0.0.1:" + std::to_string(uaPort) + " " +
                          std::to_string(n) + " " + std::to_string(seconds) + " 50 subscribe-only > '" + out +
                          "' 2>&1";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::execl("/bin/sh", "sh", "-c", cmd.c_str(), nullptr);
    ::_exit(127);
  }
  return pid;
}

// (1): gives false when the set-up failed.
bool RunThreads(int seconds, const std::string& slaveCpu, const std::string& clientCpu, benchutil::UaServer& ua,
                pid_t& client) {
  pollbench::ChildSlaves slaves;
  if (!slaves.Start(kEndpoints, true, false, std::atoi(slaveCpu.c_str()))) {
    std::printf("(1) slaves did not start\n");
    return false;
  }
  pollbench::ResetAll(g_dir);
  for (int i = 1; i <= kEndpoints; ++i) pollbench::AddBenchDevice(i, slaves.Port(i - 1));
  Create_link_tx();
  if (!ua.Start(g_dir)) {
    std::printf("(1) the OPC UA server library did not start\n");
    return false;
  }
  const std::string out = g_dir + "/client.txt";
  client = StartClient(OPC_UA_Port, kolTXT, 4 * seconds + 120, clientCpu, out);
  Start_RM4471();
  if (!testutil::WaitFor([&] { return testutil::ReadFile(out).find("subscribed") != std::string::npos; },
                         std::chrono::seconds(600))) {
    std::printf("(1) the OPC UA client did not subscribe:\n%s\n", testutil::ReadFile(out).c_str());
    Stop_RM4471();
    return false;
  }
  std::printf("(1) %d polling threads x 125 changing registers -> %d tags; node-opcua subscribed to all of them "
              "(publishing 50 ms)\n",
              kEndpoints, kolTXT);
  std::fflush(stdout);
  Hand_over_probe = &Probe;
  struct Case {
    const char* what;
    bool files, kept;
  } cases[] = {{"archive and journal off (goal p99 <= 100 us)", false, false},
               {"archive and journal on, descriptors kept", true, true},
               {"archive and journal on, open-write-close per record", true, false}};
  for (const Case& c : cases) {
    SetFiles(c.files, c.kept);
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the files of the first records made
    TakeHolds();
    const long r0 = slaves.Requests();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const Holds h = TakeHolds();
    const long groups = slaves.Requests() - r0;
    const size_t open = Open_history_files();
    Report(c.what, h);
    std::printf("      %.0f groups/s%s\n", seconds > 0 ? groups / static_cast<double>(seconds) : 0.0,
                c.kept ? (", " + std::to_string(open) + " descriptors kept at the end").c_str() : "");
    std::fflush(stdout);
  }
  Hand_over_probe = nullptr;
  Stop_RM4471();
  slaves.Stop();
  return true;
}

// (2) Holds of one group driven by hand: 125 records and 125 lines each.
Holds OneGroupHolds(TOpros_device& th, int rounds, int& seed) {
  TakeHolds();
  for (int i = 0; i < rounds; ++i, ++seed) {
    for (int k = 1; k <= 125; ++k) th.poller.REG_TO_OPC[k] = (seed * 13 + k) & 0xFFFF;
    th.poller.Out_To_OPC();
  }
  return TakeHolds();
}

void Append(Holds& to, const Holds& h, size_t skip) {
  for (size_t k = skip; k < h.wall.size(); ++k) {
    to.wall.push_back(h.wall[k]);
    to.cpu.push_back(h.cpu[k]);
  }
}

double RunOneGroup(int rounds, const std::string& profile) {
  TOpros_device th;
  th.Kol_Devices_In_Thread = 1;
  th.SizeDeviceTables(1);
  th.ModBus_dev_Thread[1] = ModBus_dev[1];
  th.ModBus_dev_Thread[1].NomerPC = 1;
  th.poller.Tekush_Nomer = 1;
  th.poller.Tekush_Nomer_REGISTRA_MB = 1;
  int seed = 1000;
  Hand_over_probe = &Probe;
  if (!profile.empty()) {
    SetFiles(profile != "off", profile == "kept");
    Report(profile.c_str(), OneGroupHolds(th, rounds, seed));
    Hand_over_probe = nullptr;
    return 0;
  }
  constexpr int kSpells = 10;
  Holds kept, perRecord;
  for (int spell = 0; spell < kSpells; ++spell) {
    // Each spell's first holds (files opened, caches warm) are not counted.
    SetFiles(true, true);
    Append(kept, OneGroupHolds(th, rounds / kSpells + 3, seed), 3);
    SetFiles(true, false);
    Append(perRecord, OneGroupHolds(th, rounds / kSpells + 3, seed), 3);
  }
  Hand_over_probe = nullptr;
  SetFiles(false, true);
  // The file work of such a hold alone, the way every record was written before.
  const std::string day = Day_folder(platform::Now());
  platform::ForceDirectories(day);
  const benchutil::IoFloor io(day, 125, "12:00:00 Насосная dev1_r1\n");
  std::vector<double> floor;
  for (int i = 0; i < rounds / 4; ++i) {
    const auto t0 = Clock::now();
    for (int k = 1; k <= 125; ++k) io.Write(k);
    floor.push_back(Us(Clock::now() - t0));
  }
  std::printf("(2) one group, 125 registers -> 125 tags, every text changing, push to the subscribed server, "
              "archive and journal on (turns of %d holds)\n",
              rounds / kSpells);
  Report("descriptors kept", kept);
  Report("open-write-close per record", perRecord);
  std::printf("    %-52s %6zu times  p50 %8.1f us  p99 %8.1f us\n", "the same records and lines written alone as before",
              floor.size(), Percentile(floor, 0.5), Percentile(floor, 0.99));
  return Percentile(kept.wall, 0.5) / Percentile(perRecord.wall, 0.5);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 20, rounds = 3000;
  std::string pollingCpus = "2,3", slaveCpu = "4", clientCpu = "5", profile;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--seconds") seconds = std::atoi(argv[i + 1]);
    if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (a == "--polling-cpus") pollingCpus = argv[i + 1];
    if (a == "--slave-cpu") slaveCpu = argv[i + 1];
    if (a == "--client-cpu") clientCpu = argv[i + 1];
    if (a == "--profile") profile = argv[i + 1];
  }
  if (!profile.empty()) seconds = 0;
  if (!std::filesystem::exists(std::string(DEDIRAR_SOURCE_DIR) + "/tests/opcua/node_modules/node-opcua")) {
    std::fprintf(stderr, "node-opcua is not installed: (cd tests/opcua && npm ci)\n");
    return 1;
  }
  if (!PinTo(pollingCpus)) return 1;
  std::printf("polling side on cpus %s, slaves on %s, OPC UA client on %s; load average %s", pollingCpus.c_str(),
              slaveCpu.c_str(), clientCpu.c_str(), testutil::ReadFile("/proc/loadavg").c_str());
  char tmpl[] = "/tmp/bench_hold_XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  g_dir = tmpl;
  int rc = 1;
  {
    benchutil::UaServer ua;
    pid_t client = -1;
    if (RunThreads(seconds, slaveCpu, clientCpu, ua, client)) {
      const double ratio = RunOneGroup(rounds, profile);
      if (profile.empty())
        std::printf("hold with archive and journal on, descriptors kept / open-write-close per record (p50): %.2f "
                  "(goal <= 0.3)\n",
                  ratio);
      rc = 0;
    }
    if (client > 0) {
      ::kill(-client, SIGTERM);
      ::waitpid(client, nullptr, 0);
    }
    Close_history_files();
  }
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
  return rc;
}
