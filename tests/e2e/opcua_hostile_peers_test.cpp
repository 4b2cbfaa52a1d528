// The daemon's OPC UA server under hostile peers, each from a loopback address of its own
// (127.0.0.2 and up), while node-opcua from 127.0.0.1 is the good client: floods of
// unfinished messages with the daemon's resident memory before, during and after; a
// CreateSession flood and idle sockets; password guessing refused for one address, audited
// in the service log, while the right password (long, with Latin-1 letters) logs in from
// another.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <thread>

#include "tests/opcua/hostile_peers.h"
#include "tests/opcua/node_runner.h"
#include "tests/opcua/opcua_host.h"
#include "tests/opcua/ua_test_client.h"
#include "tests/support/daemon_fixture.h"
#include "tests/support/project_writer.h"
#include "tests/support/peer_probes.h"
#include "tests/support/test_util.h"

namespace {

using namespace std::chrono_literals;

using testutil::kPlainAllocator;
using testutil::RssKb;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct OpcuaHostilePeers : testutil::DaemonTest {
  int port = 0;
  const std::string user = "operator";
  // 80 Latin-1 letters (the library takes one byte each), 92 bytes as UTF-8.
  const std::string password = [] {
    std::string p;
    for (int k = 0; k < 10; ++k) p += "Gr\xC3\xBC\xC3\x9F" "e-Kl";  // "Grüße-Kl"
    return p;
  }();

  void StartPlant() {
    ASSERT_TRUE(opcuatest::LinkServerLibraries(app));
    testproj::ProjectSpec p;
    for (int i = 1; i <= 20; ++i) p.AddTag("T" + std::to_string(i), "1");
    p.OPC_UA_use = true, p.OPC_UA_by_pwd = true;
    p.OPC_UA_username = user, p.OPC_UA_password = password;
    port = testutil::FreeTcpPort();
    p.OPC_UA_Port = port;
    testproj::WriteProject(p, app + "/main.gprutf8");
    ASSERT_GT(StartDaemon(), 0);
    ASSERT_TRUE(WaitForFullStart()) << ServiceLog();
    ASSERT_TRUE(testutil::WaitFor([&] { return opcuatest::PortOpen(port); })) << ServiceLog();
  }

  // node-opcua from 127.0.0.1: the right password, a wrong one, anonymous.
  opcuatest::NodeResult GoodClient() {
    return opcuatest::RunNode("client_scenarios.js",
                              {"logins", "opc.tcp://127.0.0.1:" + std::to_string(port), user, password});
  }
  void ExpectGoodClientServed() {
    auto r = GoodClient();
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.json["right"], "ok:0") << r.out;
    // A single wrong password is what it always was for the client.
    EXPECT_NE(r.json["wrongPassword"].get<std::string>().find("BadUserAccessDenied"), std::string::npos) << r.out;
  }
};

}  // namespace

TEST_F(OpcuaHostilePeers, UnfinishedMessageFloodLeavesNoMemoryBehind) {
  StartPlant();
  ExpectGoodClientServed();  // what a normal day allocates is in the figure before
  const long before = RssKb(pid);
  ASSERT_GT(before, 0);

  // 192 channels from four addresses, each sending 255 chunks of 65535 bytes of a message
  // that never ends (16 MB a channel if the server kept them).
  std::atomic<long> peak{before};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), RssKb(pid));
      std::this_thread::sleep_for(50ms);
    }
  });
  {
    opcuatest::HostilePeers flood(port);
    for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) flood.PartialChunks(from, 48, 255);
    // At least 256 MB sent, and the server ending channels.
    EXPECT_TRUE(testutil::WaitFor(
        [&] { return flood.counts.chunks >= 4096 && flood.counts.closedByServer >= 500; }, 90s))
        << flood.counts.chunks << " " << flood.counts.closedByServer;
    std::cout << "flood: " << flood.counts.connections << " connections, " << flood.counts.chunks << " chunks, "
              << flood.counts.closedByServer << " ended by the server\n";
  }
  sampling = false;
  sampler.join();
  // Back within 20 MB of the size before the flood once the sockets are gone.
  long after = 0;
  const bool back = testutil::WaitFor([&] { return (after = RssKb(pid)) <= before + 20 * 1024; }, 30s);
  std::cout << "daemon RSS kB: before " << before << ", peak " << peak << ", after " << after << "\n";
  if (kPlainAllocator) {
    EXPECT_TRUE(back);
    EXPECT_LT(peak, before + 150 * 1024);  // held by the unfinished messages; gigabytes without the bound
  }
  ExpectGoodClientServed();
}

