// The connections of one HTTP server before and between requests. One thread accepts them;
// an idle worker waits on the connections (epoll) itself, one at a time (the leader), and the
// watching thread looks at them every 2 ms while none does. A connection is taken only once a
// whole request head has arrived, so idle or trickling sockets hold no worker. Whatever else
// is ready waits for the workers that come back from their requests: another worker is woken
// only for a core none of them runs on, or when what is ready has waited 2 ms while they left
// the cores idle (each woken worker is one more thread the scheduler shares a core
// among, and a request it has taken waits for its turn). Bounds: the whole request must
// arrive within a time of the connection's start (or of the first byte of a kept-alive
// connection's next request), one peer address may hold at most a quarter of the connections
// and have at most a quarter of the workers busy with its requests. A full table still admits
// a newcomer: a connection waiting without a worker (no whole request head yet, or a held
// answer) is closed for it, the one that has waited longest of the address that has most of
// them, as long as the newcomer's address has none waiting or at least two fewer (so peers
// that reconnect at once neither shed a newcomer nor each other in turn); a connection being
// served never is.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "web/http_server.h"

namespace web {

struct THttpConn {
  using Clock = std::chrono::steady_clock;
  int fd = -1;
  uint64_t id = 0;
  std::string peerIP;
  int peerPort = 0;
  std::string in;              // received bytes not yet used
  Clock::time_point deadline;  // the request being received must be whole by then (held: the answer's time)
  bool idle = false;           // kept alive and no byte of the next request yet
  // A whole head whose body has yet to come: the request waits without a worker until the
  // body's first bytes are in hand (see web/http_body.h).
  struct TBodyGate {
    uint64_t need = 0;     // body bytes to have in hand; 0: not waiting
    size_t headEnd = 0;    // where the body starts in `in`
    bool chunked = false;
    bool continued = false;  // "100 Continue" was sent for this request
  } gate;
  // kWaiting: for a whole request head, or at the body gate; kReady: for a worker; kWorking: a
  // worker has it; kHeld: its answer waits for its time, then the connection closes.
  enum class State { kWaiting, kReady, kWorking, kHeld } state = State::kWaiting;
  Clock::time_point since;     // kWaiting, kHeld: since when it waits without a worker
  std::string held;            // kHeld: the answer
  Clock::time_point readyAt;   // kReady: since when
};

class THttpConnections;

// Worker-side I/O on a connection it holds. Both end early when the server stops.
// Receives more bytes into c.in; false when the peer closed, failed or `deadline` passed.
bool ReceiveMore(THttpConn& c, THttpConn::Clock::time_point deadline, const THttpConnections& server);
// Sends all of `data`; false when the peer failed or took none of it for `stallMs`. With `more`
// the bytes may wait in the kernel for what is sent next (a head before its body).
bool SendAll(THttpConn& c, const char* data, size_t len, int stallMs, const THttpConnections& server,
             bool more = false);
// Sends all of `first` and then all of `second` with as few calls as the socket allows (one
// gathered write: a reply's head and its body leave together), under the same rule.
bool SendTwo(THttpConn& c, std::string_view first, std::string_view second, int stallMs,
             const THttpConnections& server);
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

  // Told at most once a minute, on the watching thread, how many connections were closed to
  // admit new ones into a full table since the last time, and from how many addresses (up to
  // 4096 told apart). Set before Start.
  std::function<void(long shed, long addresses)> OnShed;

  // Waits for a connection with a whole request head whose address is within its share of
  // the workers; nullptr once the server stops.
  THttpConn* Take();
  // A worker is done with a connection: kept alive it waits for the next request (nothing
  // else of it may be used by the caller afterwards), otherwise it is closed.
  void Done(THttpConn* c, bool keepAlive);
  // A worker has answered a kept-alive connection's request. When the next request's head is
  // already whole (in c.in, or from bytes the socket holds at once: no waiting) and may be
  // served now (no body to await, no other connection waiting for a worker), the caller keeps
  // the connection and serves it without a hand-off (true); otherwise it goes back as with
  // Done(c, true) (false, and nothing of it may be used afterwards).
  bool KeepServing(THttpConn* c);
  // Requests workers took from the watching thread, and requests served on the worker that
  // served the connection's previous one.
  uint64_t HandOffs() const { return handOffs_.load(std::memory_order_relaxed); }
  uint64_t ServedInPlace() const { return inPlace_.load(std::memory_order_relaxed); }
  // A worker is done with a connection whose answer must wait until `at`: the watching thread
  // sends `answer` then (as far as the socket takes it at once) and closes the connection;
  // no worker waits meanwhile. Nothing of `c` may be used by the caller afterwards.
  void Hold(THttpConn* c, std::string answer, THttpConn::Clock::time_point at);

