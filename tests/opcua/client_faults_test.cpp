// The client against a scripted server's faults (no real server produces them): replies cut
// short, sizes and counts far beyond what arrived, bytes that are no message, an error with
// line ends, a server that falls silent after the session or after the subscription. The
// client never crashes, allocates no more than its limits, reports the connection lost, and
// a failed connect frees what it made.
#include <gtest/gtest.h>

#include "opcua/stack/client/client_table.h"
#include "tests/opcua/scripted_server.h"
#include "tests/support/test_util.h"

using namespace opcuatest;
using Fault = ScriptedServer::Fault;

namespace {

ua::ClientLimits Quick() {
  ua::ClientLimits l;
  l.connectTimeoutMs = 2000;
  l.requestTimeoutMs = 1000;
  l.closeTimeoutMs = 200;
  return l;
}

// Client 0 with one tag, connected to `server`; gives the connect's result.
int32_t ConnectOne(ua::ClientTable& table, const ScriptedServer& server) {
  table.Resize(1);
  table.SizeTags(0, 1);
  table.RegisterTag(0, 0, ua::NodeId(1, 1));
  ua::ClientSettings s;
  s.url = server.Url();
  return table.Connect(0, s);
}

// Publish turns until the state is `want`; false when it never comes.
bool StateBecomes(ua::ClientTable& table, int32_t want) {
  return testutil::WaitFor([&] { return table.Publish(0) == want; }, std::chrono::seconds(20),
                           std::chrono::milliseconds(10));
}

}  // namespace

TEST(ClientFaults, AnsweredPublishesDeliverTheValue) {
  ScriptedServer server(Fault::None);
  ua::ClientTable table(Quick());
  ASSERT_EQ(ConnectOne(table, server), 0);
  ASSERT_TRUE(testutil::WaitFor([&] {
    table.Publish(0);
    return table.TakeChanged(0, 0);
  }));
  EXPECT_EQ(table.ReadTag(0, 0, 0.0, [](ua::ClientTag& t) { return t.d; }), 1.5);
  table.Delete(0);
  EXPECT_TRUE(testutil::WaitFor([&] { return server.ClientClosed(); }));
}

TEST(ClientFaults, BrokenRepliesLoseTheConnectionWithoutHarm) {
  const struct {
    Fault fault;
    const char* failure;
  } cases[] = {
      {Fault::TruncatedPublish, "malformed reply"},
      {Fault::HugeChunkSize, "chunk size"},
      {Fault::HugeArray, "malformed reply"},
      {Fault::Garbage, "chunk size"},
      {Fault::ErrorMessage, "server error 0x80820000 broken line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    ScriptedServer server(c.fault);
    ua::ClientTable table(Quick());
    ASSERT_EQ(ConnectOne(table, server), 0);
    EXPECT_TRUE(StateBecomes(table, 2));
    const std::string why = table.Failure(0);
    EXPECT_NE(why.find(c.failure), std::string::npos) << why;
    for (char ch : why) EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << "a server's text reaches no log raw";
    EXPECT_FALSE(table.TakeChanged(0, 0));
    table.Delete(0);
  }
}

TEST(ClientFaults, ASilentServerAfterTheSessionFailsTheConnectAndFreesItsSocket) {
  ScriptedServer server(Fault::SilentAfterSession);
  ua::ClientTable table(Quick());
  EXPECT_EQ(ConnectOne(table, server), ua::connect_result::NotSubscribed);
  EXPECT_FALSE(table.Failure(0).empty());
  EXPECT_TRUE(testutil::WaitFor([&] { return server.ClientClosed(); })) << "the socket was left open";
  EXPECT_EQ(table.Publish(0), ua::client_state::NotConnected);
}

TEST(ClientFaults, ASilentServerAfterTheSubscriptionIsLostWithinItsLifetime) {
  ScriptedServer server(Fault::SilentAfterSubscription);
  ua::ClientTable table(Quick());
  ASSERT_EQ(ConnectOne(table, server), 0);
  EXPECT_TRUE(StateBecomes(table, ua::client_state::Silent));
  EXPECT_GE(server.Publishes(), 1);
  table.Delete(0);
  EXPECT_TRUE(testutil::WaitFor([&] { return server.ClientClosed(); }));
}
