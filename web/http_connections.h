// The connections of one HTTP server before and between requests. One thread accepts them and
// watches them (epoll) until a whole request head has arrived; only then does a worker take
// the connection, so idle or trickling sockets hold no worker. Bounds: the whole request must
// arrive within a time of the connection's start (or of the first byte of a kept-alive
// connection's next request), one peer address may hold at most a quarter of the connections
// and have at most a quarter of the workers busy with its requests.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "web/http_server.h"

namespace web {

struct THttpConn {
  using Clock = std::chrono::steady_clock;
  int fd = -1;
  uint64_t id = 0;
  std::string peerIP;
  int peerPort = 0;
  std::string in;              // received bytes not yet used
  Clock::time_point deadline;  // the request being received must be whole by then
  bool idle = false;           // kept alive and no byte of the next request yet
  // A whole head whose body has yet to come: the request waits without a worker until the
  // body's first bytes are in hand (see web/http_body.h).
  struct TBodyGate {
    uint64_t need = 0;     // body bytes to have in hand; 0: not waiting
    size_t headEnd = 0;    // where the body starts in `in`
    bool chunked = false;
    bool continued = false;  // "100 Continue" was sent for this request
  } gate;
  enum class State { kWaiting, kReady, kWorking } state = State::kWaiting;
};

class THttpConnections;

// Worker-side I/O on a connection it holds. Both end early when the server stops.
// Receives more bytes into c.in; false when the peer closed, failed or `deadline` passed.
bool ReceiveMore(THttpConn& c, THttpConn::Clock::time_point deadline, const THttpConnections& server);
// Sends all of `data`; false when the peer failed or took none of it for `stallMs`. With `more`
// the bytes may wait in the kernel for what is sent next (a head before its body).
bool SendAll(THttpConn& c, const char* data, size_t len, int stallMs, const THttpConnections& server,
             bool more = false);
// Sends `len` bytes of file `fd` from `offset` with sendfile, under the same stall rule; false
// when the connection failed, stalled or the file ended early (the reply is then short).
bool SendFileAll(THttpConn& c, int fd, uint64_t offset, uint64_t len, int stallMs, const THttpConnections& server);

class THttpConnections {
 public:
  THttpConnections() = default;
  ~THttpConnections() { Stop(); }
  THttpConnections(const THttpConnections&) = delete;
  THttpConnections& operator=(const THttpConnections&) = delete;

  // Binds and listens (throws std::runtime_error when it cannot) and starts the watching
  // thread. `workers` is the number of threads that will call Take.
  void Start(const std::string& bindAddress, int port, const THttpServerLimits& limits, int workers);
  // Ends the watching thread, closes the listening socket and every connection no worker
  // holds, and wakes the workers waiting in Take (they get nullptr).
  void Stop();
  int Port() const { return port_; }
  bool Stopping() const { return stopping_.load(std::memory_order_acquire); }

  // Waits for a connection with a whole request head whose address is within its share of
  // the workers; nullptr once the server stops.
  THttpConn* Take();
  // A worker is done with a connection: kept alive it waits for the next request (nothing
  // else of it may be used by the caller afterwards), otherwise it is closed.
  void Done(THttpConn* c, bool keepAlive);

 private:
  struct PerAddress {
    int held = 0;     // connections open
    int working = 0;  // connections a worker has
  };
  void Watch();
  bool AcceptAll();  // false when out of descriptors
  void OnReadable(uint64_t id);
  void DropExpired();
  void CloseLocked(THttpConn* c);  // with m_ held
  void MakeReadyLocked(THttpConn* c);
  void HeadWhole(THttpConn* c);  // with m_ held
  void Arm(THttpConn* c);

  THttpServerLimits limits_;
  int listenFd_ = -1, epollFd_ = -1, wakeFd_ = -1, port_ = 0;
  int workerShare_ = 1, connShare_ = 1;
  std::atomic<bool> stopping_{false};
  std::thread watcher_;
  std::mutex m_;
  std::condition_variable ready_cv_;
  std::unordered_map<uint64_t, std::unique_ptr<THttpConn>> conns_;
  std::map<std::string, PerAddress> addresses_;
  std::deque<THttpConn*> ready_;
  uint64_t nextId_ = 16;  // below are the listening socket and the wake-up
};

}  // namespace web
