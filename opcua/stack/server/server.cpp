// Connections, the secure channel of the None policy, timers and the write worker.
#include "opcua/stack/server/server.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>

#include "opcua/stack/server/server_internal.h"

namespace ua {

namespace {

std::string HostName() {
  char buf[256] = {};
  // One byte less than the buffer is offered, so the zeroed last byte ends the text even if the
  // name was cut.
  if (gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  return buf;
}

int32_t ClampToInt32(double d) {
  // Converting a NaN or an out-of-range double to an integer is undefined, so these cases are
  // settled first: NaN gives 0 and 3e9 gives 2147483647. Other values lose their fraction, so -2.7
  // gives -2.
  if (std::isnan(d)) return 0;
  if (d >= 2147483647.0) return INT32_MAX;
  if (d <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(d);
}

// The peer's address as text; an IPv4 peer on the dual-stack socket in its IPv4 form.
std::string PeerText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
  } else if (ss.ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr;
    // A mapped address carries the IPv4 address in its last four bytes, hence the offset of 12.
    // One client then has the same text on either kind of socket.
    if (IN6_IS_ADDR_V4MAPPED(&a))
      ::inet_ntop(AF_INET, a.s6_addr + 12, buf, sizeof buf);
    else
      ::inet_ntop(AF_INET6, &a, buf, sizeof buf);
  }
  return buf;
}

int OpenListener(uint16_t port, uint16_t& bound) {
  // Both address families on one socket where the host allows it, else IPv4 only.
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    // Turning V6ONLY off lets the IPv6 socket take IPv4 clients too, whatever the system's default
    // is.
    int zero = 0, one = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
      ::close(fd);
      // Marks the attempt as failed, so that the IPv4 branch below runs, for instance on a host
      // where IPv6 is turned off.
      fd = -1;
    }
  }
  if (fd < 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
      ::close(fd);
      return -1;
    }
  }
  // Asks the socket for its real port, because with port 0 the system picks one.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  bound = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

}  // namespace

