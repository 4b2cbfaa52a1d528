#include "web/http_connections.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "web/http_body.h"
#include "web/http_head.h"

namespace web {

namespace {

constexpr uint64_t kListenId = 1;
constexpr uint64_t kWakeId = 2;
constexpr uint64_t kLeaderWakeId = 3;
// A worker thread that holds a connection it took (counted in serving_ until its next Take).
thread_local bool t_serving = false;

// The CPU time of the whole process so far (ns); -1 when it cannot be read.
int64_t ProcessCpuNs() {
  timespec ts{};
  if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return -1;
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

// Holds m_ and wakes the workers owed a wake-up only once it is released: a woken worker does
// not find the lock still taken and sleep again on it.
class THttpConnections::LockAndWake {
 public:
  explicit LockAndWake(THttpConnections& s) : s_(s), g_(s.m_) {}
  ~LockAndWake() {
    const THttpConnections::TWakes w = s_.WakesLocked();
    g_.unlock();
    for (int i = 0; i < w.followers; ++i) s_.ready_cv_.notify_one();
    if (w.leader) {
      const uint64_t one = 1;
      (void)!::write(s_.leaderWakeFd_, &one, sizeof one);
    }
  }
  LockAndWake(const LockAndWake&) = delete;
  LockAndWake& operator=(const LockAndWake&) = delete;

 private:
  THttpConnections& s_;
  std::unique_lock<std::mutex> g_;
};

void THttpConnections::Start(const std::string& bindAddress, int port, const THttpServerLimits& limits, int workers) {
  limits_ = limits;
  workerShare_ = workers / 4 > 1 ? workers / 4 : 1;
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  cpus_ = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 0 ? CPU_COUNT(&cpus) : 1;
  const int maxConns = limits.MaxConnections > 0 ? limits.MaxConnections : 1;
  connShare_ = maxConns / 4 > 1 ? maxConns / 4 : 1;
  auto fail = [&](const std::string& why) {
    const std::string text = "Could not bind socket on port " + std::to_string(port) + ": " + why;
    if (listenFd_ >= 0) ::close(listenFd_);
    if (epollFd_ >= 0) ::close(epollFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
    listenFd_ = epollFd_ = wakeFd_ = -1;
    throw std::runtime_error(text);
  };
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (bindAddress.empty()) a.sin_addr.s_addr = htonl(INADDR_ANY);
  else if (::inet_pton(AF_INET, bindAddress.c_str(), &a.sin_addr) != 1) fail("bad address " + bindAddress);
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) fail(std::strerror(errno));
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail(std::strerror(errno));
  if (::listen(listenFd_, 1024) != 0) fail(std::strerror(errno));
  socklen_t len = sizeof a;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
  connEpollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  leaderWakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epollFd_ < 0 || wakeFd_ < 0 || connEpollFd_ < 0 || leaderWakeFd_ < 0) fail(std::strerror(errno));
  {
    epoll_event lw{};
    lw.events = EPOLLIN;
    lw.data.u64 = kLeaderWakeId;
    ::epoll_ctl(connEpollFd_, EPOLL_CTL_ADD, leaderWakeFd_, &lw);
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kListenId;
  ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, listenFd_, &ev);
  ev.data.u64 = kWakeId;
  ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev);
  stopping_ = false;
  watcher_ = std::thread([this] { Watch(); });
}

void THttpConnections::Stop() {
  if (!watcher_.joinable()) return;
  stopping_.store(true, std::memory_order_release);
  const uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  (void)!::write(leaderWakeFd_, &one, sizeof one);  // a worker waiting on the connections
  watcher_.join();
  std::unique_lock<std::mutex> g(m_);
  ready_cv_.notify_all();
  ready_cv_.wait(g, [&] { return !leading_; });
  for (auto it = conns_.begin(); it != conns_.end();) {
    THttpConn* c = (it++)->second.get();
    if (c->state != THttpConn::State::kWorking) CloseLocked(c);
  }
  ready_.clear();
  readyCount_.store(0, std::memory_order_relaxed);
  ::close(listenFd_);
  ::close(epollFd_);
  ::close(wakeFd_);
  ::close(connEpollFd_);
  ::close(leaderWakeFd_);
  listenFd_ = epollFd_ = wakeFd_ = connEpollFd_ = leaderWakeFd_ = -1;
  ready_cv_.notify_all();
}

void THttpConnections::Watch() {
  constexpr int kEvents = 64;
  epoll_event evs[kEvents];
  auto nextScan = THttpConn::Clock::now();
  bool acceptPaused = false;
  auto resumeAccept = nextScan;
  while (!Stopping()) {
    const int n = ::epoll_wait(epollFd_, evs, kEvents, WaitMs(THttpConn::Clock::now()));
    for (int i = 0; i < n && !Stopping(); ++i) {
      if (evs[i].data.u64 == kListenId) {
        // Out of descriptors: the listening socket stays readable, so it is left alone a moment.
        if (!AcceptAll()) {
          ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, listenFd_, nullptr);
          acceptPaused = true;
          resumeAccept = THttpConn::Clock::now() + std::chrono::milliseconds(100);
        }
      } else if (evs[i].data.u64 == kWakeId) {
        uint64_t count;
        (void)!::read(wakeFd_, &count, sizeof count);
      } else {
        OnReadable(evs[i].data.u64);
      }
    }
    Harvest();
    WakeIfStalled();
    const auto now = THttpConn::Clock::now();
    SendHeld(now);
    if (acceptPaused && now >= resumeAccept) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = kListenId;
      ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, listenFd_, &ev);
      acceptPaused = false;
    }
    if (now >= nextScan) {
      DropExpired();
      ReportShed(now);
      nextScan = now + std::chrono::milliseconds(100);
    }
  }
}

