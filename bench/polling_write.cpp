// Write-path benchmark: latency from the write request (SetNewValueToPerem) on a Modbus TCP tag
// to its frame arriving at a libmodbus slave,
//  (a) with a free slot, beside the read-path group period of the same polling thread;
//  (b) with 50 writes queued behind the slot, drained by a timer ticking every --tick ms
//      (the product ticks every 1000 ms).
// Usage: bench_polling_write [--n N] [--tick MS] [--skip-queue]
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

#include "bench/bench_util.h"
#include "core/arrays_vars.h"
#include "core/engine.h"
#include "polling/device_table.h"
#include "polling/polling_service.h"
#include "polling/polling_thread.h"
#include "tests/support/libmodbus_slave.h"

namespace {

using benchutil::Clock;
using benchutil::Percentile;

// The benchmark's slave: time-stamps each read and each write (with the written word).
class Slave {
 public:
  // The handler is set before StartTcp, so the first request is already stamped. In a Modbus TCP
  // frame the function code is byte 7. A function 16 request carries its first data word in bytes
  // 13 and 14, high byte first, hence the check for 15 bytes: 2003 arrives as 7 and 211, and 7 *
  // 256 + 211 gives it back.
  bool Start() {
    slave_.OnRequest = [this](const uint8_t* req, int n, modbus_mapping_t*) {
      // Taken before the lock, so that waiting for m_ does not count as latency.
      const auto now = Clock::now();
      std::lock_guard<std::mutex> g(m_);
      if (req[7] == 16 && n >= 15)
        writes_.push_back({now, req[13] * 256 + req[14]});
      else if (req[7] == 3)
        reads_.push_back(now);
    };
    slave_.keep_requests = false;
    return slave_.StartTcp();
  }
  void Stop() { slave_.Stop(); }
  int Port() const { return slave_.Port(); }
  struct Write {
    Clock::time_point at;
    int value;
  };
  // Hands out a copy made under m_, so callers can index it while the handler goes on appending.
  std::vector<Write> Writes() {
    std::lock_guard<std::mutex> g(m_);
    return writes_;
  }
  std::vector<Clock::time_point> Reads() {
    std::lock_guard<std::mutex> g(m_);
    return reads_;
  }

 private:
  testutil::LibmodbusSlave slave_;
  std::mutex m_;
  std::vector<Write> writes_;
  std::vector<Clock::time_point> reads_;
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void Report(const char* what, const std::vector<double>& v) {
  std::printf("  %-44s n=%zu p50=%.2f p90=%.2f p99=%.2f max=%.2f ms\n", what, v.size(), Percentile(v, 0.5),
              Percentile(v, 0.9), Percentile(v, 0.99), Percentile(v, 1.0));
}

// Tests cond before the deadline, so it runs at least once even with a zero limit. False means the
// time ran out.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// N stamps give N - 1 periods; none or one gives an empty list.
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
  // AppName and TopicName repeat the device's Name and the register's Name_Tag. Both tables are
  // filled before Create_link_tx, and polling starts after it.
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
  // Keeps the connect and the first polls out of the figures.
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
    // With the slot or the queue still occupied, the next figure would include time spent behind
    // an earlier write.
    WaitUntil([] { return Nomer_dev_WRITE.load() == 0 && Kol_BuferWrite.load() == 0; }, std::chrono::seconds(10));
    // 37 and 97 share no factor, so 97 writes in a row get 97 different pauses from 3 to 99 ms: 3,
    // 40, 77, 17 and so on.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + (i * 37) % 97));  // land anywhere in the group cycle
    // Counted before the request, so index `before` is the frame this request causes.
    const size_t before = slave.Writes().size();
    const auto t0 = Clock::now();
    SetNewValueToPerem("w", std::to_string(i % 1000));
    if (!WaitUntil([&] { return slave.Writes().size() > before; }, std::chrono::seconds(10))) break;
    // Uses the slave's own stamp, which leaves out the 200 us polling step of WaitUntil.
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
    // Read before the timer thread exists, so no tick has moved anything yet.
    const int queued = Kol_BuferWrite.load();
    std::thread timer([&] {
      while (!stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(tickMs));
        M_Timer_BuferTimer();
        std::lock_guard<std::mutex> g(tm);
        // Stamped after M_Timer_BuferTimer returns, so the figures exclude the tick's own work.
        ticks.push_back(Clock::now());
      }
    });
    // At the default tick this allows 70 s, while 50 queued writes moved one per tick need about
    // 50 s.
    WaitUntil([&] { return slave.Writes().size() >= before + 51; }, std::chrono::milliseconds(tickMs * 60 + 10000));
    stop = true;
    // After the join nothing appends to ticks, so the loop below reads it without tm.
    timer.join();
    auto w = slave.Writes();
    std::vector<double> fromTick;
    // Starts at the second write, as the first went into the slot without a tick. Ticks are in
    // time order, so the last match is the nearest one before the frame: ticks at 1000 and 2000 ms
    // and a frame at 2030 give 30 ms. A frame with no earlier tick is left out.
    for (size_t k = before + 1; k < w.size(); ++k) {
      Clock::time_point last{};
      for (auto t : ticks)
        if (t <= w[k].at) last = t;
      if (last != Clock::time_point{}) fromTick.push_back(Ms(w[k].at - last));
    }
    bool inOrder = true;
    // The values sent rise by one from 2000, so the fourth frame must carry 2003.
    for (size_t k = before; k < w.size(); ++k) inOrder = inOrder && w[k].value == 2000 + static_cast<int>(k - before);
    std::printf("(b) 51 writes at once, %d queued behind the slot, timer tick %d ms\n", queued, tickMs);
    // Index before + 50 exists only once all 51 frames have arrived; otherwise this line is not
    // printed.
    if (w.size() >= before + 51)
      std::printf("  %-44s %.1f ms (%s)\n", "request -> frame at slave, 51st write", Ms(w[before + 50].at - t0),
                  inOrder ? "all in order" : "OUT OF ORDER");
    Report("tick that moved it -> frame at slave", fromTick);
  }
  // Polling stops first, while the slave can still answer.
  Stop_RM4471();
  slave.Stop();
  return 0;
}
