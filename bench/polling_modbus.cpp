// Polling benchmark, three figures:
//  (a) per-exchange overhead on loopback Modbus TCP: the measured group period minus the
//      waits the polling thread must make, beside libmodbus's own round trip to the same slave;
//  (b) hold time of scrit_sect_modbus for a 125-register group bound to 125 tags (p50/p99);
//  (c) 90 TCP endpoints x 125 changing registers: groups/s against what the waits allow,
//      tag updates/s, CPU and RSS of the polling side (the slaves run in a child process).
// Usage: bench_polling_modbus [--seconds N] [--only a|b|c]   (N: length of run c, default 60)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "core/arrays_vars.h"
#include "polling/device_table.h"
#include "polling/polling_service.h"
#include "polling/polling_thread.h"
#include "tests/support/libmodbus_slave.h"

namespace {

using benchutil::Clock;
using benchutil::Percentile;

// The benchmark's slave: every request changes its 125 registers and is counted and
// time-stamped.
class Slave {
 public:
  bool Start() {
    slave_.OnRequest = [this](const uint8_t*, int, modbus_mapping_t* map) {
      if (keepStamps) {
        std::lock_guard<std::mutex> g(m_);
        stamps_.push_back(Clock::now());
      }
      ++requests_;
      ++tick_;
      for (int i = 0; i < 125; ++i) map->tab_registers[i] = static_cast<uint16_t>(tick_ * 7 + i);
    };
    slave_.keep_requests = false;
    return slave_.StartTcp();
  }
  void Stop() { slave_.Stop(); }
  int Port() const { return slave_.Port(); }
  std::vector<Clock::time_point> Stamps() {
    std::lock_guard<std::mutex> g(m_);
    return stamps_;
  }
  long Requests() const { return requests_.load(); }
  bool keepStamps = true;

 private:
  testutil::LibmodbusSlave slave_;
  std::atomic<long> requests_{0};
  int tick_ = 0;
  std::mutex m_;
  std::vector<Clock::time_point> stamps_;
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
    Tx[t].AppName = dev.Name;
    Tx[t].TopicName = g.TagS[k].Name_Tag;
    Tx[t].slot = 123;
  }
  Kol_ModBus_dev = d;
}

void ResetAll() {
  ResetArraysVars();
  ResetDeviceTable();
  Start_opros = true;
  Use_Indy = true;
  Save_Obmen_v_File = false;
  ModBus_Devs_Timeout = 60;
}

