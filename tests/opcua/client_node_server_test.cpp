// The built client library against node-opcua's server: a login where only encrypted
// passwords are taken, writes in each node's own data type (node-opcua refuses any other),
// values the node's type cannot hold never sent, the server left with neither the
// subscription nor the session once they are deleted, and the browse client on the server's
// endpoints and folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "tests/opcua/client_lib.h"
#include "tests/opcua/opcua_host.h"
#include "tests/opcua/remote_server.h"

using namespace opcuatest;

namespace {

// The tests start the server first; those with tags then size the client's arrays, register the
// tags and connect, in that order. Results are judged from both ends: by what the library's calls
// return and by what the server itself reports through State() and Writes(). Waits on client 0
// send its publish turns themselves. TearDown deletes client 0 while the server object still
// exists.
class ClientNodeServerTest : public ::testing::Test {
 protected:
  ClientLib lib;
  RemoteServer remote;

  void SetUp() override { ASSERT_TRUE(lib.Load()); }
  void TearDown() override { lib.Delete_server_dll(0); }
  // Every try sends a publish turn, so the client's subscription stays served while the test
  // waits. A state that is no object counts as "not yet", and the key is looked up only in an
  // object.
  bool StateIs(const char* key, int want) {
    return testutil::WaitFor([&] {
      lib.Subscriptions_manuallySendPublishRequest_dll(0);
      auto s = remote.State();
      return s.is_object() && s[key] == want;
    });
  }
};

}  // namespace

TEST_F(ClientNodeServerTest, LogsInWhereOnlyEncryptedPasswordsAreTaken) {
  ASSERT_TRUE(remote.Start(0, "operator", "Pa55-word!")) << remote.Failure();
  ASSERT_EQ(lib.create_din_arrays_cli(1), 0);
  ASSERT_EQ(lib.create_din_array_tag(0, 1), 0);
  ASSERT_EQ(lib.AddNumeric(0, 0, 1, 1003), 0);
  // A refused connect gives 3 and leaves the registered tag in place, so the third attempt below
  // connects without registering it again.
  EXPECT_EQ(lib.Connect(0, remote.Url(), true, "operator", "wrong"), 3);
  EXPECT_EQ(lib.Connect(0, remote.Url(), false), 3) << "no anonymous log-in offered";
  ASSERT_EQ(lib.Connect(0, remote.Url(), true, "operator", "Pa55-word!"), 0);
  ASSERT_TRUE(lib.NextChange(0, 0));
  EXPECT_EQ(lib.Get_double_val_tag_dll(0, 0), 0.1);
}

TEST_F(ClientNodeServerTest, WritesGoInTheNodesOwnTypeAndDeletesLeaveTheServerClean) {
  ASSERT_TRUE(remote.Start(0)) << remote.Failure();
  const struct {
    const char* node;
    int32_t id;
  } nodes[] = {{"Octet", 1005}, {"Short", 1006}, {"Big", 1008}, {"Huge", 1009}, {"Real", 1010}, {"Setpoint", 1011}};
  const int n = static_cast<int>(std::size(nodes));
  ASSERT_EQ(lib.create_din_arrays_cli(1), 0);
  ASSERT_EQ(lib.create_din_array_tag(0, n + 1), 0);
  for (int k = 0; k < n; ++k) ASSERT_EQ(lib.AddNumeric(0, k, 1, nodes[k].id), 0);
  ASSERT_EQ(lib.AddString(0, n, 1, "Plant.Mode"), 0);
  ASSERT_EQ(lib.Connect(0, remote.Url()), 0);
  // The server must have counted the subscription before it is deleted below, or the later wait
  // for 0 could pass too early.
  ASSERT_TRUE(StateIs("subscriptions", 1));

  EXPECT_EQ(lib.write_tag_highlevel_dll(0, 0, 5, 255, 255, false), 0);              // Byte
  // 40000 is above Int16's top of 32767, so the call gives -3 and nothing leaves the client: node
  // 1006 is absent from the server's list below.
  EXPECT_EQ(lib.write_tag_highlevel_dll(0, 1, 5, 40000, 40000, false), -3);         // beyond Int16
  // The value comes from the double argument here: 4294967295 does not fit the int32 argument,
  // which holds -1.
  EXPECT_EQ(lib.write_tag_highlevel_dll(0, 2, 10, 4294967295.0, -1, false), 0);     // UInt32
  EXPECT_EQ(lib.write_tag_highlevel_dll(0, 3, 10, -9000000000.0, 0, false), 0);     // Int64
  EXPECT_EQ(lib.write_tag_highlevel_dll(0, 4, 10, 2.25, 2, false), 0);              // Float
  EXPECT_EQ(lib.write_tag_dll(0, 5, 10, 21.75, 21, false), 0);                      // Double, sent only
  EXPECT_EQ(lib.write_tag_highlevel_dll(0, n, 5, 7, 7, false), 0);                  // Int32 by string id
  ASSERT_TRUE(testutil::WaitFor([&] {
    lib.Subscriptions_manuallySendPublishRequest_dll(0);
    // Seven calls less the refused one make six writes. With ">=", a surplus write also ends the
    // wait and then fails the comparison below.
    return remote.Writes().size() >= 6;
  }));
  std::vector<std::string> writes;
  // One text per write, as "node type value". dump() keeps the quotes of a JSON string, which is
  // why the Int64 value is expected in quotes.
  for (const auto& w : remote.Writes())
    writes.push_back(w["node"].get<std::string>() + " " + w["type"].get<std::string>() + " " + w["value"].dump());
  EXPECT_EQ(writes, (std::vector<std::string>{"ns=1;i=1005 Byte 255", "ns=1;i=1008 UInt32 4294967295",
                                              "ns=1;i=1009 Int64 \"-9000000000\"", "ns=1;i=1010 Float 2.25",
                                              "ns=1;i=1011 Double 21.75", "ns=1;s=Plant.Mode Int32 7"}));

  EXPECT_EQ(lib.Delete_UA_subscription_dll(0), 0);
  EXPECT_TRUE(StateIs("subscriptions", 0));
  // Deleting the subscription must leave the session open; only deleting the client ends it.
  EXPECT_EQ(remote.State()["sessions"], 1);
  lib.Delete_server_dll(0);
  EXPECT_TRUE(testutil::WaitFor([&] { return remote.State()["sessions"] == 0; }));
}