// Other threads write to this descriptor to end the poll in Loop. It does not block, so neither
// Wake nor the read in Turn can hang on it.
Server::Server() { wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

Server::~Server() {
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

// ---- host operations ---------------------------------------------------------------------

bool Server::CreateTables(int32_t vars, int32_t groups) {
  if (vars < 0 || vars > 1000000 || groups < 0 || groups > 1000) return false;
  std::lock_guard lk(mu_);
  if (running_) return false;  // the tables of a running server stay as they are
  // No monitored item may point into the old tables.
  std::vector<NodeId> all;
  // The tokens are copied first so that sessions_ is not being walked while DeleteSession runs.
  for (auto& [tok, s] : sessions_) all.push_back(tok);
  for (auto& tok : all) DeleteSession(tok);
  {
    // Where both locks are held, mu_ is taken before stageMu_. Stage keeps to this by letting go
    // of stageMu_ before it takes mu_.
    std::lock_guard sl(stageMu_);
    staged_.clear();  // values for the old tables
  }
  space_.Resize(vars, groups);
  auto table = std::make_unique<DefinedTags>();
  table->capacity = vars;
  // make_unique sets the flags to false, so no index counts as defined until AddVariable marks it.
  table->flags = std::make_unique<std::atomic<bool>[]>(static_cast<size_t>(vars));
  // Defined reads this pointer without mu_. The release store makes the capacity and flags visible
  // to a thread that loads the new pointer.
  defined_.store(table.get(), std::memory_order_release);
  // Earlier tables stay in this list, since a setter on another thread may still be reading one
  // through a pointer it loaded before the switch.
  definedTables_.push_back(std::move(table));
  written_.assign(static_cast<size_t>(vars), WrittenValue{});
  return true;
}

bool Server::AddGroup(int32_t gid, std::string name) {
  std::lock_guard lk(mu_);
  return space_.AddGroup(gid, std::move(name));
}

bool Server::AddVariable(int32_t index, std::string name, int32_t type, int32_t group, bool readable,
                         bool writable) {
  std::lock_guard lk(mu_);
  if (!space_.AddVariable(index, std::move(name), type, group, readable, writable)) return false;
  // Set after the tag is complete, so a setter that sees the flag can stage a value for it. The
  // table exists here: the address space accepts no variable before CreateTables has given it
  // slots. A relaxed load is enough because the pointer changes under mu_.
  defined_.load(std::memory_order_relaxed)->flags[static_cast<size_t>(index)].store(true, std::memory_order_release);
  return true;
}

bool Server::Defined(int32_t index) const {
  // Lets setters check an index without mu_, so they need not wait for a turn of the loop. The
  // range test protects the flag array from negative and large indexes.
  const DefinedTags* d = defined_.load(std::memory_order_acquire);
  return d && index >= 0 && index < d->capacity && d->flags[static_cast<size_t>(index)].load(std::memory_order_acquire);
}

namespace {
// `scratch` carries the value to the watchers and keeps its storage for the next tag.
void NotifyWatchers(TagVar& t, DataValue& scratch) {
  // Most of the work of an update is building the data value, so a tag nobody watches skips it.
  if (t.watchers.empty()) return;
  AddressSpace::TagValueInto(t, scratch);
  for (MonitoredItem* m : t.watchers) m->Offer(scratch);
}
DateTime TimestampOrNow(int64_t ts, DateTime now) { return ts > 0 ? ts : now; }
}  // namespace

void Server::Apply(const StagedValue& v) {
  // The caller holds mu_, which guards the tag and its watchers.
  TagVar* t = space_.Tag(v.index);
  if (!t) return;
  // A negative type marks a change of quality: the stored value stays and just the status and
  // timestamps move.
  if (v.type >= 0) {
    t->hasValue = true;
    switch (t->type) {
      case 0:
        // The incoming type picks the source field and the tag's own type picks the target, so the
        // two may differ. A double of 0.5 sets a Boolean tag to true, and 3e9 sets an Int32 tag to
        // 2147483647.
        t->b = v.type == 10 ? v.d != 0 : v.intValue != 0;
        break;
      case 5:
        t->i = v.type == 10 ? ClampToInt32(v.d) : v.intValue;
        break;
      default:
        t->d = v.type == 10 ? v.d : static_cast<double>(v.intValue);
        break;
    }
  }
  t->status = v.quality;
  t->sourceTimestamp = v.sourceTs;
  t->serverTimestamp = v.serverTs;
  // Comes last so that watchers get value, status and timestamps that belong together.
  NotifyWatchers(*t, scratch_);
}

void Server::ApplyStaged() {
  {
    std::lock_guard sl(stageMu_);
    if (staged_.empty()) return;
    // Swapping keeps stageMu_ held for a moment, so setters can queue new values while the batch
    // is applied. applying_ is empty between calls, so staged_ starts empty again. The caller
    // holds mu_, which guards applying_.
    applying_.swap(staged_);
  }
  for (const StagedValue& v : applying_) Apply(v);
  applying_.clear();
}

bool Server::Stage(const StagedValue& v) {
  if (!Defined(v.index)) return false;
  if (turning_.load(std::memory_order_acquire)) {
    // Stays 0 when the queue is full, which sends the value down the direct path below.
    size_t n = 0;
    {
      std::lock_guard sl(stageMu_);
      if (staged_.size() < kStagedMax) {
        staged_.push_back(v);
        n = staged_.size();
      }
    }
    // Tests for equality so that the loop is woken once as the queue reaches this size and not for
    // each later value. Smaller batches wait for the next turn, which the poll's time-out puts at
    // most about 100 ms away.
    if (n == kStagedWake) Wake();
    if (n) return true;
  }
  // No loop to apply it, or setters outrun the loop: at once, after what waits before it.
  std::lock_guard lk(mu_);
  // Values still queued are older. Applied after this one, they would overwrite it with stale
  // data.
  ApplyStaged();
  Apply(v);
  return true;
}

bool Server::SetValue(int32_t type, int32_t index, int32_t iv, double d, uint32_t quality, int64_t sourceTs,
                      int64_t serverTs) {
  // This also keeps out -1, which inside the queue means a change of quality without a value.
  if (type != 0 && type != 5 && type != 10) return false;
  // A timestamp of 0 means "now": clients never see 1601-01-01.
  const DateTime now = Now();
  return Stage(StagedValue{index, type, iv, d, quality, TimestampOrNow(sourceTs, now), TimestampOrNow(serverTs, now)});
}

bool Server::SetQuality(int32_t index, uint32_t quality, int64_t sourceTs, int64_t serverTs) {
  const DateTime now = Now();
  return Stage(StagedValue{index, -1, 0, 0, quality, TimestampOrNow(sourceTs, now), TimestampOrNow(serverTs, now)});
}

WrittenValue Server::Written(int32_t index) {
  std::lock_guard lk(mu_);
  // The value is returned as a copy taken under the lock, so a later client write cannot change it
  // in the caller's hands. An index outside the table gives a default value.
  if (index < 0 || static_cast<size_t>(index) >= written_.size()) return {};
  return written_[static_cast<size_t>(index)];
}

// ---- run -------------------------------------------------------------------------------

void Server::ConfigureForTest(const AuthConfig& auth, WriteCallback callback, const ServerKeys* keys) {
  std::lock_guard lk(mu_);
  auth_ = auth;
  callback_ = callback;
  keys_ = keys;
  // Starts from the current info so that the fields not set below, such as the product names, keep
  // their values.
  ServerInfo info = space_.Info();
  info.startTime = Now();
  // Run hands LoadOrCreate a URI built the same way. Keep the two equal, since OPC UA clients
  // compare the application URI with the one in the server's certificate.
  info.applicationUri = "urn:" + HostName() + ":dedirar";
  info.maxNodesPerRead = info.maxNodesPerWrite = info.maxNodesPerBrowse = info.maxNodesPerTranslate =
      info.maxMonitoredItemsPerCall = limits_.maxNodesPerRequest;
  info.maxBrowseContinuationPoints = static_cast<uint32_t>(limits_.maxContinuationPointsPerSession);
  info.maxArrayLength = static_cast<uint32_t>(limits_.decode.maxArrayLength);
  info.maxStringLength = static_cast<uint32_t>(limits_.decode.maxStringLength);
  info.maxSessions = static_cast<uint32_t>(limits_.maxSessions);
  info.maxSubscriptions = static_cast<uint32_t>(limits_.maxSubscriptions);
  info.maxMonitoredItems = static_cast<uint32_t>(limits_.maxMonitoredItems);
  space_.SetServerInfo(info);
}

bool Server::Run(uint16_t port, const AuthConfig& auth, WriteCallback callback, const std::string& keyDir) {
  static std::mutex runMutex;
  // A second call during a run fails at once and does not wait. The mutex is static, so this holds
  // across all Server objects in the process.
  std::unique_lock runLock(runMutex, std::try_to_lock);
  if (!runLock.owns_lock() || running_) return false;
  // A stop requested before the run is used up here: this call returns true without serving, and
  // the next one runs normally.
  if (stopRequested_.exchange(false)) return true;  // stopped before it began

  const std::string host = HostName();
  const std::string appUri = "urn:" + host + ":dedirar";
  const ServerKeys* keys = nullptr;
  // Without a usable key pair the run goes on with a null `keys`.
  if (!keyDir.empty() && ownKeys_.LoadOrCreate(keyDir, appUri, host)) keys = &ownKeys_;
  ConfigureForTest(auth, callback, keys);

  uint16_t bound = 0;
  // The port is opened before the worker starts, so a failure can return with no thread to stop.
  int listenFd = OpenListener(port, bound);
  if (listenFd < 0) return false;
  boundPort_ = bound;
  {
    std::lock_guard lk(jobMu_);
    // Resets what an earlier run left behind, before the worker can look at it.
    workerStop_ = false;
    jobs_.clear();
    completions_.clear();
  }
  {
    std::lock_guard lk(mu_);
    addresses_.clear();  // a new run refuses no address
    auditQueue_.clear();
    shed_ = 0;
    shedFrom_.clear();
    shedToReport_ = {0, 0};
  }
  running_ = true;
  std::thread worker([this] { WorkerLoop(); });
  // From here on setters queue their values for the loop. While this is false they apply them
  // directly, as no turn would come to collect them.
  turning_.store(true, std::memory_order_release);
  Loop(listenFd);
  turning_.store(false, std::memory_order_release);
  ::close(listenFd);
  {
    std::lock_guard lk(jobMu_);
    // Set under jobMu_ so that the worker cannot miss it between testing its condition and going
    // to sleep.
    workerStop_ = true;
    jobs_.clear();  // writes not yet called back end with their clients
  }
  jobCv_.notify_all();
  // Waits for a callback in progress. mu_ must not be held here, because the worker takes it in
  // RunWriteCallbacks and the two would wait for each other.
  worker.join();
  {
    std::lock_guard lk(mu_);
    // Picks up values queued before turning_ went false.
    ApplyStaged();
    for (auto& [id, c] : connections_)
      if (c->fd >= 0) ::close(c->fd);
    connections_.clear();
    std::vector<NodeId> all;
    for (auto& [tok, s] : sessions_) all.push_back(tok);
    for (auto& tok : all) DeleteSession(tok);
    // Wiped before the clear, since clearing a string just resets its length and can leave the
    // characters in memory.
    if (!auth_.password.empty()) OPENSSL_cleanse(auth_.password.data(), auth_.password.size());
    auth_.password.clear();
  }
  {
    std::lock_guard lk(jobMu_);
    // The worker may have finished one last job before it ended; its client's connection is gone
    // by now.
    completions_.clear();
  }
  // Cleared after the clean-up, so CreateTables refuses until the connections and sessions are
  // gone.
  running_ = false;
  stopRequested_ = false;
  return true;
}

void Server::Stop() {
  // The flag is set before the wake-up, so the loop finds it when the poll returns.
  stopRequested_ = true;
  Wake();
}

void Server::Wake() {
  if (wakeFd_ < 0) return;
  uint64_t one = 1;
  // An eventfd takes an 8-byte number and adds it to its counter, so several wake-ups merge into
  // one. If the counter is full the write fails, but the descriptor is readable then anyway.
  ssize_t r = ::write(wakeFd_, &one, sizeof one);
  (void)r;
}

void Server::Loop(int listenFd) {
  std::vector<pollfd> fds;
  std::vector<uint64_t> ids;
  while (!stopRequested_) {
    int timeout = 100;
    fds.clear();
    ids.clear();
    // The listener is entry 0 and the wake descriptor entry 1, so the connection ids[k] sits at k
    // + 2. Turn relies on this layout.
    fds.push_back(pollfd{listenFd, POLLIN, 0});
    fds.push_back(pollfd{wakeFd_, POLLIN, 0});
    {
      std::lock_guard lk(mu_);
      nowMs_ = SteadyMs();
      for (auto& [id, c] : connections_) {
        short ev = 0;
        if (c->state != Connection::State::Closed && !c->closeAfterFlush) ev |= POLLIN;
        // Asked for while output is waiting and not otherwise: an idle socket can nearly always be
        // written to, and the poll would return at once each time.
        if (c->outPos < c->out.size()) ev |= POLLOUT;
        // A held connection is not looked at (a peer's close would wake the poll at once).
        fds.push_back(pollfd{Held(*c) ? -1 : c->fd, ev, 0});
        ids.push_back(id);
      }
      timeout = NextTimeoutMs(SteadyMs());
    }
    // The wait happens without mu_, so host calls and the worker can get in between turns.
    int r = ::poll(fds.data(), fds.size(), timeout);
    // A signal just cuts the wait short; the turn still runs and looks after the timers.
    if (r < 0 && errno != EINTR) break;
    if (stopRequested_) break;
    Turn(fds, ids, listenFd);
    // Called after Turn has released mu_.
    AfterUnlock();
  }
}

void Server::Turn(const std::vector<pollfd>& fds, const std::vector<uint64_t>& ids, int listenFd) {
  std::lock_guard lk(mu_);
  nowMs_ = SteadyMs();
  // Applied before any client is read, so requests handled in this turn see the values the host
  // has pushed.
  ApplyStaged();
  if (fds[1].revents) {
    uint64_t v;
    // Reading sets the counter back to zero. Left unread, it would make each later poll return at
    // once.
    ssize_t n = ::read(wakeFd_, &v, sizeof v);
    (void)n;
  }
  DrainCompletions();
  if (fds[0].revents & POLLIN) AcceptAll(listenFd);
  for (size_t k = 0; k < ids.size(); ++k) {
    const short rev = fds[k + 2].revents;
    if (!rev) continue;
    // Connections are looked up by id before each use, so a connection that has gone is skipped
    // and no old pointer is followed. Hang-ups and errors go to ReadFrom too, where recv reports
    // them.
    if (Connection* c = FindConnection(ids[k]); c && (rev & (POLLIN | POLLHUP | POLLERR))) ReadFrom(*c);
    if (Connection* c = FindConnection(ids[k]); c && (rev & POLLOUT)) WriteTo(*c);
  }
  RunTimers(nowMs_);
  // Send what was produced at once; close what is done, and a peer that reads too little
  // of what it asked for.
  std::vector<uint64_t> done;
  for (auto& [id, c] : connections_) {
    if (c->outPos < c->out.size()) WriteTo(*c);
    const size_t pending = c->out.size() - c->outPos;
    const size_t outLimit = c->activeSessions ? limits_.maxOutputBytes : limits_.maxOutputBytesBeforeLogin;
    // Ids are collected and closed after the walk, because CloseConnection erases from this map. A
    // connection goes when its socket is gone, when its last output has been sent, or when too
    // much output is left unread; the limit differs before and after log-in.
    if (c->fd < 0 || (c->closeAfterFlush && pending == 0) || pending > outLimit) done.push_back(id);
  }
  for (uint64_t id : done) CloseConnection(id);
}

int Server::NextTimeoutMs(int64_t now) {
  int64_t next = now + 100;
  for (auto& [tok, s] : sessions_)
    for (auto& [sid, sub] : s->subs) next = std::min(next, sub->nextTickMs);
  for (auto& [id, c] : connections_)
    if (c->heldUntilMs) next = std::min(next, c->heldUntilMs);
  // The wait ends at the nearest subscription tick or release of a held connection, and after 100
  // ms at the latest. A tick 30 ms ahead gives 30; one already overdue gives 0 and not a negative
  // number, which poll would take as no time-out.
  return static_cast<int>(std::clamp<int64_t>(next - now, 0, 100));
}

void Server::AcceptAll(int listenFd) {
  // At most 64 clients are taken per turn so that a rush of them does not hold up the others. The
  // rest stay in the backlog, and the next poll reports them.
  for (int k = 0; k < 64; ++k) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string peer = PeerText(ss);
    // Asked before a Connection is made, so a refused peer costs no more than its closed socket.
    if (!AdmitPeer(peer)) {
      ::close(fd);
      continue;
    }
    // Without this the system may hold back small responses to join them with later data.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<Connection>();
    // The counter moves on for each connection, while descriptors get reused. A write job that
    // finishes late therefore cannot answer a newer client by mistake.
    c->id = nextConnId_++;
    c->fd = fd;
    c->peer = std::move(peer);
    c->createdMs = nowMs_;
    connections_[c->id] = std::move(c);
  }
}

Connection* Server::FindConnection(uint64_t id) {
  auto it = connections_.find(id);
  return it == connections_.end() ? nullptr : it->second.get();
}

void Server::ReadFrom(Connection& c) {
  char buf[65536];
  // Up to 16 reads of 64 KiB make at most 1 MiB per turn, so one busy peer cannot keep the loop to
  // itself. What is left makes the socket readable in the next poll.
  for (int k = 0; k < 16 && c.state != Connection::State::Closed && !c.closeAfterFlush; ++k) {
    ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n > 0) {
      c.in.append(buf, static_cast<size_t>(n));
      OnBytes(c);
      continue;
    }
    // These errors mean no data for now. A result of 0 is the peer's orderly close and goes on to
    // the lines below.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    // The peer closed or the socket failed.
    if (c.fd >= 0) ::close(c.fd);
    // The object itself stays, since the caller still holds a reference. The end of Turn finds the
    // descriptor at -1 and removes the connection.
    c.fd = -1;
    c.state = Connection::State::Closed;
    return;
  }
}

