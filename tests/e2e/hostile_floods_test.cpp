// The real daemon when many peers at once reset in the middle of large replies or fill every
// connection table, on loopback: 127.0.0.2 to 127.0.0.17 stand for 16 peers, 127.0.0.1 for the
// operator. Resets never end the daemon nor keep a worker; a full table still admits the
// operator's curl and node-opcua's log-in, and each server says once what it closed for them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "tests/opcua/hostile_peers.h"
#include "tests/opcua/node_runner.h"
#include "tests/opcua/opcua_host.h"
#include "tests/support/daemon_fixture.h"
#include "tests/support/project_writer.h"
#include "tests/support/test_util.h"
#include "tests/web/http_client.h"

using namespace std::chrono_literals;

namespace {

constexpr int kPeers = 16;
std::string Peer(int k) { return "127.0.0." + std::to_string(2 + k); }

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// A connection from `from` with a small receive window, so that a large reply is still being
// sent when the peer resets it.
int ConnectSmallWindow(int port, const std::string& from) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &a.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `request`, reads the first ~1000 bytes of the reply, then resets the connection
// (SO_LINGER 0, then close); gives the bytes read.
size_t ResetAfterFirstBytes(int port, const std::string& from, const std::string& request) {
  const int fd = ConnectSmallWindow(port, from);
  if (fd < 0) return 0;
  size_t got = 0;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[1024];
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (got < 1000 && std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
  }
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
  return got;
}

// Sends `head` and `bodyPart` (the start of a longer body), then resets the connection.
bool ResetMidBody(int port, const std::string& from, const std::string& head, const std::string& bodyPart) {
  const int fd = ConnectSmallWindow(port, from);
  if (fd < 0) return false;
  const std::string out = head + bodyPart;
  size_t sent = 0;
  while (sent < out.size()) {
    const ssize_t w = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (w <= 0) break;
    sent += static_cast<size_t>(w);
  }
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
  return sent == out.size();
}

struct FloodDaemon : testutil::DaemonTest {
  testutil::TempDir scratch;
  int mimic = 0, classic = 0, ua = 0;
  const std::string kUpload = "upl0ad";

  testutil::CurlResult Curl(const std::vector<std::string>& args) { return testutil::Curl(scratch.path(), args); }
  static std::string Url(int port, const std::string& target) {
    return "http://127.0.0.1:" + std::to_string(port) + target;
  }
  // A curl from the operator's address, timed.
  testutil::CurlResult OperatorGet(int port, const std::string& target, const std::vector<std::string>& auth,
                                   std::chrono::milliseconds* took = nullptr) {
    std::vector<std::string> args = {"--max-time", "20", "--interface", "127.0.0.1"};
    args.insert(args.end(), auth.begin(), auth.end());
    args.push_back(Url(port, target));
    const auto t0 = std::chrono::steady_clock::now();
    testutil::CurlResult r = Curl(args);
    if (took) *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    return r;
  }
  // Both HTTP servers (the mimic one with the user op:pw, the classic one with the upload
  // password) and, when `opcua`, the OPC UA server with a log-in.
  void WriteProject(int tags, bool opcua) {
    testproj::ProjectSpec p;
    for (int i = 1; i <= tags; ++i) p.AddTag("T" + std::to_string(i), std::to_string(i) + ".5");
    mimic = testutil::FreeTcpPort();
    classic = testutil::FreeTcpPort();
    p.UseWebServer_svg = true;
    p.Port_WebServ_svg = mimic;
    p.UseWebServer = true;
    p.Port_WebServ = classic;
    p.AddUser("op", "pw", true);
    p.Password_for_upload_conf = kUpload;
    if (opcua) {
      ASSERT_TRUE(opcuatest::LinkServerLibraries(app));
      ua = testutil::FreeTcpPort();
      p.OPC_UA_use = true, p.OPC_UA_by_pwd = true;
      p.OPC_UA_username = "operator", p.OPC_UA_password = "secret";
      p.OPC_UA_Port = ua;
    }
    testproj::WriteProject(p, app + "/main.gprutf8");
  }
};

std::string Get(const std::string& target, const std::string& auth = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "\r\n";
}

}  // namespace

