// Host of our OPC UA server library for the benchmark: loads libopcua3.so as the daemon
// does, serves n variables, and takes commands on stdin:
//   push <seconds>   change every variable, round after round, for that long; prints "pushed <n>"
//   pace <n>         from now on change n variables a second, round robin, in the background
//   rss              prints "rss <kB>" of this process
//   quit
// Usage: bench_opcua_server_host <library dir> <port> <variables>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "tests/opcua/opcua_host.h"

namespace {

long RssKb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <library dir> <port> <variables>\n", argv[0]);
    return 2;
  }
  const std::string libDir = std::filesystem::absolute(argv[1]).string();
  const int port = std::atoi(argv[2]);
  const int n = std::atoi(argv[3]);
  // The application directory the library is loaded from (its key pair goes there too).
  char tmpl[] = "/tmp/bench_opcua_XXXXXX";
  const std::string app = ::mkdtemp(tmpl) ? tmpl : "/tmp";
  opcuatest::Host host;
  if (!host.Load(libDir, app, false)) {
    std::fprintf(stderr, "cannot load %s/libopcua3.so\n", libDir.c_str());
    return 1;
  }
  host.Build(n, true);
  for (int i = 1; i <= n; ++i) host.setVal(10, i, 0, 0, 0, 0, 0);
  host.Start(port);
  while (!opcuatest::PortOpen(port)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::cout << "ready" << std::endl;
  std::string cmd;
  long round = 0;
  std::atomic<bool> pacing{false};
  std::thread pacer;
  auto stopPacing = [&] {
    pacing = false;
    if (pacer.joinable()) pacer.join();
  };
  while (std::cin >> cmd) {
    if (cmd == "push") {
      double secs = 0;
      std::cin >> secs;
      long pushed = 0;
      auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(secs);
      while (std::chrono::steady_clock::now() < end) {
        ++round;
        for (int i = 1; i <= n; ++i) host.setVal(10, i, 0, static_cast<double>(round), 0, 0, 0);
        pushed += n;
      }
      std::cout << "pushed " << pushed << std::endl;
    } else if (cmd == "pace") {
      long perSecond = 0;
      std::cin >> perSecond;
      stopPacing();
      if (perSecond <= 0) continue;
      pacing = true;
      // Steps of 10 ms, each pushing its share of the variables after the last one pushed.
      pacer = std::thread([&host, &pacing, n, perSecond] {
        long next = 0, value = 0;
        const long perStep = std::max(1L, perSecond / 100);
        auto due = std::chrono::steady_clock::now();
        while (pacing) {
          for (long k = 0; k < perStep; ++k, next = (next + 1) % n)
            host.setVal(10, static_cast<int32_t>(next + 1), 0, static_cast<double>(++value), 0, 0, 0);
          due += std::chrono::milliseconds(10);
          std::this_thread::sleep_until(due);
        }
      });
    } else if (cmd == "rss") {
      std::cout << "rss " << RssKb() << std::endl;
    } else if (cmd == "quit") {
      break;
    }
  }
  stopPacing();
  host.Stop();
  std::error_code ec;
  std::filesystem::remove_all(app, ec);
  return 0;
}