void Server::WriteTo(Connection& c) {
  if (Held(c)) return;
  while (c.fd >= 0 && c.outPos < c.out.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error; otherwise the signal could end
    // the whole process.
    ssize_t n = ::send(c.fd, c.out.data() + c.outPos, c.out.size() - c.outPos, MSG_NOSIGNAL);
    if (n > 0) {
      c.outPos += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
    ::close(c.fd);
    c.fd = -1;
    c.state = Connection::State::Closed;
    break;
  }
  if (c.outPos == c.out.size()) {
    c.out.clear();
    c.outPos = 0;
  } else if (c.outPos > (1u << 20)) {
    // Sent bytes are cut off once there is more than 1 MiB of them, so a slow reader does not
    // cause the rest to be moved after each partial send.
    c.out.erase(0, c.outPos);
    c.outPos = 0;
  }
}

void Server::CloseConnection(uint64_t id) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  Connection& c = *it->second;
  if (c.fd >= 0) ::close(c.fd);
  // Activated sessions stay (a client may take them to a new channel); their waiting publish
  // requests go with the channel. A session never activated can only be activated on this
  // channel, so it goes now.
  std::vector<NodeId> unactivated;
  for (auto& [tok, s] : sessions_)
    if (s->connId == id) {
      // Collected and deleted after the loop, so that sessions_ is not being walked while
      // DeleteSession runs.
      if (!s->activated) unactivated.push_back(tok);
      std::erase_if(s->publishQueue, [&](const PendingPublish& p) { return p.connId == id; });
      s->connId = 0;
    }
  for (auto& tok : unactivated) DeleteSession(tok);
  if (c.in.capacity() + c.out.capacity() + c.assembler.Capacity() >= 64 * 1024) trimDue_ = true;
  // Erased last, because `c` refers to the object this destroys.
  connections_.erase(it);
}

