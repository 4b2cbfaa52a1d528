// Host of our OPC UA server library for the benchmark: loads libopcua3.so as the daemon
// does, serves n variables, and takes commands on stdin:
//   push <seconds>   change every variable, round after round, for that long; prints "pushed <n>"
//   rss              prints "rss <kB>" of this process
//   quit
// Usage: bench_opcua_server_host <library dir> <port> <variables>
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
    } else if (cmd == "rss") {
      std::cout << "rss " << RssKb() << std::endl;
    } else if (cmd == "quit") {
      break;
    }
  }
  host.Stop();
  std::error_code ec;
  std::filesystem::remove_all(app, ec);
  return 0;
}
