// A libmodbus slave in the test or benchmark process (Modbus TCP or RTU on a serial line),
// keeping every raw request it receives unless told not to.
#pragma once
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testutil {

class LibmodbusSlave {
 public:
  ~LibmodbusSlave() { Stop(); }

  // Sees each request (and may change the registers) before the slave answers it; runs on
  // the slave's thread under its lock.
  std::function<void(const uint8_t* req, int n, modbus_mapping_t* map)> OnRequest;
  // Benchmarks that send many requests keep none of them.
  bool keep_requests = true;

  // Modbus TCP on 127.0.0.1, port chosen by the kernel.
  bool StartTcp() {
    ctx_ = modbus_new_tcp("127.0.0.1", 0);
    if (!ctx_ || !NewMapping()) return false;
    listen_ = modbus_tcp_listen(ctx_, 4);
    if (listen_ < 0) return false;
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { RunTcp(); });
    return true;
  }

  // RTU on `device` (one end of a pty pair), answering only unit `unit`.
  bool StartRtu(const std::string& device, int unit, int baud = 9600) {
    ctx_ = modbus_new_rtu(device.c_str(), baud, 'N', 8, 1);
    if (!ctx_ || !NewMapping()) return false;
    modbus_set_slave(ctx_, unit);
    if (modbus_connect(ctx_) != 0) return false;
    modbus_set_indication_timeout(ctx_, 0, 100000);
    thread_ = std::thread([this] { RunRtu(); });
    return true;
  }

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listen_ >= 0) ::close(listen_);
    listen_ = -1;
    if (ctx_) {
      modbus_close(ctx_);
      modbus_free(ctx_);
    }
    ctx_ = nullptr;
    if (map_) modbus_mapping_free(map_);
    map_ = nullptr;
  }

  int Port() const { return port_; }
  void SetHolding(int addr, uint16_t v) {
    std::lock_guard<std::mutex> g(m_);
    map_->tab_registers[addr] = v;
  }
  void SetInput(int addr, uint16_t v) {
    std::lock_guard<std::mutex> g(m_);
    map_->tab_input_registers[addr] = v;
  }
  void SetCoil(int addr, uint8_t v) {
    std::lock_guard<std::mutex> g(m_);
    map_->tab_bits[addr] = v;
  }
  void SetDiscrete(int addr, uint8_t v) {
    std::lock_guard<std::mutex> g(m_);
    map_->tab_input_bits[addr] = v;
  }
  std::vector<std::vector<uint8_t>> Requests() {
    std::lock_guard<std::mutex> g(m_);
    return requests_;
  }
  // When each request arrived, in order. Over TCP it is the kernel's receive time of the
  // request's first byte (on loopback: when the master sent it), so the slave's own
  // scheduling adds no jitter.
  std::vector<std::chrono::system_clock::time_point> RequestTimes() {
    std::lock_guard<std::mutex> g(m_);
    return times_;
  }

 private:
  bool NewMapping() {
    map_ = modbus_mapping_new(600, 600, 600, 600);
    return map_ != nullptr;
  }

  void Serve(uint8_t* req, int n, std::chrono::system_clock::time_point arrived) {
    std::lock_guard<std::mutex> g(m_);
    if (keep_requests) {
      requests_.emplace_back(req, req + n);
      times_.push_back(arrived);
    }
    if (OnRequest) OnRequest(req, n, map_);
    modbus_reply(ctx_, req, n, map_);
  }

  // The kernel's receive time of the next byte waiting on the socket (peeked, not read);
  // now when the kernel gives none.
  static std::chrono::system_clock::time_point ArrivalTime(int s) {
    char byte;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    if (::recvmsg(s, &mh, MSG_PEEK | MSG_DONTWAIT) > 0) {
      for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec ts;
          std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
          return std::chrono::system_clock::time_point(
              std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                             std::chrono::nanoseconds(ts.tv_nsec)));
        }
      }
    }
    return std::chrono::system_clock::now();
  }

  void RunTcp() {
    while (!stop_) {
      fd_set rd;
      FD_ZERO(&rd);
      FD_SET(listen_, &rd);
      timeval tv{0, 50000};
      if (::select(listen_ + 1, &rd, nullptr, nullptr, &tv) <= 0) continue;
      int s = modbus_tcp_accept(ctx_, &listen_);
      if (s < 0) continue;
      const int on = 1;
      ::setsockopt(s, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
      while (!stop_) {
        fd_set r2;
        FD_ZERO(&r2);
        FD_SET(s, &r2);
        timeval t2{0, 50000};
        int sel = ::select(s + 1, &r2, nullptr, nullptr, &t2);
        if (sel == 0) continue;
        if (sel < 0) break;
        const auto arrived = ArrivalTime(s);
        uint8_t req[MODBUS_TCP_MAX_ADU_LENGTH];
        int n = modbus_receive(ctx_, req);
        if (n < 0) break;
        if (n > 0) Serve(req, n, arrived);
      }
      ::close(s);
      modbus_set_socket(ctx_, -1);
    }
  }

  void RunRtu() {
    while (!stop_) {
      uint8_t req[MODBUS_RTU_MAX_ADU_LENGTH];
      int n = modbus_receive(ctx_, req);
      if (n > 0) Serve(req, n, std::chrono::system_clock::now());
    }
  }

  modbus_t* ctx_ = nullptr;
  modbus_mapping_t* map_ = nullptr;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex m_;
  std::vector<std::vector<uint8_t>> requests_;
  std::vector<std::chrono::system_clock::time_point> times_;
};

}  // namespace testutil
