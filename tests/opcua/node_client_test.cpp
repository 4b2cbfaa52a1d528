// The server libraries, loaded as the daemon loads them, with node-opcua as the client.
#include <gtest/gtest.h>

#include "tests/opcua/node_runner.h"
#include "tests/opcua/opcua_host.h"
#include "tests/support/test_util.h"

using namespace opcuatest;

namespace {

// Members are destroyed in reverse order, so Host's destructor stops the server and joins its
// thread before the application directory object goes.
class NodeClientTest : public ::testing::Test {
 protected:
  testutil::TempDir app;  // the application directory the library is loaded from
  Host host;
  int port = 0;

  // Variable 2 is Boolean and the others Double. The helper returns void because the ASSERT macros
  // need that, and it waits for both the running flag and an accepted connection, so a client
  // started next finds the port open.
  void StartServer(int n, bool byPassword = false, const std::string& user = "", const std::string& pwd = "") {
    ASSERT_TRUE(host.Load(LibraryDir(), app.path(), byPassword));
    host.Build(n, true, [](int i) { return i == 2; });
    // Type and value must agree with what Build declared: 0 for Boolean, 10 for Double. Variable 1
    // starts at 1.0; variable 2 has 0 in the integer argument and 2 in the double one, and the
    // browse test expects it to read false.
    for (int i = 1; i <= n; ++i) host.setVal(i == 2 ? 0 : 10, i, 0, i, 0, 0, 0);
    port = FreePort();
    host.Start(port, byPassword, user, pwd);
    ASSERT_TRUE(testutil::WaitFor([&] { return host.getrunning(true) && PortOpen(port); }));
  }
  std::string Url() const { return "opc.tcp://127.0.0.1:" + std::to_string(port); }
};

}  // namespace

TEST_F(NodeClientTest, BrowsesReadsAndWritesFifteenThousandVariables) {
  StartServer(15000);
  auto r = RunNode("client_scenarios.js", {"browse_read_write", Url(), "15000"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  const auto& j = r.json;
  ASSERT_EQ(j["endpoints"].size(), 1u);
  EXPECT_EQ(j["endpoints"][0]["policy"], "http://opcfoundation.org/UA/SecurityPolicy#None");
  EXPECT_EQ(j["endpoints"][0]["tokens"], nlohmann::json::array({"anonymous"}));
  EXPECT_EQ(j["count"], 15000);
  // At least 15 pages for 15000 references means 1000 or fewer a page on average.
  EXPECT_GE(j["pages"], 15);  // BrowseNext carried the rest
  EXPECT_EQ(j["first"], "Tag1");
  EXPECT_EQ(j["last"], "Tag15000");
  EXPECT_EQ(j["firstNode"], "ns=1;i=1");
  EXPECT_EQ(j["goodValues"], 15000);
  EXPECT_EQ(j["value1"], 1);
  EXPECT_EQ(j["value2"], false);
  EXPECT_GE(j["sourceYear"], 2024);  // never 1601
  EXPECT_EQ(j["attrs"]["browseName"], "1:Tag1");
  EXPECT_EQ(j["attrs"]["displayName"], "Tag1");
  EXPECT_EQ(j["attrs"]["nodeClass"], 2);
  // These are the standard's type ids, 11 for Double and 1 for Boolean, each one above the
  // library's own codes 10 and 0.
  EXPECT_EQ(j["attrs"]["dataType"], "ns=0;i=11");
  EXPECT_EQ(j["attrs"]["boolDataType"], "ns=0;i=1");
  // Access level 3 is the read bit (1) plus the write bit (2), as Build was asked for writable
  // variables.
  EXPECT_EQ(j["attrs"]["accessLevel"], 3);
  EXPECT_EQ(j["attrs"]["valueRank"], -1);
  EXPECT_EQ(j["writes"], nlohmann::json::array({"Good", "Good", "Good", "BadOutOfRange", "BadOutOfRange",
                                                 "BadTypeMismatch", "BadNotWritable"}));
  EXPECT_EQ(j["namespaces"][1], "urn:dedirar:varevazad");
  EXPECT_EQ(j["serverState"], 0);
  // Only the accepted writes reached the callback, with all three readings.
  auto w = host.Writes();
  // Seven writes were tried and the first three were Good, so a fourth record would mean that a
  // refused write had reached the callback.
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0].index, 1);
  EXPECT_EQ(w[0].d, 3.75);
  EXPECT_EQ(w[1].index, 2);
  EXPECT_TRUE(w[1].b);
  EXPECT_EQ(w[1].i, 1);
  EXPECT_EQ(w[2].d, 1e-7);
}