TEST_F(OpcuaHostilePeers, SessionFloodAndIdleSocketsLeaveRoomForOthers) {
  StartPlant();
  opcuatest::HostilePeers flood(port);
  const auto start = std::chrono::steady_clock::now();
  flood.CreateSessions("127.0.0.2", 20);
  ASSERT_TRUE(testutil::WaitFor([&] { return flood.counts.sessionsCreated >= 2; }));
  flood.IdleSockets("127.0.0.2", 220);
  // The flood at its bounds: sessions refused, sockets beyond the address's share closed.
  ASSERT_TRUE(testutil::WaitFor([&] { return flood.counts.sessionsRefused >= 20 && flood.counts.closedByServer >= 200; },
                                60s))
      << flood.counts.sessionsRefused << " " << flood.counts.closedByServer;
  ExpectGoodClientServed();
  ExpectGoodClientServed();
  // Two sessions of the flood's channel wait at a time, each for at most 10 s.
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  EXPECT_LE(flood.counts.sessionsCreated, 2 * (elapsed.count() / 10 + 2)) << elapsed.count();
  // The stop ends while the flood goes on.
  EXPECT_EQ(StopDaemon(30s), 0);
  flood.Stop();
  EXPECT_NE(ServiceLog().find("Сервис остановлен"), std::string::npos);
}

TEST_F(OpcuaHostilePeers, PasswordGuessingRefusesTheAddressWhileAnotherLogsIn) {
  StartPlant();
  // Three guesses a channel from 127.0.0.2 until the tenth failure refuses the address.
  opcuatest::UaTestClient c;
  int failures = 0;
  while (failures < 10) {
    ASSERT_TRUE(c.Connect(port, "127.0.0.2") && c.Hello() && c.Open() && c.CreateSession());
    for (int k = 0; k < 3 && failures < 10; ++k, ++failures)
      EXPECT_EQ(c.ActivateUser(user, "guess" + std::to_string(failures), false), ua::status::BadUserAccessDenied);
  }
  EXPECT_EQ(c.Receive(5000).type, "ERR");
  EXPECT_TRUE(c.PeerClosed());
  // From now on 127.0.0.2 does not get as far as a hello, the right password included.
  for (int k = 0; k < 20; ++k) {
    ASSERT_TRUE(c.Connect(port, "127.0.0.2"));
    EXPECT_FALSE(c.Hello()) << k;
  }
  // A user name that would start a line of its own, from another address.
  opcuatest::UaTestClient forger;
  ASSERT_TRUE(forger.Connect(port, "127.0.0.3") && forger.Hello() && forger.Open() && forger.CreateSession());
  EXPECT_EQ(forger.ActivateUser("x\n01.01.2026 00:00:00 Сервис остановлен", "p", false),
            ua::status::BadUserAccessDenied);
  // The right password from 127.0.0.1 logs in (80 Latin-1 letters, as configured).
  ExpectGoodClientServed();

  std::string svc;
  ASSERT_TRUE(testutil::WaitFor([&] {
    svc = ServiceLog();
    return svc.find("OPC UA: неудачный вход с адреса 127.0.0.1") != std::string::npos;
  })) << svc;
  // One line for the guesses of 127.0.0.2 (within the minute), one when it is refused.
  EXPECT_EQ(Count(svc, "OPC UA: неудачный вход с адреса 127.0.0.2, пользователь \"operator\" (за минуту: 1)"), 1u)
      << svc;
  EXPECT_EQ(Count(svc, "неудачный вход с адреса 127.0.0.2"), 1u) << svc;
  EXPECT_EQ(Count(svc, "OPC UA: адрес 127.0.0.2 отклоняется 60 с после 10 неудачных входов за минуту"), 1u) << svc;
  EXPECT_NE(svc.find("пользователь \"x\\n01.01.2026 00:00:00 Сервис остановлен\""), std::string::npos) << svc;
  EXPECT_EQ(svc.find("\n01.01.2026 00:00:00 Сервис"), std::string::npos) << svc;
  // Never a password, tried or right.
  EXPECT_EQ(svc.find("guess"), std::string::npos) << svc;
  EXPECT_EQ(svc.find("Gr\xC3\xBC\xC3\x9F" "e-Kl"), std::string::npos) << svc;
  EXPECT_EQ(StopDaemon(), 0);
}