int THttpConnections::WaitMs(THttpConn::Clock::time_point now) {
  std::lock_guard<std::mutex> g(m_);
  // No worker waits on the connections: they are looked at every 2 ms.
  const int look = leading_ && ready_.empty() ? 100 : 2;
  if (held_.empty()) return look;
  const auto due = held_.begin()->first;
  if (due <= now) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count() + 1;
  return ms < look ? static_cast<int>(ms) : look;
}

void THttpConnections::Harvest() {
  {
    std::lock_guard<std::mutex> g(m_);
    if (leading_) return;
  }
  epoll_event evs[64];
  const int n = ::epoll_wait(connEpollFd_, evs, 64, 0);
  if (n <= 0) return;
  LockAndWake g(*this);
  for (int i = 0; i < n; ++i)
    if (evs[i].data.u64 != kLeaderWakeId) OnReadableLocked(evs[i].data.u64);
}

bool THttpConnections::AcceptAll() {
  for (;;) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return errno != EMFILE && errno != ENFILE;
    }
    char ip[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    std::lock_guard<std::mutex> g(m_);
    // Over the address's share of connections, or a full table that makes no room for it:
    // closed at once.
    const auto share = addresses_.find(ip);
    if ((share != addresses_.end() && share->second.held >= connShare_) ||
        (static_cast<int>(conns_.size()) >= limits_.MaxConnections && !ShedOneLocked(ip))) {
      ::close(fd);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<THttpConn>();
    c->fd = fd;
    c->id = nextId_++;
    c->peerIP = ip;
    c->peerPort = ntohs(peer.sin_port);
    c->deadline = THttpConn::Clock::now() + std::chrono::milliseconds(limits_.RequestTimeoutMs);
    ++addresses_[ip].held;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = c->id;
    ::epoll_ctl(connEpollFd_, EPOLL_CTL_ADD, fd, &ev);
    THttpConn* added = c.get();
    conns_.emplace(c->id, std::move(c));
    WaitWithoutWorkerLocked(added, THttpConn::State::kWaiting);
  }
}

