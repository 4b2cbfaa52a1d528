// The mimic server's good client with and without an attack from another address, in one run
// (bench/web_hostile.sh pins the server and this program to cores of their own):
//   1. a kept-alive client on 127.0.0.1 asks for a feed `n` times, then a client that opens a
//      new connection per request n/4 times: latency p50/p99;
//   2. the same while 127.0.0.2 holds 900 idle sockets and 100 that send one header line a
//      second (reconnecting those the server closes);
//   3. the attack ends.
// The server's resident set before, at its peak and after comes from /proc/<pid>/status.
//   bench_web_hostile <port> <server pid> [document=/all.json] [requests=2000]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "tests/support/test_util.h"

namespace {

// A socket from `from` to the server, without Nagle's delay (as for every client here).
int Connect(int port, const char* from) { return testutil::ConnectFrom(port, from, {.noDelay = true}); }

// kB of a "VmRSS:" or "VmHWM:" line of the process's status.
long StatusKb(int pid, const char* field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

// One kept-alive client: request, whole reply by Content-Length, again.
class Client {
 public:
  // `fresh`: a new connection for each request (as a browser that opens one), else kept alive.
  Client(int port, std::string doc, bool fresh = false) : port_(port), fresh_(fresh), req_("GET " + doc + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                        "Authorization: Basic YmVuY2g6YmVuY2gtcGFzcw==\r\n\r\n") {}
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Latency in microseconds; negative on failure.
  double Once() {
    const auto t0 = benchutil::Clock::now();
    if (fd_ < 0) fd_ = Connect(port_, "127.0.0.1");
    if (fd_ < 0 || ::send(fd_, req_.data(), req_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req_.size())) return Fail();
    buf_.clear();
    size_t headEnd = std::string::npos, want = 0;
    char tmp[65536];
    for (;;) {
      const ssize_t r = ::recv(fd_, tmp, sizeof tmp, 0);
      if (r <= 0) return Fail();
      buf_.append(tmp, static_cast<size_t>(r));
      if (headEnd == std::string::npos && (headEnd = buf_.find("\r\n\r\n")) != std::string::npos) {
        if (buf_.compare(9, 3, "200") != 0) return Fail();
        const size_t cl = buf_.find("Content-Length: ");
        want = headEnd + 4 + std::strtoul(buf_.c_str() + cl + 16, nullptr, 10);
      }
      if (headEnd != std::string::npos && buf_.size() >= want) break;
    }
    bytes_ = buf_.size();
    if (fresh_) Fail();
    return std::chrono::duration<double, std::micro>(benchutil::Clock::now() - t0).count();
  }
  size_t Bytes() const { return bytes_; }

 private:
  double Fail() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return -1;
  }
  int port_;
  bool fresh_;
  std::string req_, buf_;
  int fd_ = -1;
  size_t bytes_ = 0;
};

struct Figures {
  double p50 = 0, p99 = 0;
  int failed = 0;
};

Figures Measure(Client& c, int n) {
  std::vector<double> us;
  Figures f;
  for (int i = 0; i < n; ++i) {
    const double t = c.Once();
    if (t < 0) ++f.failed;
    else us.push_back(t);
  }
  f.p50 = benchutil::Percentile(us, 0.5);
  f.p99 = benchutil::Percentile(us, 0.99);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <port> <server pid> [document] [requests]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]), pid = std::atoi(argv[2]);
  const std::string doc = argc > 3 ? argv[3] : "/all.json";
  const int n = argc > 4 ? std::atoi(argv[4]) : 2000;

  Client good(port, doc), fresh(port, doc, true);
  Measure(good, n / 10);  // warm-up
  std::printf("document %s, %zu bytes a reply, %d requests a phase, one kept-alive client\n", doc.c_str(), good.Bytes(), n);
  const long rssBefore = StatusKb(pid, "VmRSS:");
  const Figures quiet = Measure(good, n);
  const Figures quietFresh = Measure(fresh, n / 4);

  // The attack: 900 idle sockets and 100 trickling ones from 127.0.0.2.
  std::atomic<bool> stop{false};
  std::atomic<long> rssPeak{rssBefore};
  std::atomic<int> held{0}, reconnects{0};
  std::thread attacker([&] {
    std::vector<int> idle, trickle;
    for (int i = 0; i < 900; ++i)
      if (int fd = Connect(port, "127.0.0.2"); fd >= 0) idle.push_back(fd);
    for (int i = 0; i < 100; ++i)
      if (int fd = Connect(port, "127.0.0.2"); fd >= 0) trickle.push_back(fd);
    for (int fd : trickle) ::send(fd, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL);
    held = static_cast<int>(idle.size() + trickle.size());
    while (!stop) {
      for (int& fd : trickle)
        if (::send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL) <= 0) {
          ::close(fd);
          fd = Connect(port, "127.0.0.2");
          if (fd >= 0) ::send(fd, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL);
          ++reconnects;
        }
      for (int i = 0; i < 10 && !stop; ++i) {
        const long r = StatusKb(pid, "VmRSS:");
        if (r > rssPeak) rssPeak = r;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    for (int fd : idle) ::close(fd);
    for (int fd : trickle)
      if (fd >= 0) ::close(fd);
  });
  while (held.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const Figures attacked = Measure(good, n);
  const Figures attackedFresh = Measure(fresh, n / 4);
  // Long enough for the server to close trickling sockets at least once.
  while (reconnects.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop = true;
  attacker.join();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const Figures after = Measure(good, n / 4);
  const long rssAfter = StatusKb(pid, "VmRSS:");

  std::printf("without attack: p50 %.0f us, p99 %.0f us, failed %d\n", quiet.p50, quiet.p99, quiet.failed);
  std::printf("with 900 idle + 100 trickling sockets from 127.0.0.2 (%d connected, %d reconnects): p50 %.0f us, "
              "p99 %.0f us, failed %d\n",
              held.load(), reconnects.load(), attacked.p50, attacked.p99, attacked.failed);
  std::printf("new connection per request: without attack p50 %.0f us, p99 %.0f us, failed %d; with it p50 %.0f us, "
              "p99 %.0f us, failed %d\n",
              quietFresh.p50, quietFresh.p99, quietFresh.failed, attackedFresh.p50, attackedFresh.p99,
              attackedFresh.failed);
  std::printf("after the attack: p50 %.0f us, p99 %.0f us, failed %d\n", after.p50, after.p99, after.failed);
  std::printf("server RSS: before %ld kB, peak %ld kB, after %ld kB (high-water mark %ld kB)\n", rssBefore,
              rssPeak.load(), rssAfter, StatusKb(pid, "VmHWM:"));
  std::printf("ratio p99 with attack / without: kept-alive %.2f, new connections %.2f\n",
              quiet.p99 > 0 ? attacked.p99 / quiet.p99 : 0.0, quietFresh.p99 > 0 ? attackedFresh.p99 / quietFresh.p99 : 0.0);
  return 0;
}
