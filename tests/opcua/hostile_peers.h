// Peers that try to make an OPC UA (or any TCP) server hold memory, sessions and connections
// without ever logging in, each from a loopback address of its own (binding to 127.0.0.x), on
// threads of their own until Stop(). Shared by the end-to-end tests and the benchmark.
#pragma once
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace opcuatest {

struct HostileCounts {
  std::atomic<long> connections{0};      // connections made
  std::atomic<long> closedByServer{0};   // ended by the server while we held them
  std::atomic<long> chunks{0};           // unfinished chunks sent
  std::atomic<long> sessionsCreated{0};  // CreateSession answered with a session
  std::atomic<long> sessionsRefused{0};  // CreateSession answered with a fault
};

class HostilePeers {
 public:
  explicit HostilePeers(int port) : port_(port) {}
  ~HostilePeers() { Stop(); }
  HostilePeers(const HostilePeers&) = delete;
  HostilePeers& operator=(const HostilePeers&) = delete;

  // `connections` channels from `from`, each sending HEL, OPN and then `chunks` chunks of
  // 65535 bytes of one message with no final chunk, then holding on; a channel the server
  // ends is opened again.
  void PartialChunks(const std::string& from, int connections, int chunks);
  // One channel from `from` asking for a new session every `periodMs`, never activating one.
  void CreateSessions(const std::string& from, int periodMs);
  // `n` sockets from `from` that send nothing; each one the server closes is opened again
  // (after `reopenMs`).
  void IdleSockets(const std::string& from, int n, int reopenMs = 0);
  // `n` sockets from `from` that each send the next byte of `text` (from its start again once
  // it is all sent) every `periodMs`; each one the server closes is opened again (after
  // `reopenMs`).
  void TrickleSockets(const std::string& from, int n, const std::string& text, int periodMs, int reopenMs = 0);
  void Stop();

  HostileCounts counts;

 private:
  bool Stopping() const { return stop_.load(); }
  int port_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace opcuatest
