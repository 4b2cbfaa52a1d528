// A libmodbus slave in the test process (Modbus TCP or RTU on a serial line), keeping every
// raw request it receives.
#pragma once
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace polltest {

// Serves a libmodbus register map from one background thread. A start call builds the context and
// the map and launches the thread; the setters write through the map unchecked, so they are valid
// from a successful start until Stop(), for addresses 0 to 599. stop_ is not cleared again, so an
// object serves one start.
class LibmodbusSlave {
 public:
  ~LibmodbusSlave() { Stop(); }

  // Modbus TCP on 127.0.0.1, port chosen by the kernel.
  bool StartTcp() {
    ctx_ = modbus_new_tcp("127.0.0.1", 0);
    if (!ctx_ || !NewMapping()) return false;
    listen_ = modbus_tcp_listen(ctx_, 4);
    if (listen_ < 0) return false;
    sockaddr_in sa{};
    // The context was given port 0, so the real port has to be asked from the listening socket.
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
    // A wait of 100 ms makes modbus_receive return on a silent line, so that the thread gets to
    // see stop_.
    modbus_set_indication_timeout(ctx_, 0, 100000);
    thread_ = std::thread([this] { RunRtu(); });
    return true;
  }

  // The thread is joined first because it uses the context, the map and the listening socket
  // released below. It may be called twice, and it also cleans up after a start that returned
  // false halfway.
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
  // When each request arrived (steady clock), in order.
  std::vector<std::chrono::steady_clock::time_point> RequestTimes() {
    std::lock_guard<std::mutex> g(m_);
    return times_;
  }

 private:
  bool NewMapping() {
    map_ = modbus_mapping_new(600, 600, 600, 600);
    return map_ != nullptr;
  }

  // The request is stored before the reply goes out, so a master that has its answer finds the
  // request in Requests(). The lock also covers modbus_reply, which reads or changes the map the
  // setters write to.
  void Serve(uint8_t* req, int n) {
    std::lock_guard<std::mutex> g(m_);
    requests_.emplace_back(req, req + n);
    times_.push_back(std::chrono::steady_clock::now());
    modbus_reply(ctx_, req, n, map_);
  }

  void RunTcp() {
    while (!stop_) {
      fd_set rd;
      FD_ZERO(&rd);
      FD_SET(listen_, &rd);
      // Waits of 50 ms here and below bound how long Stop() waits for an idle thread.
      timeval tv{0, 50000};
      if (::select(listen_ + 1, &rd, nullptr, nullptr, &tv) <= 0) continue;
      int s = modbus_tcp_accept(ctx_, &listen_);
      if (s < 0) continue;
      while (!stop_) {
        fd_set r2;
        FD_ZERO(&r2);
        FD_SET(s, &r2);
        timeval t2{0, 50000};
        int sel = ::select(s + 1, &r2, nullptr, nullptr, &t2);
        if (sel == 0) continue;
        if (sel < 0) break;
        uint8_t req[MODBUS_TCP_MAX_ADU_LENGTH];
        int n = modbus_receive(ctx_, req);
        // A negative result covers a closed connection; the loop then goes back to accepting.
        if (n < 0) break;
        if (n > 0) Serve(req, n);
      }
      ::close(s);
      // The descriptor is already closed, so the context must forget it, or modbus_close would
      // later close that number again.
      modbus_set_socket(ctx_, -1);
    }
  }

  void RunRtu() {
    while (!stop_) {
      uint8_t req[MODBUS_RTU_MAX_ADU_LENGTH];
      int n = modbus_receive(ctx_, req);
      // A time-out gives -1 and a request for another unit gives 0; neither is answered or
      // recorded.
      if (n > 0) Serve(req, n);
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
  std::vector<std::chrono::steady_clock::time_point> times_;
};

}  // namespace polltest
