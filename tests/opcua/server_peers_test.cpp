// What a peer can make the server hold before it logs in, and failed log-ins per address:
// one unfinished message of at most 64 KiB, few sessions waiting for activation, a quarter
// of the connections per address, room made in a full table, an address refused for a while
// after ten failed log-ins, failures answered as the host paces them.
// Other addresses of 127.0.0.0/8 stand for other peers.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "tests/opcua/server_fixture.h"

using namespace ua;
using namespace opcuatest;

namespace {

// A read of n values: about 18 bytes a node.
std::string ReadBody(UaTestClient& c, int n) {
  ReadRequest r;
  for (int i = 0; i < n; ++i) r.nodesToRead.push_back(ReadValueId{NodeId(1, 1), attr::Value, "", {}});
  return c.Encode(r);
}

bool OpenChannel(UaTestClient& c, int port, const std::string& from) {
  return c.Connect(port, from) && c.Hello() && c.Open();
}

struct AuditRecord {
  std::string peer, user;
  int failures = 0, refusedSeconds = 0;
};
std::mutex auditMutex;
std::vector<AuditRecord> audits;
void Audit(const char* peer, const char* user, int32_t len, int32_t failures, int32_t refused) {
  std::lock_guard lk(auditMutex);
  audits.push_back(AuditRecord{peer, std::string(user, static_cast<size_t>(len)), failures, refused});
}
// Log-in by user name: op with the password "right".
AuthConfig OpLogin() {
  AuthConfig auth;
  auth.anonymous = false;
  auth.userName = "op";
  auth.password = "right";
  return auth;
}

std::vector<AuditRecord> Audits() {
  std::lock_guard lk(auditMutex);
  return audits;
}

}  // namespace

TEST_F(ServerTest, UnfinishedMessageBeforeLoginIsBounded) {
  Build(1);
  Start();
  // A small request in chunks is still served before a log-in.
  UaTestClient c;
  ASSERT_TRUE(OpenChannel(c, port, ""));
  CreateSessionRequest cs;
  cs.sessionName = std::string(3000, 's');
  cs.requestedSessionTimeout = 60000;
  c.SendRaw(c.Frame(msg::CreateSessionRequest, c.Encode(cs), 1024));
  CreateSessionResponse csr;
  ASSERT_TRUE(c.ReadResponse(csr));
  // Over 64 KiB in chunks: the channel ends once the bound is passed.
  const std::string frames = c.Frame(msg::ReadRequest, ReadBody(c, 5000), 65535);
  ASSERT_GT(frames.size(), 65536u);
  c.SendRaw(frames);
  Received r = c.Receive(5000);
  EXPECT_EQ(r.type, "ERR");
  EXPECT_EQ(r.error, status::BadTcpMessageTooLarge) << std::hex << r.error;
  EXPECT_TRUE(c.PeerClosed());

  // Logged in, the same message is served.
  UaTestClient in;
  Connect(in);
  ReadResponse resp;
  in.SendRaw(in.Frame(msg::ReadRequest, ReadBody(in, 5000), 8192));
  ASSERT_TRUE(in.ReadResponse(resp));
  EXPECT_EQ(resp.results.size(), 5000u);
}

TEST_F(ServerTest, SessionsWaitingForActivationAreFewPerChannelAndAddress) {
  Build(1);
  server.Limits().maxSessions = 12;  // a quarter: 3 waiting sessions per address
  Start();
  CreateSessionRequest req;
  req.requestedSessionTimeout = 60000;
  auto create = [&](UaTestClient& c) {
    CreateSessionResponse resp;
    StatusCode fault = 0;
    if (c.Call(msg::CreateSessionRequest, req, resp, &fault)) {
      c.authToken = resp.authenticationToken;
      return status::Good;
    }
    return fault;
  };
  UaTestClient a, b;
  ASSERT_TRUE(OpenChannel(a, port, "127.0.0.2"));
  EXPECT_EQ(create(a), status::Good);
  EXPECT_EQ(create(a), status::Good);
  EXPECT_EQ(create(a), status::BadTooManySessions);  // two per channel
  // Once one is activated the channel may start another.
  EXPECT_EQ(a.ActivateAnonymous(), status::Good);
  EXPECT_EQ(create(a), status::Good);
  ASSERT_TRUE(OpenChannel(b, port, "127.0.0.2"));
  EXPECT_EQ(create(b), status::Good);
  EXPECT_EQ(create(b), status::BadTooManySessions);  // the address has three waiting
  // Another address is not held back.
  UaTestClient other;
  Connect(other);
  // A closed channel's sessions that were never activated go with it.
  a.Close();
  EXPECT_TRUE(testutil::WaitFor([&] { return create(b) == status::Good; }));
}

