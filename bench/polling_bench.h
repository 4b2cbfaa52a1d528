// Shared pieces of the polling benchmarks: libmodbus slaves in a child process, a bench
// device bound to 125 tags, and the reset of the tables between runs.
#pragma once
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "core/arrays_vars.h"
#include "core/project_records.h"
#include "polling/device_table.h"
#include "polling/polling_thread.h"
#include "tests/support/libmodbus_slave.h"

namespace pollbench {

using benchutil::Clock;

inline double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

inline bool ReadAll(int fd, void* p, size_t n) {
  auto* b = static_cast<char*>(p);
  while (n) {
    ssize_t r = ::read(fd, b, n);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

inline bool WriteAll(int fd, const void* p, size_t n) {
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
inline double MandatedWaitsMs() {
  const PollingTimings& t = Polling_timings();
  return t.afterTcpSendMs + t.beforeTcpReadMs + ModBus_Devs_Timeout.load() + t.afterReceiveMs + t.devicePauseMs +
         t.passEndPauseMs;
}

// Device d (1-based) at 127.0.0.1:port with one 125-register group, bound to 125 tags
// unless `bind` is false.
inline void AddBenchDevice(int d, int port, bool bind = true) {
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

// Empty tables, the application directory `dir`, polling switched on.
inline void ResetAll(const std::string& dir) {
  ResetArraysVars();
  ResetDeviceTable();
  Application_path = dir;
  Application_exename = dir + "/dedirar";
  OpenF_GPR = dir + "/main.gpr";
  Start_opros = true;
  Use_Indy = true;
  Save_Obmen_v_File = false;
  ModBus_Devs_Timeout = 60;
}

}  // namespace pollbench
