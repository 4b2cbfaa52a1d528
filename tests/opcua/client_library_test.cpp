// The built client library against our own server in this process: values and types of
// the subscribed tags, bad statuses, writes by the node's type, log-in by user name with the
// password encrypted, a stopped server seen as lost, and a connect cut short by a delete from
// another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "opcua/stack/client/client_table.h"
#include "tests/opcua/client_lib.h"
#include "tests/opcua/server_fixture.h"

using namespace opcuatest;

namespace {

class ClientLibraryTest : public ServerTest {
 protected:
  ClientLib lib;

  void SetUp() override { ASSERT_TRUE(lib.Load()); }
  void TearDown() override {
    // The client closes before the server goes.
    if (lib.Delete_server_dll) lib.Delete_server_dll(0);
    ServerTest::TearDown();
  }
  std::string Url() const { return "opc.tcp://127.0.0.1:" + std::to_string(port); }

  // Client 0 with tags ns=1;i=1..n.
  void Register(int n) {
    ASSERT_EQ(lib.create_din_arrays_cli(1), 0);
    ASSERT_EQ(lib.create_din_array_tag(0, n), 0);
    for (int k = 0; k < n; ++k) ASSERT_EQ(lib.AddNumeric(0, k, 1, k + 1), 0);
  }
};

}  // namespace

TEST_F(ClientLibraryTest, SubscribedTagsTakeValuesTypesAndStatuses) {
  Build(3, true, [](int i) { return i == 2; });
  server.SetValue(10, 1, 0, 12.5, 0, 0, 0);
  server.SetValue(0, 2, 1, 0, 0, 0, 0);
  server.SetValue(10, 3, 0, -0.25, 0, 0, 0);
  Start();
  Register(3);
  ASSERT_EQ(lib.Connect(0, Url()), 0);
  ASSERT_TRUE(lib.PublishUntil(0, [&] {
    return lib.Get_is_changed_tag_dll(0, 0) + lib.Get_is_changed_tag_dll(0, 1) + lib.Get_is_changed_tag_dll(0, 2) == 3;
  })) << lib.lastState;
  EXPECT_EQ(lib.Get_type_tag_dll(0, 0), 10);
  EXPECT_EQ(lib.Get_type_tag_dll(0, 1), 0);
  EXPECT_EQ(lib.Get_status_tag_dll(0, 0), 0);
  EXPECT_EQ(lib.Get_double_val_tag_dll(0, 0), 12.5);
  EXPECT_TRUE(lib.Get_bool_val_tag_dll(0, 1));
  EXPECT_EQ(lib.Get_double_val_tag_dll(0, 2), -0.25);
  EXPECT_GT(lib.Get_source_timesamp_tag_dll(0, 0), 0);
  EXPECT_GT(lib.Get_server_timesamp_tag_dll(0, 0), 0);
  EXPECT_NE(lib.Get_monitor_id_tag_dll(0, 0), 0);
  EXPECT_FALSE(lib.Get_is_changed_tag_dll(0, 0)) << "the flag goes down once read";

  server.SetValue(10, 1, 0, 42.75, 0, 0, 0);
  ASSERT_TRUE(lib.NextChange(0, 0));
  EXPECT_EQ(lib.Get_double_val_tag_dll(0, 0), 42.75);
  server.SetQuality(3, ua::status::Bad, 0, 0);
  ASSERT_TRUE(lib.NextChange(0, 2));
  EXPECT_NE(lib.Get_status_tag_dll(0, 2), 0);
  // Tags the client does not have read as nothing.
  EXPECT_FALSE(lib.Get_is_changed_tag_dll(0, 3));
  EXPECT_FALSE(lib.Get_is_changed_tag_dll(5, 0));
  EXPECT_EQ(lib.Get_type_tag_dll(5, 0), -1);
}

