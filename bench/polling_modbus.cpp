// Polling benchmark. The slaves run in a child process pinned to one core and the polling
// side in this process pinned to another (--cores P,S, default 2,3), so that each side has
// its core and the CPU figures are the polling side's alone.
//  (b) hold time of scrit_sect_modbus for one 125-register group bound to 125 tags whose
//      texts all change: OPC UA push off; push on (libopcua3.so through the daemon's binding,
//      serving); push, change archive and journal on, beside the same file writes alone.
//  (c) 90 TCP endpoints x 125 registers: groups/s against what the waits allow and the CPU of
//      the polling side, with steady registers (an idle plant) and with every register
//      changing on every request.
//  (a) overhead of the exchange: the period between two requests of one group, as the
//      slave's kernel time-stamps them, minus the waits the polling thread must make, beside
//      the back-to-back round trip of libmodbus as master to the same slave in the same run
//      (the two take turns in spells of a few seconds). The ratio of the two is printed last.
// Usage: bench_polling_modbus [--seconds N] [--only a|b|c] [--cores P,S] [--hold-rounds R]
//        (N: each run of c, default 30; R: holds measured per case of b, default 20000)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_ua_server.h"
#include "bench/bench_util.h"
#include "core/arrays_vars.h"
#include "core/history.h"
#include "core/project_records.h"
#include "platform/date_time.h"
#include "platform/file_io.h"
#include "polling/device_table.h"
#include "polling/polling_service.h"
#include "polling/polling_thread.h"
#include "tests/support/libmodbus_slave.h"