// 16 clients, each making 50 requests of every kind, read the first kilobyte of a large reply
// and reset the connection: the feed of all 15000 tags (about 400 KB), a 2 MB image of each
// server (the classic one sends the files of web/ to anyone) and a transfer download of 2 MB;
// each also resets 50 posts in the middle of their bodies. The daemon goes on with the same
// pid, serves every reply whole afterwards, and every peer's address is served again by both
// servers (no worker or connection of theirs is left behind).
TEST_F(FloodDaemon, ResetsInTheMiddleOfLargeRepliesNeverEndTheDaemon) {
  WriteProject(15000, false);
  std::string image(2 * 1024 * 1024, '\0');
  std::mt19937 rnd(7);
  for (char& c : image) c = static_cast<char>(rnd());
  std::filesystem::create_directories(app + "/web_main");
  std::filesystem::create_directories(app + "/web");
  testutil::WriteFile(app + "/web_main/big.png", image);
  testutil::WriteFile(app + "/web/big.png", image);
  testutil::WriteFile(app + "/main.gpr", image);
  ASSERT_GT(StartDaemon(), 0);
  ASSERT_TRUE(WaitForFullStart());
  const unsigned long long started = testutil::ProcessStartTime(pid);
  ASSERT_NE(started, 0u);
  const testutil::CurlResult all = OperatorGet(mimic, "/all.json", {"-u", "op:pw"});
  ASSERT_EQ(all.status, 200);
  ASSERT_GT(all.body.size(), 200000u);

  struct Target {
    int port;
    std::string request;
  };
  const std::string op = webtest::BasicAuth("op", "pw"), upload = webtest::BasicAuth("x", kUpload);
  const std::vector<Target> targets = {{mimic, Get("/all.json", op)},
                                       {mimic, Get("/big.png", op)},
                                       {classic, Get("/big.png")},
                                       {classic, Get("/main.gpr", upload)}};
  // And bodies: a POST that declares 8 MB and is reset after its first 256 KB.
  const std::string postHead = "POST /titek.php HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                               "application/octet-stream\r\nContent-Length: 8388608\r\n\r\n";
  const std::string bodyPart(256 * 1024, 'b');
  std::atomic<long> partial{0}, requests{0}, bodies{0};
  std::vector<std::thread> clients;
  for (int k = 0; k < kPeers; ++k)
    clients.emplace_back([&, k] {
      for (int i = 0; i < 50; ++i) {
        for (const Target& t : targets) {
          const size_t got = ResetAfterFirstBytes(t.port, Peer(k), t.request);
          ++requests;
          if (got >= 1000) ++partial;
        }
        if (ResetMidBody(classic, Peer(k), postHead, bodyPart)) ++bodies;
      }
    });
  for (auto& t : clients) t.join();
  std::cout << "resets: " << requests << " requests, " << partial << " reset after their first kilobyte, " << bodies
            << " bodies reset after 256 KB\n";
  EXPECT_EQ(requests.load(), kPeers * 50 * 4);
  EXPECT_GE(partial.load(), requests.load() * 9 / 10);
  EXPECT_GE(bodies.load(), kPeers * 50 * 9 / 10);

  EXPECT_EQ(testutil::ProcessStartTime(pid), started) << "the daemon ended";
  EXPECT_EQ(OperatorGet(mimic, "/all.json", {"-u", "op:pw"}).body.size(), all.body.size());
  // (Compared as a whole: a failure would print 2 MB.)
  EXPECT_TRUE(OperatorGet(mimic, "/big.png", {"-u", "op:pw"}).body == image);
  EXPECT_TRUE(OperatorGet(classic, "/big.png", {}).body == image);
  EXPECT_TRUE(OperatorGet(classic, "/main.gpr", {"-u", "x:" + kUpload}).body == image);
  for (int k = 0; k < kPeers; ++k) {
    const webtest::HttpReply r = webtest::Exchange(mimic, Get("/all.json", op), false, Peer(k).c_str());
    EXPECT_EQ(r.status, 200) << Peer(k);
    EXPECT_EQ(r.body.size(), all.body.size()) << Peer(k);
    EXPECT_EQ(webtest::Exchange(classic, Get("/titek.php"), false, Peer(k).c_str()).status, 200) << Peer(k);
  }
  EXPECT_EQ(StopDaemon(), 0);
  EXPECT_NE(ServiceLog().find("Сервис остановлен"), std::string::npos);
}