// ---- UA-TCP and the secure channel -----------------------------------------------------------

void Server::Fail(Connection& c, StatusCode code, const char* reason) {
  // The first failure wins: a connection already closed gets no second error message.
  if (c.state == Connection::State::Closed) return;
  ErrorMessage err{code, reason};
  c.out += FrameSimple("ERR", err);
  // The error still has to reach the peer, so the socket stays open until the output is sent. The
  // Closed state set next stops further reading and handling.
  c.closeAfterFlush = true;
  c.state = Connection::State::Closed;
}

void Server::OnBytes(Connection& c) {
  size_t pos = 0;
  while (c.state != Connection::State::Closed && c.in.size() - pos >= kHeaderSize) {
    MessageHeader h = ParseHeader(c.in.data() + pos);
    // Before the hello no size is agreed, so the server's own limit applies.
    uint32_t limit = c.state == Connection::State::AwaitHello ? limits_.receiveBufferSize : c.recvBufferSize;
    // The lower bound also guarantees progress: a chunk with a stated size of 0 would not move
    // `pos`, and the loop would not end.
    if (h.size < kHeaderSize + 4 || h.size > limit) {
      Fail(c, status::BadTcpMessageTooLarge, "chunk size out of range");
      break;
    }
    // The chunk is incomplete. Its first bytes stay in the buffer until the next read brings more.
    if (c.in.size() - pos < h.size) break;
    // The chunk is a view into c.in, so nothing may change that buffer while it is being handled.
    // The used bytes are cut off once, after the loop.
    HandleChunk(c, std::string_view(c.in.data() + pos, h.size));
    pos += h.size;
  }
  if (c.state == Connection::State::Closed)
    c.in.clear();
  else
    c.in.erase(0, pos);
}

