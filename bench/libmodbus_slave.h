// Shared by the polling benchmarks: libmodbus loaded at run time (libmodbus.so.5, so the
// benchmarks need no extra link), a loopback Modbus TCP slave on its own thread and a
// percentile helper.
#pragma once
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "platform/dynamic_library.h"

namespace benchmb {

using Clock = std::chrono::steady_clock;

struct Modbus {
  platform::DynamicLibrary lib;
  decltype(&modbus_new_tcp) new_tcp = nullptr;
  decltype(&modbus_tcp_listen) tcp_listen = nullptr;
  decltype(&modbus_tcp_accept) tcp_accept = nullptr;
  decltype(&modbus_receive) receive = nullptr;
  decltype(&modbus_reply) reply = nullptr;
  decltype(&modbus_mapping_new) mapping_new = nullptr;
  decltype(&modbus_mapping_free) mapping_free = nullptr;
  decltype(&modbus_connect) connect = nullptr;
  decltype(&modbus_read_registers) read_registers = nullptr;
  decltype(&modbus_set_slave) set_slave = nullptr;
  decltype(&modbus_close) close = nullptr;
  decltype(&modbus_free) free = nullptr;
  bool Load() {
    if (!lib.Load("libmodbus.so.5")) return false;
    return lib.Resolve("modbus_new_tcp", new_tcp) && lib.Resolve("modbus_tcp_listen", tcp_listen) &&
           lib.Resolve("modbus_tcp_accept", tcp_accept) && lib.Resolve("modbus_receive", receive) &&
           lib.Resolve("modbus_reply", reply) && lib.Resolve("modbus_mapping_new", mapping_new) &&
           lib.Resolve("modbus_mapping_free", mapping_free) && lib.Resolve("modbus_connect", connect) &&
           lib.Resolve("modbus_read_registers", read_registers) && lib.Resolve("modbus_set_slave", set_slave) &&
           lib.Resolve("modbus_close", close) && lib.Resolve("modbus_free", free);
  }
};
inline Modbus mb;

// A libmodbus TCP slave on 127.0.0.1 (port chosen by the kernel) with 200 holding registers.
// OnRequest sees each request (and may change the registers) before the slave answers it.
class Slave {
 public:
  std::function<void(const uint8_t* req, int n, modbus_mapping_t* map)> OnRequest;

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
        if (OnRequest) OnRequest(req, n, map_);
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
};

// The p-quantile (0..1) of v, nearest rank; 0 for no values.
inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * (v.size() - 1) + 0.5)];
}

}  // namespace benchmb