bool THttpConnections::ShedOneLocked(const std::string& ip) {
  if (ranked_.empty()) return false;
  auto a = addresses_.find(std::get<2>(*ranked_.rbegin()));
  if (a == addresses_.end() || a->second.unserved.empty()) return false;  // not expected: kept in step
  // Only for an address that would then still have fewer waiting: peers that reconnect at once
  // do not shed each other's sockets in turn.
  const auto mine = addresses_.find(ip);
  const size_t waiting = mine == addresses_.end() ? 0 : mine->second.unserved.size();
  if (waiting > 0 && waiting + 2 > a->second.unserved.size()) return false;
  auto it = conns_.find(a->second.unserved.begin()->second);
  if (it == conns_.end()) return false;
  ++shed_;
  if (shedFrom_.size() < 4096) shedFrom_.insert(a->first);
  CloseLocked(it->second.get());
  return true;
}

void THttpConnections::RerankLocked(const std::string& ip, PerAddress& pa) {
  if (pa.ranked) ranked_.erase(pa.rank);
  pa.ranked = !pa.unserved.empty();
  if (!pa.ranked) return;
  pa.rank = RankKey(pa.unserved.size(), -pa.unserved.begin()->first.time_since_epoch().count(), ip);
  ranked_.insert(pa.rank);
}

void THttpConnections::ReportShed(THttpConn::Clock::time_point now) {
  if (shed_ == 0 || now < nextShedReport_) return;
  const long shed = shed_, from = static_cast<long>(shedFrom_.size());
  shed_ = 0;
  shedFrom_.clear();
  nextShedReport_ = now + std::chrono::minutes(1);
  if (!OnShed) return;
  try {
    OnShed(shed, from);
  } catch (...) {
    // The report is lost; the server goes on.
  }
}