void Server::HandleChunk(Connection& c, std::string_view chunk) {
  MessageHeader h = ParseHeader(chunk.data());
  // Errors thrown while decoding or serving end this one connection. If they got out, they would
  // leave Turn and Run and stop the server for everyone.
  try {
    if (h.Is("HEL")) {
      if (c.state != Connection::State::AwaitHello)
        Fail(c, status::BadTcpMessageTypeInvalid, "unexpected hello");
      else
        HandleHello(c, chunk);
    } else if (c.state == Connection::State::AwaitHello) {
      Fail(c, status::BadTcpMessageTypeInvalid, "hello expected");
    } else if (h.Is("OPN")) {
      HandleOpen(c, chunk);
    } else if (h.Is("MSG") || h.Is("CLO")) {
      if (c.state != Connection::State::Open)
        Fail(c, status::BadTcpSecureChannelUnknown, "no secure channel");
      else
        HandleSecureMessage(c, chunk);
    } else {
      Fail(c, status::BadTcpMessageTypeInvalid, "unknown message type");
    }
  } catch (const DecodeError& e) {
    Fail(c, e.status, e.what());
  } catch (const std::bad_alloc&) {
    Fail(c, status::BadTcpNotEnoughResources, "out of memory");
  } catch (const std::exception&) {
    Fail(c, status::BadTcpInternalError, "internal error");
  }
}