// Idle and trickling sockets from 16 addresses, each kept open again as soon as the daemon
// closes one, hold more connections than any of its tables has room for (each address within
// its share). The operator's curl is still served by both HTTP servers within 2 s, again and
// again, and node-opcua logs in within 5 s; each server writes one line for what it closed.
TEST_F(FloodDaemon, FullConnectionTablesStillAdmitTheOperator) {
  WriteProject(20, true);
  // Each HTTP server keeps a quarter of the descriptor limit (at most 4096), the OPC UA server
  // 200; the daemon inherits this process's limit, and the sockets here need as many again.
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  const long table = std::clamp<long>(static_cast<long>(lim.rlim_cur / 4), 64, 4096);
  const int perPeer = static_cast<int>(table / kPeers + table / 64 + 1), uaPerPeer = 200 / kPeers + 4;
  if (2L * kPeers * perPeer + kPeers * uaPerPeer + 200 > static_cast<long>(lim.rlim_cur))
    GTEST_SKIP() << "too few descriptors for the sockets: " << lim.rlim_cur;
  ASSERT_GT(StartDaemon(), 0);
  ASSERT_TRUE(WaitForFullStart()) << ServiceLog();
  ASSERT_TRUE(testutil::WaitFor([&] { return opcuatest::PortOpen(ua); }));

  // Each peer opens what the daemon closed again a moment later (at once, 96 threads would
  // only measure this machine's cores); the OPC UA peers come back sooner than a log-in takes.
  constexpr int kReopenMs = 200, kUaReopenMs = 50;
  const std::string trickle = "GET /titek.php HTTP/1.1\r\nHost: x\r\nX-Slow: 1\r\nX-Slow: 2\r\nX-Slow: 3\r\n";
  opcuatest::HostilePeers mimicPeers(mimic), classicPeers(classic), uaPeers(ua);
  const auto attack = std::chrono::steady_clock::now();
  for (int k = 0; k < kPeers; ++k) {
    mimicPeers.IdleSockets(Peer(k), perPeer * 3 / 4, kReopenMs);
    mimicPeers.TrickleSockets(Peer(k), perPeer - perPeer * 3 / 4, trickle, 1000, kReopenMs);
    classicPeers.IdleSockets(Peer(k), perPeer * 3 / 4, kReopenMs);
    classicPeers.TrickleSockets(Peer(k), perPeer - perPeer * 3 / 4, trickle, 1000, kReopenMs);
    uaPeers.IdleSockets(Peer(k), uaPerPeer / 2, kUaReopenMs);
    uaPeers.TrickleSockets(Peer(k), uaPerPeer - uaPerPeer / 2, std::string("HEL\x46", 4), 1000, kUaReopenMs);
  }
  // Every table full: the daemon has begun closing peers' sockets for their own newcomers.
  ASSERT_TRUE(testutil::WaitFor([&] {
    return mimicPeers.counts.closedByServer > 0 && classicPeers.counts.closedByServer > 0 &&
           uaPeers.counts.closedByServer > 0;
  }, 60s));

  // Over more than one request time-out (10 s), so that the peers' sockets are renewed.
  std::chrono::milliseconds slowest{0};
  int served = 0, rounds = 0;
  long uaSlowest = 0;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 16s) {
    ++rounds;
    std::chrono::milliseconds took{0};
    if (OperatorGet(mimic, "/all.json", {"-u", "op:pw"}, &took).status == 200) ++served;
    slowest = std::max(slowest, took);
    if (OperatorGet(classic, "/titek.php", {}, &took).status == 200) ++served;
    slowest = std::max(slowest, took);
    const opcuatest::NodeResult r = opcuatest::RunNode(
        "client_scenarios.js", {"login", "opc.tcp://127.0.0.1:" + std::to_string(ua), "operator", "secret"}, 60);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.json["right"], "ok:0") << r.out;
    uaSlowest = std::max(uaSlowest, r.json.value("rightMs", 100000L));
  }
  std::cout << "full tables: mimic peers " << mimicPeers.counts.connections << " connections, "
            << mimicPeers.counts.closedByServer << " closed; classic " << classicPeers.counts.connections << ", "
            << classicPeers.counts.closedByServer << "; OPC UA " << uaPeers.counts.connections << ", "
            << uaPeers.counts.closedByServer << "; operator served " << served << " of " << 2 * rounds
            << ", slowest HTTP " << slowest.count() << " ms, slowest OPC UA log-in " << uaSlowest << " ms\n";
  EXPECT_EQ(served, 2 * rounds);
  EXPECT_LT(slowest, 2000ms);
  EXPECT_LT(uaSlowest, 5000);
  EXPECT_EQ(StopDaemon(30s), 0);
  mimicPeers.Stop();
  classicPeers.Stop();
  uaPeers.Stop();

  // One line a minute per server: the first one came at once.
  const std::string svc = ServiceLog();
  const int minutes = static_cast<int>(
      std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - attack).count());
  for (const char* server : {"Сервер мнемосхем", "Классический веб-сервер", "OPC UA"}) {
    const int lines = Count(svc, std::string(server) + ": таблица соединений полна, закрыто ожидавших соединений: ");
    EXPECT_GE(lines, 1) << server << "\n" << svc;
    EXPECT_LE(lines, 1 + minutes) << server << "\n" << svc;
  }
  EXPECT_NE(svc.find("Сервис остановлен"), std::string::npos);
}
