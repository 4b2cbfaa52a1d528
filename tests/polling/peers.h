// Test peers for the polling tests: the pymodbus slave script, socat pty pairs, and a scripted
// TCP peer for replies no real slave sends (split, late, bad CRC, foreign unit).
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_io.h"
#include "platform/owned_thread.h"
#include "platform/tcp_client.h"
#include "polling/frame_utils.h"
#include "tests/support/test_util.h"

namespace polltest {

// A child process with its stdin and stdout on pipes.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { Kill(); }

  bool Start(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      int devnull = ::open("/dev/null", O_WRONLY);
      if (devnull >= 0) ::dup2(devnull, 2);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    return pid_ > 0;
  }

  // One line of the child's output (without LF), or "" after the time-out.
  std::string ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::string();
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char tmp[512];
      ssize_t n = ::read(stdout_, tmp, sizeof tmp);
      if (n <= 0) return std::string();
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

  bool Send(const std::string& line) {
    std::string l = line + "\n";
    return ::write(stdin_, l.data(), l.size()) == static_cast<ssize_t>(l.size());
  }

  void Kill() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
    if (pid_ > 0) {
      // Closing stdin ends the slave; give it a moment, then force it.
      for (int i = 0; i < 50; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    pid_ = -1;
    if (stdout_ >= 0) ::close(stdout_);
    stdout_ = -1;
  }

  int Pid() const { return pid_; }

 private:
  int pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buf_;
};

inline std::string PeerScript() { return std::string(DEDIRAR_SOURCE_DIR) + "/scripts/peers/modbus_slave.py"; }

// The pymodbus slave (Debian's pymodbus under /usr/bin/python3).
class PyModbusSlave {
 public:
  // mode: "tcp", "rtu-tcp" or "serial" (then `device` is the line, `port` unused).
  bool Start(const std::string& mode, const std::string& units = "1", const std::string& device = "",
             int port = 0) {
    std::vector<std::string> argv = {"/usr/bin/python3", PeerScript(), "--mode", mode, "--units", units};
    if (mode == "serial") {
      argv.insert(argv.end(), {"--device", device});
    } else {
      argv.insert(argv.end(), {"--port", std::to_string(port)});
    }
    if (!proc_.Start(argv)) return false;
    std::string first = proc_.ReadLine(std::chrono::seconds(30));
    if (first.rfind("PORT ", 0) == 0) {
      port_ = std::stoi(first.substr(5));
      return true;
    }
    return first == "READY";
  }
  int Port() const { return port_; }
  // table: co, di, hr or ir; address from 0.
  bool Set(int unit, const std::string& table, int address, const std::vector<int>& values) {
    std::string cmd = "set " + std::to_string(unit) + " " + table + " " + std::to_string(address);
    for (int v : values) cmd += " " + std::to_string(v);
    return proc_.Send(cmd) && proc_.ReadLine() == "OK";
  }
  void Stop() { proc_.Kill(); }

 private:
  ChildProcess proc_;
  int port_ = 0;
};

// A socat pair of pseudo-terminals: two linked serial lines.
class SocatPair {
 public:
  explicit SocatPair(const std::string& dir) : a_(dir + "/ttyA"), b_(dir + "/ttyB") {}
  bool Start() {
    const std::string spec1 = "pty,raw,echo=0,link=" + a_;
    const std::string spec2 = "pty,raw,echo=0,link=" + b_;
    if (!proc_.Start({"/usr/bin/socat", spec1, spec2})) return false;
    return testutil::WaitFor([&] { return ::access(a_.c_str(), F_OK) == 0 && ::access(b_.c_str(), F_OK) == 0; },
                             std::chrono::seconds(10));
  }
  const std::string& A() const { return a_; }
  const std::string& B() const { return b_; }

 private:
  std::string a_, b_;
  ChildProcess proc_;
};

// Reads one request from a connection: the first byte (waiting), then what follows within a
// short gap.
inline std::vector<uint8_t> ReadRequest(platform::TcpClient& c) {
  std::vector<uint8_t> req;
  req.push_back(c.ReadByte());
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    uint8_t tmp[600];
    size_t n = c.ReadAvailable(tmp, sizeof tmp);
    req.insert(req.end(), tmp, tmp + n);
  }
  return req;
}

// A TCP peer that answers each request as its script says. Serves one connection at a time.
class ScriptedPeer {
 public:
  using Script = std::function<void(platform::TcpClient& conn, const std::vector<uint8_t>& req, int index)>;

  explicit ScriptedPeer(Script s) : script_(std::move(s)), server_(&stop_) {
    server_.Listen("127.0.0.1", 0);
    thread_ = std::thread([this] { Run(); });
  }
  ~ScriptedPeer() {
    stop_.Request();
    if (thread_.joinable()) thread_.join();
  }
  int Port() const { return server_.Port(); }
  int Requests() const { return count_.load(); }
  int Connections() const { return connections_.load(); }
  // Closes the connection being served (the peer hangs up).
  void DropConnection() { drop_ = true; }

 private:
  void Run() {
    while (!stop_.Requested()) {
      auto conn = server_.Accept(-1);
      if (!conn) continue;
      ++connections_;
      conn->ReadTimeout = 200;
      drop_ = false;
      while (!stop_.Requested() && !drop_) {
        try {
          std::vector<uint8_t> req = ReadRequest(*conn);
          int idx = count_++;
          script_(*conn, req, idx);
        } catch (const platform::TcpError& e) {
          if (std::string(e.what()).find("timed out") != std::string::npos) continue;
          break;
        }
      }
    }
  }

  Script script_;
  platform::StopSignal stop_;
  platform::TcpServer server_;
  std::thread thread_;
  std::atomic<int> count_{0};
  std::atomic<int> connections_{0};
  std::atomic<bool> drop_{false};
};

// An RTU reply to function 3/4 with the given registers, CRC appended.
inline std::vector<uint8_t> RtuRegisterReply(uint8_t unit, uint8_t fn, const std::vector<int>& regs) {
  std::vector<uint8_t> f = {unit, fn, static_cast<uint8_t>(regs.size() * 2)};
  for (int r : regs) {
    f.push_back(static_cast<uint8_t>(r >> 8));
    f.push_back(static_cast<uint8_t>(r & 0xFF));
  }
  uint16_t crc = Oprocdevice::Crc16(f.data(), f.size());
  f.push_back(static_cast<uint8_t>(crc & 0xFF));
  f.push_back(static_cast<uint8_t>(crc >> 8));
  return f;
}

// Wraps an RTU frame (CRC dropped) into Modbus TCP with the transaction of `req`.
inline std::vector<uint8_t> WrapTcp(const std::vector<uint8_t>& req, const std::vector<uint8_t>& rtu) {
  std::vector<uint8_t> f(rtu.size() + 4);
  f[0] = req[0];
  f[1] = req[1];
  f[5] = static_cast<uint8_t>(rtu.size() - 2);
  std::copy(rtu.begin(), rtu.end() - 2, f.begin() + 6);
  return f;
}

}  // namespace polltest