void Server::HandleHello(Connection& c, std::string_view chunk) {
  // The hello has to fit in one final chunk, as chunks are put together later, inside an open
  // channel.
  if (ParseHeader(chunk.data()).chunk != 'F') return Fail(c, status::BadTcpMessageTypeInvalid, "hello in chunks");
  Decoder d(chunk.substr(kHeaderSize), limits_.decode);
  HelloMessage m;
  Reader r{d};
  r(m);
  if (m.endpointUrl.size() > 4096) return Fail(c, status::BadTcpEndpointUrlInvalid, "endpoint url too long");
  if (m.receiveBufferSize < 8192 || m.sendBufferSize < 8192)
    return Fail(c, status::BadTcpNotEnoughResources, "buffers below 8192 bytes");
  // The directions cross over: what the server receives is bounded by what the client sends. If
  // the server allows 65536 and the client sends at most 16384, chunks above 16384 are refused
  // from then on.
  c.recvBufferSize = std::min(limits_.receiveBufferSize, m.sendBufferSize);
  c.sendChunkSize = std::min(limits_.sendBufferSize, m.receiveBufferSize);
  // Zero in these two fields means no limit, and SendBody tests for it.
  c.peerMaxMessageSize = m.maxMessageSize;
  c.peerMaxChunkCount = m.maxChunkCount;
  c.endpointUrl = m.endpointUrl;
  AcknowledgeMessage ack{0, c.recvBufferSize, c.sendChunkSize, limits_.maxMessageSize, limits_.maxChunkCount};
  c.out += FrameSimple("ACK", ack);
  c.state = Connection::State::AwaitOpen;
}

void Server::HandleOpen(Connection& c, std::string_view chunk) {
  SecureChunk sc = ParseSecureChunk(chunk);
  if (sc.header.chunk != 'F') return Fail(c, status::BadTcpMessageTypeInvalid, "open request in chunks");
  if (sc.asymmetric.securityPolicyUri != kSecurityPolicyNone)
    return Fail(c, status::BadSecurityPolicyRejected, "only the None security policy is offered");
  Decoder d(sc.body, limits_.decode);
  // This read also moves the decoder past the type id, so the request's own fields come next.
  if (!d.NodeIdV().IsNumeric(0, msg::OpenSecureChannelRequest))
    return Fail(c, status::BadTcpMessageTypeInvalid, "open request expected");
  OpenSecureChannelRequest req;
  Reader r{d};
  r(req);
  // Type 0 opens a new channel and type 1 renews the token of the one that is open.
  if (req.requestType == 0) {
    if (c.state != Connection::State::AwaitOpen) return Fail(c, status::BadRequestTypeInvalid, "channel exists");
    if (req.securityMode != 1) return Fail(c, status::BadSecurityModeRejected, "only security mode None is offered");
    c.channelId = nextChannelId_++;
    // After a wrap the counter skips 0, the value a channel id or token id has when there is none.
    if (nextChannelId_ == 0) nextChannelId_ = 1;
    // The first number is taken as the client sends it; the following chunks are checked against
    // it.
    c.lastReceivedSequence = sc.sequenceNumber;
    c.haveReceivedSequence = true;
    c.sessionlessSinceMs = nowMs_;
  } else if (req.requestType == 1) {
    if (c.state != Connection::State::Open || sc.channelId != c.channelId)
      return Fail(c, status::BadSecureChannelIdInvalid, "unknown channel");
    if (req.securityMode != 1) return Fail(c, status::BadSecurityModeRejected, "security mode changed");
    if (!SequenceFollows(c.lastReceivedSequence, sc.sequenceNumber))
      return Fail(c, status::BadSequenceNumberInvalid, "sequence number out of order");
    c.lastReceivedSequence = sc.sequenceNumber;
    c.previousTokenId = c.tokenId;
    // Messages under the old token may still be on their way, so it stays valid for five quarters
    // of its lifetime: with 60000 ms, until 75000 ms after it was made. The first message with the
    // new token ends it sooner.
    c.previousTokenExpiryMs = c.tokenCreatedMs + static_cast<int64_t>(c.tokenLifetimeMs) * 5 / 4;
  } else {
    return Fail(c, status::BadRequestTypeInvalid, "unknown request type");
  }
  uint32_t lifetime = req.requestedLifetime ? req.requestedLifetime : limits_.defaultTokenLifetimeMs;
  // A request of 0 has taken the default by now. Anything else is pulled into the allowed range,
  // and the response tells the client what it got.
  lifetime = std::clamp(lifetime, limits_.minTokenLifetimeMs, limits_.maxTokenLifetimeMs);
  c.tokenId = nextTokenId_++;
  if (nextTokenId_ == 0) nextTokenId_ = 1;
  c.tokenCreatedMs = nowMs_;
  c.tokenLifetimeMs = lifetime;
  c.state = Connection::State::Open;

  OpenSecureChannelResponse resp;
  resp.responseHeader.timestamp = Now();
  resp.responseHeader.requestHandle = req.requestHeader.requestHandle;
  resp.securityToken = ChannelSecurityToken{c.channelId, c.tokenId, Now(), lifetime};
  std::string body = EncodeMessage(msg::OpenSecureChannelResponse, resp);
  BuildChunks(c.out, "OPN", c.channelId, 0, sc.requestId, body, c.sendChunkSize, c.sendSequence);
}