TEST_F(ServerTest, OneAddressHoldsAQuarterOfTheConnections) {
  Build(1);
  server.Limits().maxConnections = 8;
  Start();
  UaTestClient a1, a2, a3;
  ASSERT_TRUE(OpenChannel(a1, port, "127.0.0.2"));
  ASSERT_TRUE(OpenChannel(a2, port, "127.0.0.2"));
  ASSERT_TRUE(a3.Connect(port, "127.0.0.2"));
  EXPECT_TRUE(a3.PeerClosed());
  UaTestClient b;
  Connect(b);
  a1.Close();
  EXPECT_TRUE(testutil::WaitFor([&] { return OpenChannel(a3, port, "127.0.0.2"); }));
}

TEST_F(ServerTest, FailedLoginsRefuseTheAddressForAWhile) {
  Build(1);
  const AuthConfig auth = OpLogin();
  server.Limits().addressRefusalMs = 2000;
  server.SetLoginAudit(&Audit);
  {
    std::lock_guard lk(auditMutex);
    audits.clear();
  }
  Start(auth);
  // Three tries a channel, then a new one, until the tenth failure refuses the address.
  int failures = 0;
  UaTestClient c;
  while (failures < 10) {
    ASSERT_TRUE(OpenChannel(c, port, "127.0.0.2"));
    ASSERT_TRUE(c.CreateSession());
    for (int k = 0; k < 3 && failures < 10; ++k, ++failures)
      EXPECT_EQ(c.ActivateUser("op", "guess" + std::to_string(failures), false), status::BadUserAccessDenied);
  }
  EXPECT_EQ(c.Receive(5000).type, "ERR");
  EXPECT_TRUE(c.PeerClosed());
  // Refused meanwhile, even with the right password; other addresses log in.
  ASSERT_TRUE(c.Connect(port, "127.0.0.2"));
  EXPECT_TRUE(c.PeerClosed());
  UaTestClient good;
  ASSERT_TRUE(OpenChannel(good, port, "127.0.0.1"));
  ASSERT_TRUE(good.CreateSession());
  EXPECT_EQ(good.ActivateUser("op", "right", true), status::Good);

  const auto a = Audits();
  ASSERT_EQ(a.size(), 11u);
  for (int k = 0; k < 10; ++k) {
    EXPECT_EQ(a[k].peer, "127.0.0.2");
    EXPECT_EQ(a[k].user, "op");
    EXPECT_EQ(a[k].failures, k + 1);
    EXPECT_EQ(a[k].refusedSeconds, 0);
  }
  EXPECT_EQ(a[10].failures, 10);
  EXPECT_EQ(a[10].refusedSeconds, 2);

  // Once the time is over the address logs in again.
  EXPECT_TRUE(testutil::WaitFor(
      [&] {
        UaTestClient again;
        return OpenChannel(again, port, "127.0.0.2") && again.CreateSession() &&
               again.ActivateUser("op", "right", false) == status::Good;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(200)));
}

namespace {

std::atomic<int32_t> paceAnswer{0};
std::atomic<int> paceAsked{0};
int32_t Pace(const char*) {
  ++paceAsked;
  return paceAnswer.load();
}

std::mutex shedMutex;
std::vector<std::pair<int32_t, int32_t>> shedReports;
void ShedReport(int32_t shed, int32_t addresses) {
  std::lock_guard lk(shedMutex);
  shedReports.emplace_back(shed, addresses);
}
std::vector<std::pair<int32_t, int32_t>> ShedReports() {
  std::lock_guard lk(shedMutex);
  return shedReports;
}

}  // namespace

// A full table admits a newcomer by closing a connection without an activated session: the
// oldest of the address that has most of them, and only for an address with none waiting or
// at least two fewer (peers that reconnect at once close neither a newcomer's channel in the
// middle of its log-in nor each other's in turn); a logged-in channel is never closed for it,
// however old. The host hears of it at once, then at most once a minute.
TEST_F(ServerTest, AFullTableClosesTheOldestConnectionNotLoggedInOfTheBusiestAddress) {
  Build(1);
  server.Limits().maxConnections = 8;  // two per address
  server.Limits().helloTimeoutMs = 120000;
  server.SetShedReport(&ShedReport);
  {
    std::lock_guard lk(shedMutex);
    shedReports.clear();
  }
  Start();
  UaTestClient in;  // the oldest of all, logged in
  Connect(in);
  std::vector<std::unique_ptr<UaTestClient>> idle;
  for (const char* from : {"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3", "127.0.0.4", "127.0.0.4", "127.0.0.5"}) {
    idle.push_back(std::make_unique<UaTestClient>());
    ASSERT_TRUE(idle.back()->Connect(port, from));
    // One at a time, so that the server's order is the order here.
    ASSERT_TRUE(idle.back()->Hello());
  }
  for (auto& c : idle) EXPECT_FALSE(c->PeerClosed(50));
  // Two newcomers. Three addresses have two waiting: the oldest of them all goes first. Then
  // 127.0.0.2 has one left, and the oldest of 127.0.0.3 goes.
  UaTestClient n1, n2;
  ASSERT_TRUE(OpenChannel(n1, port, "127.0.0.6"));
  EXPECT_TRUE(idle[0]->PeerClosed());
  EXPECT_FALSE(idle[1]->PeerClosed(100));
  ASSERT_TRUE(OpenChannel(n2, port, "127.0.0.7"));
  EXPECT_TRUE(idle[2]->PeerClosed());
  for (size_t k : {1, 3, 4, 5, 6}) EXPECT_FALSE(idle[k]->PeerClosed(50)) << k;
  // The logged-in channel still works.
  ReadRequest rr;
  rr.nodesToRead.push_back(ReadValueId{NodeId(1, 1), attr::Value, "", {}});
  ReadResponse resp;
  ASSERT_TRUE(in.Call(msg::ReadRequest, rr, resp));
  EXPECT_EQ(resp.results.size(), 1u);
  // No room is made for an address at its share, nor for one that has about as many waiting
  // as the busiest (peers that reconnect at once would close each other's sockets in turn).
  for (const char* from : {"127.0.0.4", "127.0.0.5"}) {
    UaTestClient refused;
    ASSERT_TRUE(refused.Connect(port, from));
    EXPECT_TRUE(refused.PeerClosed()) << from;
  }
  for (size_t k : {1, 3, 4, 5, 6}) EXPECT_FALSE(idle[k]->PeerClosed(50)) << k;
  // The first shed is told at once; the second waits for its minute.
  ASSERT_TRUE(testutil::WaitFor([&] { return !ShedReports().empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto reports = ShedReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], std::make_pair(1, 1));
}

// The host paces the answers to failed log-ins: a failure is answered only when its hold is
// over, while another channel logs in meanwhile; a refused one closes its channel without an
// answer. The right password never asks the host.
TEST_F(ServerTest, FailedLoginsAreAnsweredAsTheHostPacesThem) {
  Build(1);
  const AuthConfig auth = OpLogin();
  server.SetLoginPace(&Pace);
  paceAsked = 0;
  paceAnswer = 1500;
  Start(auth);
  UaTestClient guesser, good;
  ASSERT_TRUE(OpenChannel(guesser, port, "127.0.0.2") && guesser.CreateSession());
  ASSERT_TRUE(OpenChannel(good, port, "127.0.0.3") && good.CreateSession());
  std::atomic<bool> answered{false};
  StatusCode guessed = 0;
  const auto t0 = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration took{};
  std::thread guess([&] {
    guessed = guesser.ActivateUser("op", "wrong", false);
    took = std::chrono::steady_clock::now() - t0;
    answered = true;
  });
  ASSERT_TRUE(testutil::WaitFor([&] { return paceAsked.load() == 1; }));
  EXPECT_EQ(good.ActivateUser("op", "right", false), status::Good);
  EXPECT_FALSE(answered.load());  // still held: the right password went past it
  guess.join();
  EXPECT_EQ(guessed, status::BadUserAccessDenied);
  EXPECT_GE(took, std::chrono::milliseconds(1500));
  EXPECT_EQ(paceAsked.load(), 1);

  // Refused: no answer, the channel closes once the time is over.
  paceAnswer = -300;
  UaTestClient refused;
  ASSERT_TRUE(OpenChannel(refused, port, "127.0.0.4") && refused.CreateSession());
  EXPECT_EQ(refused.ActivateUser("op", "wrong", false), status::BadCommunicationError);
  EXPECT_TRUE(refused.PeerClosed());
  EXPECT_EQ(paceAsked.load(), 2);
}