TEST_F(ClientNodeServerTest, TheBrowseClientListsTheServersEndpointsAndFolders) {
  ASSERT_TRUE(remote.Start(0)) << remote.Failure();
  uint8_t url[351] = {};
  const std::string u = remote.Url();
  std::memcpy(url, u.data(), u.size());
  const auto len = static_cast<int32_t>(u.size());
  // node-opcua offers its endpoint under several security policies and modes.
  EXPECT_GT(lib.UA_getEndpoints_dll(len, url, 350), 1);

  // The references of a browsed node as texts "node|browse name|display name|node class".
  auto browse = [&](uint16_t ns, int32_t id) {
    std::vector<std::string> refs;
    // A failed browse gives an empty list, which the checks on the result then report.
    if (lib.UA_connect_and_browse_dll(len, ns, id, url, 350) != 0) return refs;
    if (lib.UA_get_bresp_resultssize_dll() != 1) return refs;
    const int32_t n = lib.UA_get_bresp_results_referencessize_dll(0);
    for (int32_t k = 0; k < n; ++k) {
      uint8_t info[351] = {};
      const int32_t m = lib.UA_get_info_ref_dll(0, k, info, 350);
      refs.emplace_back(reinterpret_cast<char*>(info), static_cast<size_t>(m));
    }
    return refs;
  };
  std::string plant;
  for (const std::string& r : browse(0, 85)) {  // the Objects folder
    // The bars on both sides keep out longer names such as "Plant2", and the class 1 is an object.
    // The node id is the text before the first bar.
    if (r.find("|Plant|Plant|1") != std::string::npos) plant = r.substr(0, r.find('|'));
  }
  // Stops here when the folder was not found: substr(7) cuts off the seven characters of "ns=1;i="
  // and would throw on an empty text.
  ASSERT_EQ(plant.rfind("ns=1;i=", 0), 0u) << plant;
  const std::vector<std::string> variables = browse(1, std::stoi(plant.substr(7)));
  EXPECT_EQ(variables.size(), 15u);
  for (const std::string want : {"ns=1;i=1003|Level|Level|2", "ns=1;s=Plant.Speed|Speed|Speed|2",
                                 "ns=1;s=Plant.Mode|Mode|Mode|2"})
    EXPECT_NE(std::find(variables.begin(), variables.end(), want), variables.end()) << want;
  EXPECT_EQ(lib.UA_free_breq_dll(), 0);
  EXPECT_EQ(lib.UA_get_bresp_resultssize_dll(), 0);
  EXPECT_EQ(lib.UA_free_client_dll(), 0);
  // Two browses have connected by now, and neither may leave a session behind.
  EXPECT_TRUE(testutil::WaitFor([&] { return remote.State()["sessions"] == 0; }));
}

TEST_F(ClientNodeServerTest, TheBrowseClientIsRefusedWhereOnlyALoginIsTaken) {
  ASSERT_TRUE(remote.Start(0, "operator", "Pa55-word!")) << remote.Failure();
  uint8_t url[351] = {};
  const std::string u = remote.Url();
  std::memcpy(url, u.data(), u.size());
  const auto len = static_cast<int32_t>(u.size());
  EXPECT_NE(lib.UA_connect_and_browse_dll(len, 0, 85, url, 350), 0);
  // A refused connect leaves no results to read, and freeing the client still succeeds.
  EXPECT_EQ(lib.UA_get_bresp_resultssize_dll(), 0);
  EXPECT_EQ(lib.UA_free_client_dll(), 0);
}