TEST_F(NodeClientTest, PasswordServerAdmitsOnlyItsUser) {
  StartServer(3, true, "operator", "Pa55word");
  auto r = RunNode("client_scenarios.js", {"logins", Url(), "operator", "Pa55word"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.json["right"], "ok:0");
  EXPECT_NE(r.json["wrongPassword"].get<std::string>().find("BadUserAccessDenied"), std::string::npos)
      << r.json["wrongPassword"];
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(r.json["anonymous"].get<std::string>().rfind("refused:", 0), 0u) << r.json["anonymous"];
}

// The login that the password server takes is tried here against a server started without one: it
// must be refused while anonymous gets in.
TEST_F(NodeClientTest, AnonymousServerRefusesUserNames) {
  StartServer(3);
  auto r = RunNode("client_scenarios.js", {"logins", Url(), "operator", "Pa55word"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.json["right"].get<std::string>().rfind("refused:", 0), 0u) << r.json["right"];
  EXPECT_EQ(r.json["anonymous"], "ok:0");
}

TEST_F(NodeClientTest, SubscriptionOfFifteenThousandItemsGetsEveryPush) {
  StartServer(15000);
  NodeProcess node;
  node.Start("client_scenarios.js", {"subscribe", Url(), "15000"});
  // Pushing waits for the script's marker file, so that no push comes before the script reports
  // its subscription.
  ASSERT_TRUE(testutil::WaitFor([&] { return std::filesystem::exists(node.Dir() + "/subscribed"); },
                                std::chrono::seconds(90)))
      << testutil::ReadFile(node.Dir() + "/stderr");
  // Pushed from another thread than the server's, as the change pipeline does.
  std::thread pusher([&] {
    // The added half makes each pushed number differ from the starting one: variable 1 goes from 1
    // to 1.5.
    for (int i = 1; i <= 15000; ++i) host.setVal(10, i, 0, i + 0.5, 0, 0, 0);
  });
  // Joined before an ASSERT below can return, since destroying a joinable std::thread ends the
  // program.
  pusher.join();
  auto r = node.Wait(90);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.json["first"], 15000);
  // Variable 2 is Boolean: its push of 2.5 reads as true, so it is not counted as "right".
  EXPECT_EQ(r.json["changed"], 15000);
  EXPECT_EQ(r.json["wrong"], 1);
}

// Renewal must not disturb ordinary traffic: at least two renewals have to happen in the run, with
// more than ten reads and none of them bad.
TEST_F(NodeClientTest, ShortTokenLifetimeIsRenewed) {
  StartServer(3);
  auto r = RunNode("client_scenarios.js", {"renewal", Url(), "1500"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_GE(r.json["renewals"], 2);
  EXPECT_GT(r.json["reads"], 10);
  EXPECT_EQ(r.json["bad"], 0);
}

TEST_F(NodeClientTest, ClientReconnectsAfterServerRestart) {
  StartServer(3);
  NodeProcess node;
  node.Start("client_scenarios.js", {"reconnect", Url()});
  ASSERT_TRUE(testutil::WaitFor([&] { return std::filesystem::exists(node.Dir() + "/ready"); },
                                std::chrono::seconds(60)))
      << testutil::ReadFile(node.Dir() + "/stderr");
  // Stop joins the thread of the run call, so that call has returned before the two checks below.
  host.Stop();
  EXPECT_FALSE(host.getrunning(true));
  EXPECT_FALSE(PortOpen(port));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The same port is used again because the client still holds the old URL; the address space is
  // not built a second time.
  host.Start(port);
  ASSERT_TRUE(testutil::WaitFor([&] { return host.getrunning(true); }));
  std::atomic<bool> done{false};
  std::thread pusher([&] {
    // Alternating 777 and 776 keeps the value changing however long the client takes to come back,
    // so a late subscription still sees 777.
    while (!done) {
      host.setVal(10, 1, 0, 777, 0, 0, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      host.setVal(10, 1, 0, 776, 0, 0, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  auto r = node.Wait(90);
  // The flag must be set before the join, or the pushing loop would never end.
  done = true;
  pusher.join();
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(r.json["got777"].get<bool>());
  EXPECT_GE(r.json["reestablished"], 1);
}
