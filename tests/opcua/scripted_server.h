// A scripted OPC UA server on our own codec, for the faults no real server produces: it takes
// one client through hello, secure channel, endpoints, session, reads, subscription and
// monitored items, and then answers its publish requests as the test's fault says.
#pragma once
#include <atomic>
#include <string>
#include <thread>

#include "opcua/stack/common/ua_messages.h"
#include "opcua/stack/common/ua_transport.h"

namespace opcuatest {

class ScriptedServer {
 public:
  enum class Fault {
    None,                     // a data change of value 1.5 for client handle 0 on each publish
    SilentAfterSession,       // nothing answered after the session's activation
    SilentAfterSubscription,  // publish requests never answered
    TruncatedPublish,         // a publish reply cut short inside its chunk
    HugeChunkSize,            // a chunk header declaring nearly 4 GB
    HugeArray,                // a notification list declaring 2^31-1 entries
    Garbage,                  // bytes that are no message
    ErrorMessage,             // an ERR message whose reason holds line ends
  };
  explicit ScriptedServer(Fault fault);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int Port() const { return port_; }
  std::string Url() const { return "opc.tcp://127.0.0.1:" + std::to_string(port_); }
  // The client closed its connection (after at least one).
  bool ClientClosed() const { return closed_.load() > 0; }
  int Publishes() const { return publishes_.load(); }

 private:
  void Run();
  void Serve(int fd);
  void Answer(int fd, uint32_t requestId, uint32_t typeId, ua::Decoder& d);
  void Send(int fd, const std::string& bytes);
  void SendMessage(int fd, uint32_t requestId, const std::string& body);

  Fault fault_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> closed_{0};
  std::atomic<int> publishes_{0};
  bool silent_ = false;
  uint32_t seq_ = 1;
  std::thread thread_;
};

}  // namespace opcuatest
