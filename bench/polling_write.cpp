// Write-path benchmark: latency from the write request (SetNewValueToPerem) on a Modbus TCP tag
// to its frame arriving at a libmodbus slave,
//  (a) with a free slot, beside the read-path group period of the same polling thread;
//  (b) with 50 writes queued behind the slot, drained by a timer ticking every --tick ms
//      (the product ticks every 1000 ms).
// Usage: bench_polling_write [--n N] [--tick MS] [--skip-queue]
// libmodbus is loaded at run time (libmodbus.so.5), so the benchmark needs no extra link.
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/arrays_vars.h"
#include "core/tag_engine.h"
#include "platform/dynamic_library.h"
#include "polling/device_table.h"
#include "polling/polling_service.h"
#include "polling/polling_thread.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Modbus {
  platform::DynamicLibrary lib;
  decltype(&modbus_new_tcp) new_tcp = nullptr;
  decltype(&modbus_tcp_listen) tcp_listen = nullptr;
  decltype(&modbus_tcp_accept) tcp_accept = nullptr;
  decltype(&modbus_receive) receive = nullptr;
  decltype(&modbus_reply) reply = nullptr;
  decltype(&modbus_mapping_new) mapping_new = nullptr;
  bool Load() {
    if (!lib.Load("libmodbus.so.5")) return false;
    return lib.Resolve("modbus_new_tcp", new_tcp) && lib.Resolve("modbus_tcp_listen", tcp_listen) &&
           lib.Resolve("modbus_tcp_accept", tcp_accept) && lib.Resolve("modbus_receive", receive) &&
           lib.Resolve("modbus_reply", reply) && lib.Resolve("modbus_mapping_new", mapping_new);
  }
};
Modbus mb;

// A libmodbus slave that time-stamps each read and each write (with the written word).
class Slave {
 public:
  bool Start() {
    ctx_ = mb.new_tcp("127.0.0.1", 0);
    map_ = mb.mapping_new(0, 0, 200, 0);
    listen_ = mb.tcp_listen(ctx_, 4);
    if (listen_ < 0) return false;
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { Run(); });
    return true;
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int Port() const { return port_; }
  struct Write {
    Clock::time_point at;
    int value;
  };
  std::vector<Write> Writes() {
    std::lock_guard<std::mutex> g(m_);
    return writes_;
  }
  std::vector<Clock::time_point> Reads() {
    std::lock_guard<std::mutex> g(m_);
    return reads_;
  }

 private:
  void Run() {
    while (!stop_) {
      fd_set rd;
      FD_ZERO(&rd);
      FD_SET(listen_, &rd);
      timeval tv{0, 100000};
      if (::select(listen_ + 1, &rd, nullptr, nullptr, &tv) <= 0) continue;
      int s = mb.tcp_accept(ctx_, &listen_);
      if (s < 0) continue;
      while (!stop_) {
        fd_set r2;
        FD_ZERO(&r2);
        FD_SET(s, &r2);
        timeval t2{0, 100000};
        int sel = ::select(s + 1, &r2, nullptr, nullptr, &t2);
        if (sel == 0) continue;
        if (sel < 0) break;
        uint8_t req[MODBUS_TCP_MAX_ADU_LENGTH];
        int n = mb.receive(ctx_, req);
        if (n < 0) break;
        if (n == 0) continue;
        const auto now = Clock::now();
        {
          std::lock_guard<std::mutex> g(m_);
          if (req[7] == 16 && n >= 15)
            writes_.push_back({now, req[13] * 256 + req[14]});
          else if (req[7] == 3)
            reads_.push_back(now);
        }
        mb.reply(ctx_, req, n, map_);
      }
      ::close(s);
    }
  }
  modbus_t* ctx_ = nullptr;
  modbus_mapping_t* map_ = nullptr;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex m_;
  std::vector<Write> writes_;
  std::vector<Clock::time_point> reads_;
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * (v.size() - 1) + 0.5)];
}

void Report(const char* what, const std::vector<double>& v) {
  std::printf("  %-44s n=%zu p50=%.2f p90=%.2f p99=%.2f max=%.2f ms\n", what, v.size(), Percentile(v, 0.5),
              Percentile(v, 0.9), Percentile(v, 0.99), Percentile(v, 1.0));
}

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