namespace {

using benchutil::Clock;
using benchutil::Cores;
using benchutil::Percentile;

double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

bool ReadAll(int fd, void* p, size_t n) {
  auto* b = static_cast<char*>(p);
  while (n) {
    ssize_t r = ::read(fd, b, n);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteAll(int fd, const void* p, size_t n) {
  const auto* b = static_cast<const char*>(p);
  while (n) {
    ssize_t w = ::write(fd, b, n);
    if (w <= 0) return false;
    b += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// libmodbus slaves in a child process pinned to the peer core. Each request may change all
// 125 registers; the slaves count their requests and keep the kernel's arrival times.
class ChildSlaves {
 public:
  ~ChildSlaves() { Stop(); }

  bool Start(int count, bool changing, bool keepTimes, int core) {
    int cmd[2], res[2];
    if (::pipe(cmd) != 0 || ::pipe(res) != 0) return false;
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      ::close(cmd[1]);
      ::close(res[0]);
      RunChild(count, changing, keepTimes, core, cmd[0], res[1]);
      ::_exit(0);
    }
    ::close(cmd[0]);
    ::close(res[1]);
    cmd_ = cmd[1];
    res_ = res[0];
    ports_.resize(static_cast<size_t>(count));
    return ReadAll(res_, ports_.data(), ports_.size() * sizeof(int));
  }
  int Port(int k) const { return ports_[static_cast<size_t>(k)]; }
  // Arrival times (ns) of slave k's requests so far.
  std::vector<int64_t> Times(int k) {
    std::vector<int64_t> t;
    char c = 'T';
    uint64_t n = 0;
    if (!WriteAll(cmd_, &c, 1) || !WriteAll(cmd_, &k, sizeof k) || !ReadAll(res_, &n, sizeof n)) return t;
    t.resize(n);
    if (n && !ReadAll(res_, t.data(), n * sizeof(int64_t))) t.clear();
    return t;
  }
  // Requests of all slaves so far.
  long Requests() {
    char c = 'C';
    long n = 0;
    if (!WriteAll(cmd_, &c, 1) || !ReadAll(res_, &n, sizeof n)) return 0;
    return n;
  }
  void Stop() {
    if (pid_ <= 0) return;
    char c = 'Q';
    (void)WriteAll(cmd_, &c, 1);
    ::waitpid(pid_, nullptr, 0);
    ::close(cmd_);
    ::close(res_);
    pid_ = -1;
  }

 private:
  static void RunChild(int count, bool changing, bool keepTimes, int core, int in, int out) {
    benchutil::PinToCore(core);
    std::vector<std::unique_ptr<testutil::LibmodbusSlave>> slaves;
    std::vector<std::unique_ptr<std::atomic<long>>> counts;
    for (int i = 0; i < count; ++i) {
      slaves.push_back(std::make_unique<testutil::LibmodbusSlave>());
      counts.push_back(std::make_unique<std::atomic<long>>(0));
      auto* s = slaves.back().get();
      auto* n = counts.back().get();
      s->keep_requests = keepTimes;
      s->OnRequest = [n, changing](const uint8_t*, int, modbus_mapping_t* map) {
        const long tick = ++*n;
        if (!changing) return;
        for (int r = 0; r < 125; ++r) map->tab_registers[r] = static_cast<uint16_t>(tick * 7 + r);
      };
      int port = s->StartTcp() ? s->Port() : 0;
      if (!WriteAll(out, &port, sizeof port)) return;
    }
    char c;
    while (ReadAll(in, &c, 1) && c != 'Q') {
      if (c == 'T') {
        int k = 0;
        if (!ReadAll(in, &k, sizeof k)) break;
        std::vector<int64_t> t;
        for (auto tp : slaves[static_cast<size_t>(k)]->RequestTimes())
          t.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count());
        uint64_t n = t.size();
        if (!WriteAll(out, &n, sizeof n) || !WriteAll(out, t.data(), n * sizeof(int64_t))) break;
      } else if (c == 'C') {
        long total = 0;
        for (auto& n : counts) total += n->load();
        if (!WriteAll(out, &total, sizeof total)) break;
      }
    }
    for (auto& s : slaves) s->Stop();
  }

  pid_t pid_ = -1;
  int cmd_ = -1, res_ = -1;
  std::vector<int> ports_;
};

// The waits of one group on a TCP thread with one device and one group, in ms.
double MandatedWaitsMs() {
  const PollingTimings& t = Polling_timings();
  return t.afterTcpSendMs + t.beforeTcpReadMs + ModBus_Devs_Timeout.load() + t.afterReceiveMs + t.devicePauseMs +
         t.passEndPauseMs;
}

// Device d (1-based) at 127.0.0.1:port with one 125-register group, bound to 125 tags
// unless `bind` is false.
void AddBenchDevice(int d, int port, bool bind = true) {
  TModBus_dev& dev = ModBus_dev[d];
  dev = TModBus_dev{};
  dev.Name = "dev" + std::to_string(d);
  dev.RTU_TCP = 1;
  dev.IP_adress = "127.0.0.1";
  dev.PortTCP = port;
  dev.AdressOfUstr = 1;
  dev.SetGroupCount(1);
  TREG_MB& g = dev.Group_of_REG[1];
  g.NachReg_Xxxx = 1;
  g.DlinaZaprosa_Xxxx = 125;
  g.Type_OF_REG = 4;
  g.SetTagCount(125);
  dev.Takt_Oprosa[1] = 1;
  for (int k = 1; k <= 125; ++k) {
    g.TagS[k].Name_Tag = "r" + std::to_string(k);
    g.TagS[k].Nomer_Regist = k;
    g.TagS[k].Mnogitel = 0.1;
    if (!bind) continue;
    const int t = ++kolTXT;
    ResetTag(Tx[t]);
    Tx[t].perem = dev.Name + "_r" + std::to_string(k);
    Tx[t].Obj_Rus_Name = "Насосная";
    Tx[t].AppName = dev.Name;
    Tx[t].TopicName = g.TagS[k].Name_Tag;
    Tx[t].slot = 123;
  }
  Kol_ModBus_dev = d;
}

std::string g_dir;

void ResetAll() {
  ResetArraysVars();
  ResetDeviceTable();
  Application_path = g_dir;
  Application_exename = g_dir + "/dedirar";
  OpenF_GPR = g_dir + "/main.gpr";
  Start_opros = true;
  Use_Indy = true;
  Save_Obmen_v_File = false;
  ModBus_Devs_Timeout = 60;
}

void Report(const char* what, const std::vector<double>& v) {
  std::printf("    %-58s p50 %8.1f us  p99 %8.1f us\n", what, Percentile(v, 0.5), Percentile(v, 0.99));
}

// (b) Holds of scrit_sect_modbus around the hand-over of one group, every text changing: the
// wall time (what the other polling threads wait) and, beside it, the CPU time of the holding
// thread (the wall time less the slices other processes took on this core).
struct HoldTimes {
  std::vector<double> wall, cpu;
};
HoldTimes Holds(TOpros_device& th, int rounds, int& seed) {
  HoldTimes h;
  for (int i = 0; i < rounds; ++i, ++seed) {
    for (int k = 1; k <= 125; ++k) th.poller.REG_TO_OPC[k] = (seed * 13 + k) & 0xFFFF;
    const double c0 = benchutil::ThreadCpuNs();
    const auto t0 = Clock::now();
    th.poller.Out_To_OPC();
    h.wall.push_back(Us(Clock::now() - t0));
    h.cpu.push_back((benchutil::ThreadCpuNs() - c0) / 1000.0);
  }
  return h;
}

void Report(const char* what, const HoldTimes& h) {
  Report(what, h.wall);
  std::printf("    %-58s p50 %8.1f us  p99 %8.1f us\n", "  CPU time of the holding thread", Percentile(h.cpu, 0.5),
              Percentile(h.cpu, 0.99));
}

// The file work of one such group alone, 125 change records and 125 journal lines, per round.
std::vector<double> IoFloorTimes(int rounds) {
  const std::string day = Day_folder(platform::Now());
  platform::ForceDirectories(day);
  const benchutil::IoFloor io(day, 125, "12:00:00 Насосная dev1_r1\n");
  std::vector<double> out;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    for (int k = 1; k <= 125; ++k) io.Write(k);
    out.push_back(Us(Clock::now() - t0));
  }
  return out;
}

void RunB(int rounds) {
  ResetAll();
  AddBenchDevice(1, 1);
  Create_link_tx();
  Create_Reg_Map();
  TOpros_device th;
  th.Kol_Devices_In_Thread = 1;
  th.SizeDeviceTables(1);
  th.ModBus_dev_Thread[1] = ModBus_dev[1];
  th.ModBus_dev_Thread[1].NomerPC = 1;
  th.poller.Tekush_Nomer = 1;
  th.poller.Tekush_Nomer_REGISTRA_MB = 1;
  int seed = 0;
  std::printf("(b) scrit_sect_modbus hold, 125 registers -> 125 tags, every text changing\n");
  Holds(th, 500, seed);  // warm up
  Report("OPC UA push off, archive and journal off", Holds(th, rounds, seed));
  benchutil::UaServer ua;
  if (!ua.Start(g_dir)) {
    std::printf("    OPC UA server library did not start; push-on figures skipped\n");
    return;
  }
  Holds(th, 500, seed);
  const auto pushOn = Holds(th, rounds, seed);
  Report("OPC UA push on (libopcua3.so serving), files off", pushOn);
  for (int t = 1; t <= 125; ++t) Tx[t].Arch_Izmen = Tx[t].Arch_Ghurnal = true;
  Holds(th, 20, seed);
  const auto files = Holds(th, rounds / 20, seed);
  const auto floor = IoFloorTimes(rounds / 20);
  Report("OPC UA push, change archive and journal on", files);
  Report("  the same 125 records and 125 lines written alone", floor);
  std::printf("    hold with files / their writes alone = %.2f (p50); hold with the push, files off: p99 %.1f us "
              "(CPU %.1f us; goal <= 50)\n",
              Percentile(files.wall, 0.5) / Percentile(floor, 0.5), Percentile(pushOn.wall, 0.99),
              Percentile(pushOn.cpu, 0.99));
  ua.Stop();
}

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
  ResetAll();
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
  ResetAll();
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
  int seconds = 30, holdRounds = 20000;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) seconds = std::atoi(argv[++i]);
    if (a == "--only" && i + 1 < argc) only = argv[++i];
    if (a == "--hold-rounds" && i + 1 < argc) holdRounds = std::atoi(argv[++i]);
  }
  const Cores cores = benchutil::ParseCores(argc, argv);
  if (!benchutil::PinToCore(cores.own)) return 1;
  std::printf("polling side on core %d, slaves on core %d\n", cores.own, cores.peer);
  char tmpl[] = "/tmp/bench_polling_XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  g_dir = tmpl;
  if (only.empty() || only == "b") RunB(holdRounds);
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