void Server::HandleSecureMessage(Connection& c, std::string_view chunk) {
  SecureChunk sc = ParseSecureChunk(chunk);
  // The checks run in the order channel, token, sequence number, and the last number is stored
  // after all three have passed, so a refused chunk does not move it.
  if (sc.channelId != c.channelId) return Fail(c, status::BadSecureChannelIdInvalid, "unknown channel");
  if (sc.tokenId == c.tokenId) {
    c.previousTokenId = 0;  // the new token is in use: the old one retires
  } else if (!(c.previousTokenId && sc.tokenId == c.previousTokenId && nowMs_ < c.previousTokenExpiryMs)) {
    return Fail(c, status::BadSecureChannelTokenUnknown, "unknown security token");
  }
  if (!SequenceFollows(c.lastReceivedSequence, sc.sequenceNumber))
    return Fail(c, status::BadSequenceNumberInvalid, "sequence number out of order");
  c.lastReceivedSequence = sc.sequenceNumber;

  if (sc.header.Is("CLO")) {
    // A close request gets no answer. Turn drops the connection once earlier output has been sent.
    c.closeAfterFlush = true;
    c.state = Connection::State::Closed;
    return;
  }
  // Counts just the chunks that would be held or that finish a held message. A request that
  // arrives whole in one chunk is not covered by this limit.
  if (!c.activeSessions && (sc.header.chunk == 'C' || (sc.header.chunk == 'F' && c.assembler.Assembling())) &&
      c.assembler.Pending() + sc.body.size() > limits_.maxUnfinishedBytesBeforeLogin) {
    // Before a log-in a peer may not make us hold more than this.
    c.assembler.Release();
    return Fail(c, status::BadTcpMessageTooLarge, "message too large before login");
  }
  ChunkAssembler::Message m;
  switch (c.assembler.Add(sc, limits_.maxMessageSize, limits_.maxChunkCount, m)) {
    case ChunkAssembler::Step::Partial:
    case ChunkAssembler::Step::Aborted:
      // Nothing to answer yet: either more chunks are to come or the client has withdrawn the
      // message.
      return;
    case ChunkAssembler::Step::Mixed:
      return Fail(c, status::BadTcpMessageTypeInvalid, "chunks of two messages mixed");
    case ChunkAssembler::Step::BadType:
      return Fail(c, status::BadTcpMessageTypeInvalid, "unknown chunk type");
    case ChunkAssembler::Step::TooLarge:
      // Too large: the rest was dropped and the request is answered with a fault.
      return SendFault(c, m.requestId, RequestHandleOf(m.body), status::BadRequestTooLarge);
    case ChunkAssembler::Step::Complete:
      return Dispatch(c, m.requestId, m.body);
  }
}

void Server::SendBody(Connection& c, uint32_t requestId, uint32_t requestHandle, std::string body) {
  if (c.state != Connection::State::Open || c.closeAfterFlush) return;
  // The fallback of 1 keeps the division below from dividing by zero.
  const size_t maxPiece = c.sendChunkSize > kSymmetricOverhead ? c.sendChunkSize - kSymmetricOverhead : 1;
  // Rounds up: a body of 100 bytes in pieces of 40 takes (100 + 39) / 40 = 3 chunks.
  const size_t chunks = (body.size() + maxPiece - 1) / maxPiece;
  if ((c.peerMaxMessageSize && body.size() > c.peerMaxMessageSize) ||
      (c.peerMaxChunkCount && chunks > c.peerMaxChunkCount)) {
    // A response beyond the client's limits is replaced by a small fault with the same request
    // handle, so the client learns the outcome and does not wait in vain.
    ServiceFault f;
    f.responseHeader.timestamp = Now();
    f.responseHeader.requestHandle = requestHandle;
    f.responseHeader.serviceResult = status::BadResponseTooLarge;
    body = EncodeMessage(msg::ServiceFault, f);
  }
  BuildChunks(c.out, "MSG", c.channelId, c.tokenId, requestId, body, c.sendChunkSize, c.sendSequence);
}

void Server::SendFault(Connection& c, uint32_t requestId, uint32_t requestHandle, StatusCode code) {
  ServiceFault f;
  f.responseHeader.timestamp = Now();
  f.responseHeader.requestHandle = requestHandle;
  f.responseHeader.serviceResult = code;
  SendBody(c, requestId, requestHandle, EncodeMessage(msg::ServiceFault, f));
}

// ---- timers --------------------------------------------------------------------------------

