// A server of the stack in this process (port chosen by the kernel) with n tag variables,
// and a test client bound to it.
#pragma once
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "opcua/stack/server/server.h"
#include "tests/opcua/opcua_host.h"
#include "tests/opcua/ua_test_client.h"
#include "tests/support/test_util.h"

namespace opcuatest {

// Runs a ua::Server on its own thread inside the test process and lets tests talk to it over a
// real socket. A test calls Build, adjusts limits or hooks on the server if it needs to, then
// calls Start, and Connect for each client. Values written by clients come back through a static
// callback, which finds the fixture through `current` and records them under a mutex.
class ServerTest : public ::testing::Test {
 protected:
  static inline ServerTest* current = nullptr;
  ua::Server server;
  testutil::TempDir keyDir;
  std::thread runner;
  int port = 0;
  std::mutex writesMutex;
  std::vector<WriteRecord> writes;
  // Runs after the write is recorded and is read without a lock, so set it before a client can
  // write.
  std::function<void(int32_t)> onCallback;

  // Variables 1..n, Double unless `boolean(i)`; read-only unless `writable`.
  void Build(int n, bool writable = true, const std::function<bool(int)>& boolean = {}) {
    ASSERT_TRUE(server.CreateTables(n + 3, 3));
    ASSERT_TRUE(server.AddGroup(80000, "varevazad"));
    for (int i = 1; i <= n; ++i)
      ASSERT_TRUE(server.AddVariable(i, "Tag" + std::to_string(i), boolean && boolean(i) ? 0 : 10, 80000, true,
                                     writable));
  }

  void Start(const ua::AuthConfig& auth = {}) {
    current = this;
    // `auth` is captured by value because the thread outlives this call. Port 0 lets the kernel
    // choose, so the real port is known only once BoundPort is nonzero.
    runner = std::thread([this, auth] { server.Run(0, auth, &ServerTest::Callback, keyDir.path()); });
    ASSERT_TRUE(testutil::WaitFor([&] { return server.Running() && server.BoundPort() != 0; }));
    port = server.BoundPort();
  }

  void TearDown() override {
    // A test that never called Start has no thread to join.
    if (runner.joinable()) {
      server.Stop();
      runner.join();
    }
  }

  // A client with an activated anonymous session.
  void Connect(UaTestClient& c) {
    ASSERT_TRUE(c.Connect(port));
    ASSERT_TRUE(c.Hello());
    ASSERT_TRUE(c.Open());
    ASSERT_TRUE(c.CreateSession());
    ASSERT_EQ(c.ActivateAnonymous(), ua::status::Good);
  }

  std::vector<WriteRecord> Writes() {
    std::lock_guard lk(writesMutex);
    return writes;
  }

 private:
  static void Callback(int32_t index) {
    ServerTest* t = current;
    ua::WrittenValue w = t->server.Written(index);
    {
      std::lock_guard lk(t->writesMutex);
      t->writes.push_back(WriteRecord{index, w.i, w.d, w.b});
    }
    // Called outside the lock, so the hook may itself call Writes() without deadlocking.
    if (t->onCallback) t->onCallback(index);
  }
};

// Read of one attribute through a client.
inline ua::DataValue ReadOne(UaTestClient& c, const ua::NodeId& node, uint32_t attributeId = ua::attr::Value,
                             int32_t ttr = 2) {
  ua::ReadRequest req;
  req.timestampsToReturn = ttr;
  req.nodesToRead.push_back(ua::ReadValueId{node, attributeId, "", {}});
  ua::ReadResponse resp;
  ua::StatusCode fault = 0;
  // A failed call becomes a value carrying the service fault, or BadCommunicationError if none
  // arrived or the result count is not one.
  if (!c.Call(ua::msg::ReadRequest, req, resp, &fault) || resp.results.size() != 1)
    return ua::DataValue::Status(fault ? fault : ua::status::BadCommunicationError);
  return resp.results[0];
}

inline ua::WriteValue WriteOf(const ua::NodeId& node, ua::Variant v, uint32_t attributeId = ua::attr::Value) {
  ua::WriteValue w;
  w.nodeId = node;
  w.attributeId = attributeId;
  w.value = ua::DataValue::Of(std::move(v));
  return w;
}

}  // namespace opcuatest