void RunA(bool bind) {
  ResetAll();
  Slave slave;
  if (!slave.Start()) {
    std::printf("(a) slave did not start\n");
    return;
  }
  // libmodbus's own round trip to the same slave.
  modbus_t* m = modbus_new_tcp("127.0.0.1", slave.Port());
  modbus_set_slave(m, 1);
  std::vector<double> rtt, rttIdle;
  if (modbus_connect(m) == 0) {
    uint16_t regs[125];
    for (int i = 0; i < 2000; ++i) {
      auto t0 = Clock::now();
      modbus_read_registers(m, 0, 125, regs);
      rtt.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    // The same after the idle time a polled group sees between its exchanges.
    for (int i = 0; i < 60; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(88));
      auto t0 = Clock::now();
      modbus_read_registers(m, 0, 125, regs);
      rttIdle.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    modbus_close(m);
  }
  modbus_free(m);
  const size_t own = rtt.size() + rttIdle.size();

  AddBenchDevice(1, slave.Port(), bind);
  Create_link_tx();
  Start_RM4471();
  std::this_thread::sleep_for(std::chrono::seconds(12));
  Stop_RM4471();
  slave.Stop();
  auto stamps = slave.Stamps();
  std::vector<double> periods;
  // Skip libmodbus's own requests and the first polls.
  for (size_t i = own + 3; i < stamps.size(); ++i)
    periods.push_back(std::chrono::duration<double, std::milli>(stamps[i] - stamps[i - 1]).count());
  const double waits = MandatedWaitsMs();
  std::vector<double> overhead;
  for (double p : periods) overhead.push_back((p - waits) * 1000.0);
  const double rtt50 = Percentile(rtt, 0.5);
  const double idle50 = Percentile(rttIdle, 0.5);
  const double ov50 = Percentile(overhead, 0.5);
  std::printf("(a) %s: groups measured %zu, mandated waits per group %.1f ms\n",
              bind ? "group bound to 125 tags" : "group bound to no tag", periods.size(), waits);
  std::printf("    group period p50 %.3f ms; overhead p50 %.1f us, p90 %.1f us\n", Percentile(periods, 0.5), ov50,
              Percentile(overhead, 0.9));
  std::printf("    libmodbus round trip (125 registers): back to back p50 %.1f us; after 88 ms idle p50 %.1f us\n",
              rtt50, idle50);
  std::printf("    overhead / libmodbus round trip = %.2f back to back, %.2f after idle (goal <= 1.2)\n",
              rtt50 > 0 ? ov50 / rtt50 : 0.0, idle50 > 0 ? ov50 / idle50 : 0.0);
}

void RunB() {
  ResetAll();
  AddBenchDevice(1, 1);
  Create_link_tx();
  Create_Reg_Map();
  TOpros_device th;
  th.Kol_Devices_In_Thread = 1;
  th.SizeDeviceTables(1);
  th.ModBus_dev_Thread[1] = ModBus_dev[1];
  th.ModBus_dev_Thread[1].NomerPC = 1;
  th.Tekush_Nomer = 1;
  th.Tekush_Nomer_REGISTRA_MB = 1;
  std::vector<double> holds;
  for (int i = 0; i < 20000; ++i) {
    for (int k = 1; k <= 125; ++k) th.REG_TO_OPC[k] = (i * 13 + k) & 0xFFFF;  // every tag changes
    auto t0 = Clock::now();
    th.Out_To_OPC();
    holds.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::printf("(b) scrit_sect_modbus hold, 125 registers -> 125 tags, every text changing: p50 %.1f us, p99 %.1f us\n",
              Percentile(holds, 0.5), Percentile(holds, 0.99));
}

long RssKb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void RunC(int seconds) {
  constexpr int kEndpoints = 90;
  // The slaves live in a child process so that CPU and RSS are the polling side's.
  int portsPipe[2], countsPipe[2], stopPipe[2];
  if (::pipe(portsPipe) != 0 || ::pipe(countsPipe) != 0 || ::pipe(stopPipe) != 0) return;
  pid_t child = ::fork();
  if (child == 0) {
    std::vector<std::unique_ptr<Slave>> slaves;
    for (int i = 0; i < kEndpoints; ++i) {
      slaves.push_back(std::make_unique<Slave>());
      slaves.back()->keepStamps = false;
      slaves.back()->Start();
      int p = slaves.back()->Port();
      (void)!::write(portsPipe[1], &p, sizeof p);
    }
    char c;
    (void)!::read(stopPipe[0], &c, 1);
    long total = 0;
    for (auto& s : slaves) total += s->Requests();
    (void)!::write(countsPipe[1], &total, sizeof total);
    for (auto& s : slaves) s->Stop();
    ::_exit(0);
  }
  ResetAll();
  for (int i = 1; i <= kEndpoints; ++i) {
    int p = 0;
    if (::read(portsPipe[0], &p, sizeof p) != sizeof p) return;
    AddBenchDevice(i, p);
  }
  Create_link_tx();
  const double cpu0 = CpuSeconds();
  const auto t0 = Clock::now();
  Start_RM4471();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const long rss = RssKb();
  Stop_RM4471();
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = CpuSeconds() - cpu0;
  (void)!::write(stopPipe[1], "x", 1);
  long groups = 0;
  (void)!::read(countsPipe[0], &groups, sizeof groups);
  ::waitpid(child, nullptr, 0);
  const double allowed = kEndpoints * 1000.0 / MandatedWaitsMs();
  std::printf("(c) %d endpoints x 125 registers for %.0f s: %.1f groups/s (the waits allow %.1f: %.1f%%)\n", kEndpoints,
              elapsed, groups / elapsed, allowed, 100.0 * groups / elapsed / allowed);
  std::printf("    tag updates %.0f /s; CPU %.1f%% of one core; RSS %ld MB\n", groups * 125.0 / elapsed,
              100.0 * cpu / elapsed, rss / 1024);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) seconds = std::atoi(argv[++i]);
    if (a == "--only" && i + 1 < argc) only = argv[++i];
  }
  Application_path = "/tmp";
  Application_exename = "/tmp/bench_polling";
  if (only.empty() || only == "b") RunB();
  if (only.empty() || only == "a") {
    RunA(false);
    RunA(true);
  }
  if (only.empty() || only == "c") RunC(seconds);
  return 0;
}