void Server::RunTimers(int64_t now) {
  PeerTimers(now);
  for (auto& [id, cp] : connections_) {
    Connection& c = *cp;
    if (c.state == Connection::State::Closed) continue;
    if (c.state != Connection::State::Open) {
      // Covers connections that have not sent a hello as well as those that stopped after it,
      // counted from the moment they were accepted.
      if (now - c.createdMs > limits_.helloTimeoutMs) Fail(c, status::BadTimeout, "no secure channel opened in time");
      continue;
    }
    // The same five quarters that a replaced token gets, which leaves the client a margin for a
    // late renewal.
    if (now > c.tokenCreatedMs + static_cast<int64_t>(c.tokenLifetimeMs) * 5 / 4) {
      Fail(c, status::BadSecureChannelClosed, "security token expired");
      continue;
    }
    if (c.sessions == 0 && now - c.sessionlessSinceMs > limits_.sessionlessChannelTimeoutMs)
      Fail(c, status::BadTimeout, "no session on this channel");
  }
  std::vector<NodeId> expired;
  // Sessions are just marked in this loop and deleted after it. One goes when it has been idle for
  // its own time-out, or when it was created but not activated in time.
  for (auto& [tok, sp] : sessions_) {
    Session& s = *sp;
    if (now - s.lastActivityMs > static_cast<int64_t>(s.timeoutMs) ||
        (!s.activated && now - s.createdMs > limits_.sessionActivationTimeoutMs)) {
      expired.push_back(tok);
      continue;
    }
    // Publish requests past their time-out hint.
    while (!s.publishQueue.empty() && s.publishQueue.front().deadlineMs && s.publishQueue.front().deadlineMs < now) {
      // Copied before the pop, which destroys the entry at the front.
      PendingPublish p = s.publishQueue.front();
      s.publishQueue.pop_front();
      if (Connection* c = FindConnection(p.connId)) SendFault(*c, p.requestId, p.requestHandle, status::BadTimeout);
    }
    std::vector<uint32_t> ids;
    for (auto& [sid, sub] : s.subs) ids.push_back(sid);
    for (uint32_t sid : ids) {
      auto it = s.subs.find(sid);
      // Looked up again by id because an earlier tick may have removed subscriptions. The ids were
      // copied beforehand for the same reason.
      if (it != s.subs.end() && now >= it->second->nextTickMs) TickSubscription(s, *it->second, now);
    }
  }
  for (auto& tok : expired) DeleteSession(tok);
  // Limits the sweep over the remembered addresses to once a second, though the timers run in each
  // turn.
  if (now - lastAddressSweepMs_ >= 1000) {
    lastAddressSweepMs_ = now;
    ForgetIdleAddresses(now);
  }
}

void Server::TickForTest(int64_t nowMs) {
  std::lock_guard lk(mu_);
  // Sets the clock to the given time, so that time-outs can be tried without waiting for them.
  nowMs_ = nowMs;
  ApplyStaged();
  RunTimers(nowMs);
}

// ---- client writes -------------------------------------------------------------------------

void Server::WorkerLoop() {
  for (;;) {
    WriteJob job;
    {
      std::unique_lock lk(jobMu_);
      // The condition is tested under the lock before each sleep, so a job queued earlier is not
      // missed and a wake-up without cause does no harm.
      jobCv_.wait(lk, [&] { return workerStop_ || !jobs_.empty(); });
      if (workerStop_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs on this thread with no lock held, so a slow host callback delays later writes but not
    // the network loop.
    RunWriteCallbacks(job);
    {
      std::lock_guard lk(jobMu_);
      completions_.push_back(std::move(job));
    }
    // The loop sends the response. Without this it could lie there until the poll times out.
    Wake();
  }
}

void Server::RunWriteCallbacks(WriteJob& job) {
  for (auto& [index, value] : job.writes) {
    WriteCallback cb;
    {
      std::lock_guard lk(mu_);
      // Stored before the callback runs, so the host can read the new value from inside it. The
      // lock is taken anew for each write.
      if (index >= 0 && static_cast<size_t>(index) < written_.size()) written_[static_cast<size_t>(index)] = value;
      cb = callback_;
    }
    // No lock of ours is held here: the host may push values back from inside.
    if (cb) {
      try {
        // An exception that left the worker's thread function would end the process, so one from
        // the host is dropped and the next write goes on.
        cb(index);
      } catch (...) {
      }
    }
  }
  job.writes.clear();
}

void Server::DrainCompletions() {
  std::deque<WriteJob> done;
  {
    std::lock_guard lk(jobMu_);
    // The finished jobs are taken out in one step, so jobMu_ is free again while the responses are
    // built.
    done.swap(completions_);
  }
  // If the client has gone in the meantime, its response is dropped; the write itself has already
  // reached the host.
  for (auto& j : done)
    if (Connection* c = FindConnection(j.connId)) SendBody(*c, j.requestId, j.requestHandle, std::move(j.response));
}

std::string Server::FeedForTest(uint64_t connId, std::string_view bytes, std::string_view peer) {
  std::deque<WriteJob> jobs;
  std::string out;
  {
    std::lock_guard lk(mu_);
    nowMs_ = SteadyMs();
    // An id not seen before adds an empty entry, which is filled in below; later calls with that
    // id continue the same connection.
    auto& cp = connections_[connId];
    if (!cp) {
      cp = std::make_unique<Connection>();
      cp->id = connId;
      cp->peer = peer;
      cp->createdMs = nowMs_;
    }
    cp->in.append(bytes);
    OnBytes(*cp);
  }
  // Without a run in progress the callbacks run here, as the worker would run them.
  if (!running_) {
    {
      std::lock_guard lk(jobMu_);
      jobs.swap(jobs_);
    }
    for (auto& j : jobs) {
      // mu_ was released above because RunWriteCallbacks takes it itself.
      RunWriteCallbacks(j);
      std::lock_guard lk(jobMu_);
      completions_.push_back(std::move(j));
    }
  }
  {
    std::lock_guard lk(mu_);
    DrainCompletions();
    if (Connection* c = FindConnection(connId)) {
      // Hands out the bytes a socket would have sent and empties the buffer, so the next call
      // returns new output alone.
      out = c->out.substr(c->outPos);
      c->out.clear();
      c->outPos = 0;
    }
  }
  AfterUnlock();
  return out;
}

}  // namespace ua