void THttpConnections::SendHeld(THttpConn::Clock::time_point now) {
  std::lock_guard<std::mutex> g(m_);
  while (!held_.empty() && held_.begin()->first <= now) {
    auto it = conns_.find(held_.begin()->second);
    if (it == conns_.end()) {
      held_.erase(held_.begin());
      continue;
    }
    THttpConn* c = it->second.get();
    // A short answer into an idle socket's buffer: what it does not take at once is dropped.
    (void)!::send(c->fd, c->held.data(), c->held.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    CloseLocked(c);
  }
}

void THttpConnections::OnReadable(uint64_t id) {
  LockAndWake g(*this);
  OnReadableLocked(id);
}

void THttpConnections::OnReadableLocked(uint64_t id) {
  auto it = conns_.find(id);
  if (it == conns_.end() || it->second->state != THttpConn::State::kWaiting) return;
  THttpConn* c = it->second.get();
  if (c->gate.need > 0) {  // body bytes came: the gate is looked at (the scan does it later)
    if (BodyGateOpen(*c)) {
      c->gate.need = 0;
      MakeReadyLocked(c);
    }
    return;
  }
  const size_t cap = limits_.MaxHeaderBytes + 1;
  char buf[16384];  // the watcher's own thread: a stack of the default size
  bool ended = false;
  while (c->in.size() < cap) {
    const size_t want = cap - c->in.size() < sizeof buf ? cap - c->in.size() : sizeof buf;
    const ssize_t r = ::recv(c->fd, buf, want, 0);
    if (r > 0) {
      c->in.append(buf, static_cast<size_t>(r));
      if (c->idle) {
        c->idle = false;
        c->deadline = THttpConn::Clock::now() + std::chrono::milliseconds(limits_.RequestTimeoutMs);
      }
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    ended = true;  // closed by the peer (a whole request before its end is still served), or failed
    break;
  }
  if (HeadEnd(c->in) > 0) return HeadWhole(c);
  if (ended) return CloseLocked(c);
  if (c->in.size() > limits_.MaxHeaderBytes) {
    static const char kTooLarge[] =
        "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    (void)!::send(c->fd, kTooLarge, sizeof kTooLarge - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    return CloseLocked(c);
  }
  Arm(c);
}

void THttpConnections::DropExpired() {
  const auto now = THttpConn::Clock::now();
  LockAndWake g(*this);
  for (auto it = conns_.begin(); it != conns_.end();) {
    THttpConn* c = (it++)->second.get();
    if (c->state != THttpConn::State::kWaiting) continue;
    if (c->gate.need > 0 && BodyGateOpen(*c)) {
      c->gate.need = 0;
      MakeReadyLocked(c);
    } else if (now >= c->deadline) {
      CloseLocked(c);
    }
  }
}

void THttpConnections::CloseLocked(THttpConn* c) {
  auto a = addresses_.find(c->peerIP);
  if (a != addresses_.end()) {
    if (a->second.unserved.erase({c->since, c->id})) RerankLocked(a->first, a->second);
    if (--a->second.held <= 0 && a->second.working <= 0) addresses_.erase(a);
  }
  if (c->state == THttpConn::State::kHeld) held_.erase({c->deadline, c->id});
  ::close(c->fd);  // also leaves the epoll set
  conns_.erase(c->id);
}

void THttpConnections::HeadWhole(THttpConn* c) {
  // A body still to come is awaited here, not on a worker: on its next bytes, and on each scan.
  if (AtBodyGate(*c, limits_)) return Arm(c);
  MakeReadyLocked(c);
}

void THttpConnections::WakeIfStalled() {
  LockAndWake g(*this);
  const auto now = THttpConn::Clock::now();
  const int64_t cpu = ProcessCpuNs();
  const int64_t span = std::chrono::duration_cast<std::chrono::nanoseconds>(now - lastLook_).count();
  const int64_t used = cpu - lastCpuNs_;
  lastLook_ = now;
  lastCpuNs_ = cpu;
  if (ready_.empty() || now - ready_.front()->readyAt < std::chrono::milliseconds(2)) return;
  if (cpu < 0 || span <= 0) {
    stalled_ = 1;
    return;
  }
  // The process kept three quarters of the cores busy since the last look (a long reply, a feed
  // being built, the workers coming back in turn): another worker would only share a core.
  // Otherwise those that hold connections wait (a slow peer, a lock, a long handler): a worker
  // is woken for each core left idle.
  const int64_t idle = span * cpus_ - used;
  if (idle * 4 <= span * cpus_) return;
  stalled_ = idle / span > 1 ? static_cast<int>(idle / span) : 1;
}

THttpConnections::TWakes THttpConnections::WakesLocked() {
  TWakes w;
  const int stalled = stalled_;
  stalled_ = 0;
  if (ready_.empty()) return w;
  // Workers that will take what is ready without a wake: those serving (they come back for
  // more) and the one leading. Another is woken only for a core none of them runs on, or when
  // the watcher saw them stall (waiting on a slow peer, a lock or a long handler).
  const int running = serving_ + waking_ + (leading_ ? 1 : 0);
  int followers = cpus_ - running > stalled ? cpus_ - running : stalled;
  if (followers > static_cast<int>(ready_.size())) followers = static_cast<int>(ready_.size());
  if (followers <= 0) return w;
  if (followers > idle_ - waking_) {
    // No follower left to wake: the leader stops waiting on the connections and takes it.
    w.leader = leading_;
    followers = idle_ - waking_ > 0 ? idle_ - waking_ : 0;
  }
  waking_ += followers;
  w.followers = followers;
  return w;
}

void THttpConnections::MakeReadyLocked(THttpConn* c) {
  c->readyAt = THttpConn::Clock::now();
  auto a = addresses_.find(c->peerIP);
  if (a != addresses_.end() && a->second.unserved.erase({c->since, c->id})) RerankLocked(a->first, a->second);
  c->state = THttpConn::State::kReady;
  ready_.push_back(c);
  readyCount_.store(ready_.size(), std::memory_order_relaxed);
}

void THttpConnections::WaitWithoutWorkerLocked(THttpConn* c, THttpConn::State state) {
  c->state = state;
  c->since = THttpConn::Clock::now();
  auto a = addresses_.find(c->peerIP);
  if (a == addresses_.end()) return;  // not expected: an open connection's address is counted
  a->second.unserved.insert({c->since, c->id});
  RerankLocked(a->first, a->second);
}

void THttpConnections::Arm(THttpConn* c) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = c->id;
  if (::epoll_ctl(connEpollFd_, EPOLL_CTL_MOD, c->fd, &ev) != 0) CloseLocked(c);
}

THttpConn* THttpConnections::TakeReadyLocked() {
  for (auto it = ready_.begin(); it != ready_.end(); ++it) {
    PerAddress& pa = addresses_[(*it)->peerIP];
    if (pa.working >= workerShare_) continue;  // that address has its share of the workers
    THttpConn* c = *it;
    ready_.erase(it);
    readyCount_.store(ready_.size(), std::memory_order_relaxed);
    handOffs_.fetch_add(1, std::memory_order_relaxed);
    ++pa.working;
    ++serving_;
    t_serving = true;
    c->state = THttpConn::State::kWorking;
    return c;
  }
  return nullptr;
}

THttpConn* THttpConnections::Take() {
  std::unique_lock<std::mutex> g(m_);
  // Until now this worker served a connection: it counted as one that comes back for more.
  if (t_serving) {
    t_serving = false;
    --serving_;
  }
  for (;;) {
    if (Stopping()) return nullptr;
    if (THttpConn* c = TakeReadyLocked()) return c;
    if (!leading_) {
      // This worker waits on the connections itself and serves the first whole request.
      leading_ = true;
      g.unlock();
      epoll_event evs[64];
      const int n = ::epoll_wait(connEpollFd_, evs, 64, 100);
      g.lock();
      for (int i = 0; i < n; ++i) {
        if (evs[i].data.u64 == kLeaderWakeId) {
          uint64_t count;
          (void)!::read(leaderWakeFd_, &count, sizeof count);
        } else {
          OnReadableLocked(evs[i].data.u64);
        }
      }
      leading_ = false;
      THttpConn* c = Stopping() ? nullptr : TakeReadyLocked();
      // What else is ready waits for this worker, or for the next to come back, unless a
      // core is free for it.
      const TWakes w = Stopping() ? TWakes{} : WakesLocked();
      g.unlock();
      if (Stopping()) ready_cv_.notify_all();
      for (int k = 0; k < w.followers; ++k) ready_cv_.notify_one();
      if (c) return c;
      g.lock();
      continue;
    }
    ++idle_;
    ready_cv_.wait(g);
    --idle_;
    if (waking_ > 0) --waking_;
  }
}

void THttpConnections::Done(THttpConn* c, bool keepAlive) {
  c->gate = {};
  GiveBack(c, keepAlive);
}

bool THttpConnections::HeadWholeNow(THttpConn& c) const {
  if (HeadEnd(c.in) > 0) return true;
  char buf[4096];
  // Not past the head limit: an over-long head is the watcher's to refuse.
  while (c.in.size() < limits_.MaxHeaderBytes) {
    const size_t room = limits_.MaxHeaderBytes - c.in.size();
    const ssize_t r = ::recv(c.fd, buf, room < sizeof buf ? room : sizeof buf, MSG_DONTWAIT);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;  // nothing more now, closed or failed: the watcher sees to it
    c.in.append(buf, static_cast<size_t>(r));
    if (HeadEnd(c.in) > 0) return true;
  }
  return false;
}

bool THttpConnections::KeepServing(THttpConn* c) {
  c->gate = {};
  bool keep = false;
  try {
    // Connections waiting for a worker go first: this one then queues behind them.
    keep = !Stopping() && readyCount_.load(std::memory_order_relaxed) == 0 && HeadWholeNow(*c) &&
           !AtBodyGate(*c, limits_);
  } catch (...) {
    c->gate = {};
    GiveBack(c, false);  // out of memory: this connection ends
    return false;
  }
  if (keep) {
    inPlace_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  GiveBack(c, true);
  return false;
}

void THttpConnections::ReleaseWorkerLocked(THttpConn* c) {
  auto a = addresses_.find(c->peerIP);
  if (a != addresses_.end()) --a->second.working;
}

void THttpConnections::GiveBack(THttpConn* c, bool keepAlive) {
  LockAndWake g(*this);
  ReleaseWorkerLocked(c);
  if (!keepAlive || Stopping()) return CloseLocked(c);
  WaitWithoutWorkerLocked(c, THttpConn::State::kWaiting);
  if (c->gate.need > 0) return Arm(c);  // at the body gate already (its deadline set)
  if (HeadEnd(c->in) > 0) return HeadWhole(c);
  // A waiting connection keeps no large buffer from its last body.
  if (c->in.capacity() > 4096) std::string(c->in).swap(c->in);
  c->idle = c->in.empty();
  c->deadline = THttpConn::Clock::now() +
                std::chrono::milliseconds(c->idle ? limits_.KeepAliveTimeoutMs : limits_.RequestTimeoutMs);
  Arm(c);
}

void THttpConnections::Hold(THttpConn* c, std::string answer, THttpConn::Clock::time_point at) {
  LockAndWake g(*this);
  ReleaseWorkerLocked(c);
  if (Stopping()) return CloseLocked(c);
  WaitWithoutWorkerLocked(c, THttpConn::State::kHeld);
  c->held = std::move(answer);
  c->deadline = at;
  held_.insert({c->deadline, c->id});
  // The watcher may be waiting past `at` (under m_: Stop closes the descriptor under it).
  const uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

}  // namespace web

namespace web {

bool ReceiveMore(THttpConn& c, THttpConn::Clock::time_point deadline, const THttpConnections& server) {
  constexpr size_t kChunk = 65536;
  thread_local std::unique_ptr<char[]> buf(new char[kChunk]);  // not on the worker's stack
  for (;;) {
    const ssize_t r = ::recv(c.fd, buf.get(), kChunk, 0);
    if (r > 0) {
      c.in.append(buf.get(), static_cast<size_t>(r));
      return true;
    }
    if (r == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const auto now = THttpConn::Clock::now();
    if (now >= deadline || server.Stopping()) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    pollfd p{c.fd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left < 250 ? left : 250));
  }
}

namespace {

// Waits for room to send; false when the server stops or nothing went out for `stallMs`.
bool WaitWritable(const THttpConn& c, THttpConn::Clock::time_point last, int stallMs, const THttpConnections& server) {
  if (server.Stopping() || THttpConn::Clock::now() - last >= std::chrono::milliseconds(stallMs)) return false;
  pollfd p{c.fd, POLLOUT, 0};
  ::poll(&p, 1, 250);
  return true;
}

// Sends both pieces, gathered, with `flags` beside MSG_NOSIGNAL.
bool SendGathered(THttpConn& c, std::string_view first, std::string_view second, int stallMs,
                  const THttpConnections& server, int flags) {
  auto last = THttpConn::Clock::now();
  while (!first.empty() || !second.empty()) {
    iovec iov[2];
    int n = 0;
    if (!first.empty()) iov[n++] = {const_cast<char*>(first.data()), first.size()};
    if (!second.empty()) iov[n++] = {const_cast<char*>(second.data()), second.size()};
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = static_cast<size_t>(n);
    const ssize_t w = ::sendmsg(c.fd, &m, MSG_NOSIGNAL | flags);
    if (w > 0) {
      size_t k = static_cast<size_t>(w);
      const size_t a = k < first.size() ? k : first.size();
      first.remove_prefix(a);
      second.remove_prefix(k - a);
      last = THttpConn::Clock::now();
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    if (!WaitWritable(c, last, stallMs, server)) return false;
  }
  return true;
}

}  // namespace

bool SendTwo(THttpConn& c, std::string_view first, std::string_view second, int stallMs,
             const THttpConnections& server) {
  return SendGathered(c, first, second, stallMs, server, 0);
}

bool SendAll(THttpConn& c, const char* data, size_t len, int stallMs, const THttpConnections& server, bool more) {
  return SendGathered(c, std::string_view(data, len), {}, stallMs, server, more ? MSG_MORE : 0);
}

bool SendFileAll(THttpConn& c, int fd, uint64_t offset, uint64_t len, int stallMs, const THttpConnections& server) {
  auto last = THttpConn::Clock::now();
  off_t at = static_cast<off_t>(offset);
  while (len > 0) {
    constexpr uint64_t kMaxStep = 1u << 30;
    const ssize_t w = ::sendfile(c.fd, fd, &at, static_cast<size_t>(len < kMaxStep ? len : kMaxStep));
    if (w > 0) {
      len -= static_cast<uint64_t>(w);
      last = THttpConn::Clock::now();
      continue;
    }
    if (w == 0) return false;  // the file ended before its length
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (!WaitWritable(c, last, stallMs, server)) return false;
  }
  return true;
}

}  // namespace web
