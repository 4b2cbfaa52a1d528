// What a peer can make the server hold before it logs in, and failed log-ins per address:
// one unfinished message of at most 64 KiB, few sessions waiting for activation, a quarter
// of the connections per address, an address refused for a while after ten failed log-ins.
// Other addresses of 127.0.0.0/8 stand for other peers.
#include <gtest/gtest.h>

#include <mutex>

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
  AuthConfig auth;
  auth.anonymous = false;
  auth.userName = "op";
  auth.password = "right";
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