std::vector<double> ReadPeriods(const std::vector<Clock::time_point>& reads) {
  std::vector<double> p;
  for (size_t i = 1; i < reads.size(); ++i) p.push_back(Ms(reads[i] - reads[i - 1]));
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  int n = 200;
  int tickMs = 1000;
  bool queue = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--n" && i + 1 < argc) n = std::atoi(argv[++i]);
    if (a == "--tick" && i + 1 < argc) tickMs = std::atoi(argv[++i]);
    if (a == "--skip-queue") queue = false;
  }
  if (!mb.Load()) {
    std::printf("libmodbus.so.5 not found\n");
    return 1;
  }
  char tmpl[] = "/tmp/bench_write_XXXXXX";
  Application_path = ::mkdtemp(tmpl);
  Application_exename = Application_path + "/app";
  Start_opros = true;
  Use_Indy = true;
  Save_Obmen_v_File = false;
  ModBus_Devs_Timeout = 60;

  Slave slave;
  if (!slave.Start()) return 1;
  TModBus_dev& dev = ModBus_dev[1];
  dev.Name = "PLC";
  dev.RTU_TCP = 1;
  dev.IP_adress = "127.0.0.1";
  dev.PortTCP = slave.Port();
  dev.AdressOfUstr = 1;
  dev.SetGroupCount(1);
  TREG_MB& g = dev.Group_of_REG[1];
  g.NachReg_Xxxx = 1;
  g.DlinaZaprosa_Xxxx = 10;
  g.Type_OF_REG = 4;
  g.SetTagCount(2);
  g.TagS[1].Name_Tag = "v";
  g.TagS[1].Nomer_Regist = 1;
  g.TagS[2].Name_Tag = "w";
  g.TagS[2].Nomer_Regist = 2;
  Kol_ModBus_dev = 1;
  for (const char* name : {"v", "w"}) {
    const int t = ++kolTXT;
    ResetTag(Tx[t]);
    Tx[t].perem = name;
    Tx[t].AppName = "PLC";
    Tx[t].TopicName = name;
    Tx[t].slot = 123;
  }
  Create_link_tx();
  Start_RM4471();
  WaitUntil([&] { return slave.Reads().size() > 20; }, std::chrono::seconds(10));

  std::printf("Modbus TCP write path (loopback libmodbus slave, reply wait %d ms, one device, one group)\n",
              ModBus_Devs_Timeout.load());
  // Read-path group period with no writes.
  const size_t r0 = slave.Reads().size();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  auto reads = slave.Reads();
  Report("group period, reads only", ReadPeriods(std::vector<Clock::time_point>(reads.begin() + static_cast<long>(r0), reads.end())));

  // (a) free slot.
  std::vector<double> lat;
  const size_t readsBefore = slave.Reads().size();
  for (int i = 0; i < n; ++i) {
    WaitUntil([] { return Nomer_dev_WRITE.load() == 0 && Kol_BuferWrite.load() == 0; }, std::chrono::seconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + (i * 37) % 97));  // land anywhere in the group cycle
    const size_t before = slave.Writes().size();
    const auto t0 = Clock::now();
    SetNewValueToPerem("w", std::to_string(i % 1000));
    if (!WaitUntil([&] { return slave.Writes().size() > before; }, std::chrono::seconds(10))) break;
    lat.push_back(Ms(slave.Writes()[before].at - t0));
  }
  reads = slave.Reads();
  Report("(a) request -> frame at slave, free slot", lat);
  Report("group period while writing", ReadPeriods(std::vector<Clock::time_point>(reads.begin() + static_cast<long>(readsBefore), reads.end())));

  if (queue) {
    // (b) 50 writes queued behind the one in the slot, the timer ticking every tickMs.
    std::atomic<bool> stop{false};
    std::mutex tm;
    std::vector<Clock::time_point> ticks;
    WaitUntil([] { return Nomer_dev_WRITE.load() == 0; }, std::chrono::seconds(10));
    const size_t before = slave.Writes().size();
    const auto t0 = Clock::now();
    for (int k = 0; k <= 50; ++k) SetNewValueToPerem("w", std::to_string(2000 + k));
    const int queued = Kol_BuferWrite.load();
    std::thread timer([&] {
      while (!stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(tickMs));
        M_Timer_BuferTimer();
        std::lock_guard<std::mutex> g(tm);
        ticks.push_back(Clock::now());
      }
    });
    WaitUntil([&] { return slave.Writes().size() >= before + 51; }, std::chrono::milliseconds(tickMs * 60 + 10000));
    stop = true;
    timer.join();
    auto w = slave.Writes();
    std::vector<double> fromTick;
    for (size_t k = before + 1; k < w.size(); ++k) {
      Clock::time_point last{};
      for (auto t : ticks)
        if (t <= w[k].at) last = t;
      if (last != Clock::time_point{}) fromTick.push_back(Ms(w[k].at - last));
    }
    bool inOrder = true;
    for (size_t k = before; k < w.size(); ++k) inOrder = inOrder && w[k].value == 2000 + static_cast<int>(k - before);
    std::printf("(b) 51 writes at once, %d queued behind the slot, timer tick %d ms\n", queued, tickMs);
    if (w.size() >= before + 51)
      std::printf("  %-44s %.1f ms (%s)\n", "request -> frame at slave, 51st write", Ms(w[before + 50].at - t0),
                  inOrder ? "all in order" : "OUT OF ORDER");
    Report("tick that moved it -> frame at slave", fromTick);
  }
  Stop_RM4471();
  slave.Stop();
  return 0;
}