TEST_F(ClientLibraryTest, ANodeTheServerDoesNotHaveIsReportedBadOnce) {
  Build(1);
  Start();
  ASSERT_EQ(lib.create_din_arrays_cli(1), 0);
  ASSERT_EQ(lib.create_din_array_tag(0, 2), 0);
  ASSERT_EQ(lib.AddNumeric(0, 0, 1, 1), 0);
  const std::string id = "no.such.node";
  uint8_t buf[351] = {};
  std::memcpy(buf, id.data(), id.size());
  ASSERT_EQ(lib.add_tag_to_cli_dll(0, 1, 1, static_cast<int32_t>(id.size()), buf, 350), 0);
  ASSERT_EQ(lib.Connect(0, Url()), 0);
  EXPECT_TRUE(lib.Get_is_changed_tag_dll(0, 1));
  EXPECT_NE(lib.Get_status_tag_dll(0, 1), 0);
  EXPECT_EQ(lib.Get_monitor_id_tag_dll(0, 1), 0);
  ASSERT_TRUE(lib.NextChange(0, 0));
  EXPECT_FALSE(lib.Get_is_changed_tag_dll(0, 1));
}

TEST_F(ClientLibraryTest, WritesReachTheServerInTheNodesType) {
  Build(2, true, [](int i) { return i == 2; });
  Start();
  Register(2);
  ASSERT_EQ(lib.Connect(0, Url()), 0);
  // Waited writes give the server's answer; plain writes only send.
  EXPECT_EQ(lib.write_tag_highlevel_dll(0, 0, 10, 21.7, 21, false), 0);
  EXPECT_EQ(lib.write_tag_dll(0, 1, 0, 1, 1, true), 0);
  // Sent before the caller knew the type: the node's own type picks the argument.
  EXPECT_EQ(lib.write_tag_highlevel_dll(0, 0, 0, 3.5, 3, false), 0);
  ASSERT_TRUE(testutil::WaitFor([&] {
    lib.Subscriptions_manuallySendPublishRequest_dll(0);
    return Writes().size() >= 3;
  }));
  auto w = Writes();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0].index, 1);
  EXPECT_DOUBLE_EQ(w[0].d, 21.7);
  EXPECT_EQ(w[1].index, 2);
  EXPECT_TRUE(w[1].b);
  EXPECT_DOUBLE_EQ(w[2].d, 3.5);
  // No such tag, or a client that is not connected: nothing sent.
  EXPECT_LT(lib.write_tag_dll(0, 7, 10, 1, 1, true), 0);
  EXPECT_LT(lib.write_tag_dll(3, 0, 10, 1, 1, true), 0);
}

TEST_F(ClientLibraryTest, LogsInByUserNameWithTheEncryptedPassword) {
  Build(1);
  server.SetValue(10, 1, 0, 7, 0, 0, 0);
  ua::AuthConfig auth;
  auth.anonymous = false;
  auth.userName = "operator";
  auth.password = "s3cret-pass";
  Start(auth);
  Register(1);
  EXPECT_EQ(lib.Connect(0, Url(), true, "operator", "wrong"), 3);
  EXPECT_EQ(lib.Connect(0, Url(), false, "operator", "s3cret-pass"), 3) << "anonymous is not offered";
  ASSERT_EQ(lib.Connect(0, Url(), true, "operator", "s3cret-pass"), 0);
  ASSERT_TRUE(lib.NextChange(0, 0));
  EXPECT_EQ(lib.Get_double_val_tag_dll(0, 0), 7);
}

TEST_F(ClientLibraryTest, AStoppedServerIsSeenAsLostAndTheClientConnectsAgain) {
  Build(1);
  Start();
  Register(1);
  ASSERT_EQ(lib.Connect(0, Url()), 0);
  ASSERT_TRUE(lib.NextChange(0, 0));
  server.Stop();
  runner.join();
  EXPECT_FALSE(lib.PublishUntil(0, [] { return false; }));
  EXPECT_GE(lib.lastState, 2);
  lib.Delete_server_dll(0);
  EXPECT_NE(lib.Connect(0, Url()), 0) << "nobody listens";
  Start();
  ASSERT_EQ(lib.Connect(0, "opc.tcp://127.0.0.1:" + std::to_string(port)), 0);
  ASSERT_TRUE(lib.NextChange(0, 0));
}