 private:
  using TimeKey = std::pair<THttpConn::Clock::time_point, uint64_t>;
  // An address's place when room is made: how many of its connections wait without a worker,
  // then (minus) the time of its oldest one, then the address.
  using RankKey = std::tuple<size_t, int64_t, std::string>;
  struct PerAddress {
    int held = 0;     // connections open
    int working = 0;  // connections a worker has
    std::set<TimeKey> unserved;  // its kWaiting and kHeld connections by `since`
    bool ranked = false;         // in ranked_ under `rank`
    RankKey rank;
  };
  class LockAndWake;
  void Watch();
  bool AcceptAll();  // false when out of descriptors
  // A full table, a newcomer from `ip`: of the address with the most connections waiting
  // without a worker (the one whose oldest waited longest among equals), closes the one that
  // has waited longest, when `ip` has none waiting or at least two fewer; false (nothing
  // closed) otherwise. With m_ held.
  bool ShedOneLocked(const std::string& ip);
  // After a change of pa.unserved: its place among the addresses (with m_ held).
  void RerankLocked(const std::string& ip, PerAddress& pa);
  void ReportShed(THttpConn::Clock::time_point now);
  void OnReadable(uint64_t id);
  void OnReadableLocked(uint64_t id);  // with m_ held
  THttpConn* TakeReadyLocked();        // with m_ held
  void Harvest();
  // The watcher's look: what is ready has waited 2 ms while the process left the cores idle
  // (the workers that hold connections wait on something).
  void WakeIfStalled();
  // Whom to wake for what is ready once m_ is released (with m_ held).
  struct TWakes {
    int followers = 0;  // workers waiting on ready_cv_
    bool leader = false;  // the worker waiting on the connections
  };
  TWakes WakesLocked();
  void DropExpired();
  void SendHeld(THttpConn::Clock::time_point now);
  int WaitMs(THttpConn::Clock::time_point now);  // the watcher's next wait
  void CloseLocked(THttpConn* c);  // with m_ held
  void MakeReadyLocked(THttpConn* c);
  // Enters the state of one that waits without a worker, from now (with m_ held).
  void WaitWithoutWorkerLocked(THttpConn* c, THttpConn::State state);
  void HeadWhole(THttpConn* c);  // with m_ held
  void Arm(THttpConn* c);
  // A worker leaves `c`: its address's count of busy workers, and a wake for what waits (with m_ held).
  void ReleaseWorkerLocked(THttpConn* c);
  // Gives a kept-alive connection back to the watching thread (c.gate as its request left it).
  void GiveBack(THttpConn* c, bool keepAlive);
  // Reads what the socket holds now, up to the head limit; true when a whole head is in c.in.
  bool HeadWholeNow(THttpConn& c) const;

  THttpServerLimits limits_;
  int listenFd_ = -1, epollFd_ = -1, wakeFd_ = -1, port_ = 0;
  int connEpollFd_ = -1, leaderWakeFd_ = -1;  // the connections: a leading worker waits on them, else the watcher looks
  bool leading_ = false;   // a worker waits on connEpollFd_ (with m_)
  int idle_ = 0;           // workers waiting on ready_cv_ (with m_)
  int workerShare_ = 1, connShare_ = 1;
  std::atomic<bool> stopping_{false};
  std::thread watcher_;
  std::mutex m_;
  std::condition_variable ready_cv_;
  std::unordered_map<uint64_t, std::unique_ptr<THttpConn>> conns_;
  std::map<std::string, PerAddress> addresses_;
  std::deque<THttpConn*> ready_;
  int cpus_ = 1;      // cores this process may run on (at Start)
  int serving_ = 0;   // workers that took a connection and are not back in Take yet (with m_)
  // The watcher's last look: when, and the process's CPU time then (with m_).
  THttpConn::Clock::time_point lastLook_{};
  int64_t lastCpuNs_ = 0;
  int waking_ = 0;    // workers notified and not yet back from their wait (with m_)
  int stalled_ = 0;  // workers the watcher wants woken: what is ready waits and cores idle (with m_)
  std::atomic<size_t> readyCount_{0};  // ready_.size(), read without m_
  std::atomic<uint64_t> handOffs_{0}, inPlace_{0};
  std::set<RankKey> ranked_;  // addresses with connections waiting without a worker: the last is shed from
  std::set<TimeKey> held_;    // kHeld connections by the time of their answer
  uint64_t nextId_ = 16;  // below are the listening socket and the wake-up
  // Shed connections not yet reported (the watching thread's own).
  long shed_ = 0;
  std::set<std::string> shedFrom_;
  THttpConn::Clock::time_point nextShedReport_{};
};

}  // namespace web