TEST_F(ClientLibraryTest, ADeleteFromAnotherThreadCutsAConnectShort) {
  // A peer that takes the connection and never answers.
  int port = 0;
  const int fd = ListenOnLoopback(port);
  Register(0);
  std::atomic<int> result{-100};
  std::thread t([&] { result = lib.Connect(0, "opc.tcp://127.0.0.1:" + std::to_string(port)); });
  const int peer = ::accept(fd, nullptr, nullptr);  // the client is now waiting for an answer
  lib.Delete_server_dll(0);
  // Far below the request time-out the connect would otherwise wait for.
  EXPECT_TRUE(testutil::WaitFor([&] { return result.load() != -100; }, std::chrono::seconds(5)));
  t.join();
  EXPECT_NE(result.load(), 0);
  ::close(peer);
  ::close(fd);
}

TEST_F(ClientLibraryTest, TheBrowseClientCountsEndpointsAndListsAFolder) {
  Build(3);
  Start();
  uint8_t url[351] = {};
  const std::string u = Url();
  std::memcpy(url, u.data(), u.size());
  const auto len = static_cast<int32_t>(u.size());
  EXPECT_EQ(lib.UA_getEndpoints_dll(len, url, 350), 1);
  ASSERT_EQ(lib.UA_connect_and_browse_dll(len, 1, 80000, url, 350), 0);
  ASSERT_EQ(lib.UA_get_bresp_resultssize_dll(), 1);
  ASSERT_EQ(lib.UA_get_bresp_results_referencessize_dll(0), 3);
  uint8_t info[101] = {};
  const int32_t n = lib.UA_get_info_ref_dll(0, 1, info, 100);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info), static_cast<size_t>(n)), "ns=1;i=2|Tag2|Tag2|2");
  EXPECT_EQ(lib.UA_get_info_ref_dll(0, 3, info, 100), -1);
  EXPECT_EQ(lib.UA_get_info_ref_dll(0, 0, info, 3), 4) << "cut to the buffer";
  EXPECT_EQ(lib.UA_free_breq_dll(), 0);
  EXPECT_EQ(lib.UA_get_bresp_resultssize_dll(), 0);
  EXPECT_EQ(lib.UA_free_client_dll(), 0);
  EXPECT_LT(lib.UA_getEndpoints_dll(3, url, 2), 0) << "a text beyond its buffer";
}

TEST_F(ClientLibraryTest, RenewsTheSecureChannelBeforeItsTokenExpires) {
  Build(1);
  Start();
  ua::ClientLimits limits;
  limits.tokenLifetimeMs = 2000;
  ua::ClientTable table(limits);
  ASSERT_EQ(table.Resize(1), 0);
  ASSERT_EQ(table.SizeTags(0, 1), 0);
  ASSERT_EQ(table.RegisterTag(0, 0, ua::NodeId(1, 1)), 0);
  ua::ClientSettings s;
  s.url = Url();
  ASSERT_EQ(table.Connect(0, s), 0);
  // Three lifetimes: our server closes a channel at 5/4 of its token's lifetime unless renewed.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(7);
  double v = 0;
  while (std::chrono::steady_clock::now() < end) {
    server.SetValue(10, 1, 0, ++v, 0, 0, 0);
    ASSERT_LT(table.Publish(0), 2) << table.Failure(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(testutil::WaitFor([&] {
    table.Publish(0);
    return table.TakeChanged(0, 0) && table.ReadTag(0, 0, 0.0, [](ua::ClientTag& t) { return t.d; }) == v;
  }));
  table.Delete(0);
}
