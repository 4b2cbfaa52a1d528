/*
 * Carries byte streams over non-blocking TCP sockets, with waits cut into short slices so that a
 * stop request or a deadline is noticed between them. Incoming bytes pass through Receive and Pump
 * into in_, and the reading methods take them from inPos_ onward; peerClosed_ records the end of
 * the stream while bytes already buffered stay readable. When stamping is on, kernel time stamps
 * refine the times kept for the last send and arrival. The server part accepts sockets and wraps
 * each in a client that shares its stop signal.
 */
#include "platform/tcp_client.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>

namespace platform {

namespace {

// Longest single blocking slice, so that a stop request is seen quickly.
constexpr int kSliceMs = 50;

using Clock = std::chrono::steady_clock;

// Whole milliseconds left, rounded down, so 0.9 ms gives 0. Callers take 0 as expired, and a past
// deadline never yields a negative value, which poll would take as no time limit.
int RemainingMs(Clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

std::string ErrnoText(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

// Software stamps of sends (on the error queue) and receives, stamps only.
bool EnableWireTimes(int fd) {
  // The TX and RX flags have the stamps made; SOF_TIMESTAMPING_SOFTWARE has them reported to the
  // program.
  const int flags = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE |
                    SOF_TIMESTAMPING_OPT_TSONLY;
  return ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags) == 0;
}

// The software stamp of a message's control data (a wall-clock time), on the steady clock;
// false when it carries none.
bool StampOf(msghdr& msg, Clock::time_point& at) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SO_TIMESTAMPING) continue;
    scm_timestamping ts{};
    std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
    // Slot 0 holds the software stamp; all zero means that the kernel filled in none.
    if (ts.ts[0].tv_sec == 0 && ts.ts[0].tv_nsec == 0) return false;
    timespec wall{};
    ::clock_gettime(CLOCK_REALTIME, &wall);
    const Clock::time_point now = Clock::now();
    // The age is taken on the wall clock and then subtracted from steady time. With the wall at 10
    // s + 100 ns and a stamp of 9 s + 999999900 ns, it is 1000000000 - 999999800 = 200 ns.
    const int64_t ago = (static_cast<int64_t>(wall.tv_sec) - ts.ts[0].tv_sec) * 1000000000LL + (wall.tv_nsec - ts.ts[0].tv_nsec);
    at = now - std::chrono::nanoseconds(ago);
    return true;
  }
  return false;
}

void SetNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL, 0);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// Turns off Nagle's algorithm, so a small write is not held back until earlier data is
// acknowledged.
void SetNoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

TcpClient::~TcpClient() { Disconnect(); }

// Gives a non-empty address list that the caller must free with freeaddrinfo; every failure, a
// stop request and a passed deadline throw TcpError instead.
addrinfo* TcpClient::Resolve(std::chrono::steady_clock::time_point end) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  const std::string service = std::to_string(Port);
  addrinfo* res = nullptr;
  // An address literal needs no lookup.
  hints.ai_flags = AI_NUMERICHOST;
  int rc = ::getaddrinfo(Host.c_str(), service.c_str(), &hints, &res);
  if (rc == 0 && res) return res;
  // EAI_NONAME is the answer for text that is not an address literal; only then is a name lookup
  // worth starting.
  if (rc != EAI_NONAME) throw TcpError("cannot resolve " + Host + ": " + ::gai_strerror(rc));

  // A host name is looked up on a helper thread, so that a stop request or the connect
  // time-out ends the wait even when the name server does not answer; an abandoned lookup
  // finishes on its own and frees its result.
  struct Lookup {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool abandoned = false;
    int rc = 0;
    addrinfo* res = nullptr;
  };
  // Shared ownership keeps the mutex and the result alive for whichever side finishes last, as the
  // caller may leave while the lookup still runs.
  auto st = std::make_shared<Lookup>();
  hints.ai_flags = 0;
  try {
    // The thread works on copies of the host, service and hints and never touches this object,
    // which may be gone before an abandoned lookup ends.
    std::thread([st, host = Host, service, hints] {
      addrinfo* r = nullptr;
      const int code = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &r);
      std::lock_guard<std::mutex> g(st->m);
      // Tested under the same mutex that guards setting it, so the result is either freed here or
      // handed to the waiting caller, never both.
      if (st->abandoned) {
        if (r) ::freeaddrinfo(r);
        return;
      }
      st->rc = code;
      st->res = r;
      st->done = true;
      st->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    throw TcpError("cannot resolve " + Host + ": " + e.what());
  }
  std::unique_lock<std::mutex> lk(st->m);
  while (!st->done) {
    const bool stop = StopRequested();
    if (stop || Clock::now() >= end) {
      st->abandoned = true;
      throw TcpError(stop ? "connect cancelled" : "cannot resolve " + Host + ": timed out");
    }
    // The wait releases the mutex, which lets the helper store its result; the slice bounds how
    // long a stop request goes unseen.
    st->cv.wait_for(lk, std::chrono::milliseconds(kSliceMs));
  }
  if (st->rc != 0 || !st->res) {
    if (st->res) ::freeaddrinfo(st->res);
    throw TcpError("cannot resolve " + Host + ": " + ::gai_strerror(st->rc));
  }
  return st->res;
}

// The new client takes over the descriptor and closes it when it disconnects or is destroyed.
std::unique_ptr<TcpClient> TcpClient::FromSocket(int fd, StopSignal* stop) {
  auto c = std::make_unique<TcpClient>(stop);
  SetNonBlocking(fd);
  SetNoDelay(fd);
  c->fd_ = fd;
  return c;
}

// Tries the resolved addresses in order and keeps the first that connects. The lookup and all
// attempts share one deadline: with 3000 ms, a lookup of 1000 ms leaves 2000 ms for the addresses
// together. If none connects, the error thrown is that of the latest failure.
void TcpClient::Connect() {
  Disconnect();
  if (Port <= 0 || Port > 65535) throw TcpError("invalid port " + std::to_string(Port));
  const auto end = Clock::now() + std::chrono::milliseconds(ConnectTimeout > 0 ? ConnectTimeout : 0);
  addrinfo* res = Resolve(ConnectTimeout > 0 ? end : Clock::time_point::max());
  // Frees the list on every way out, the throws included.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, ::freeaddrinfo);

  std::string lastError = "connect failed";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastError = ErrnoText("socket", errno);
      continue;
    }
    SetNonBlocking(fd);
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      SetNoDelay(fd);
      fd_ = fd;
      return;
    }
    if (errno != EINPROGRESS) {
      lastError = ErrnoText("connect", errno);
      ::close(fd);
      continue;
    }
    bool done = false;
    while (!done) {
      if (StopRequested()) {
        ::close(fd);
        throw TcpError("connect cancelled");
      }
      int left = RemainingMs(end);
      if (left == 0) {
        lastError = "connect timed out";
        break;
      }
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, left < kSliceMs ? left : kSliceMs);
      if (n < 0 && errno != EINTR) {
        lastError = ErrnoText("poll", errno);
        break;
      }
      if (n > 0) done = true;
    }
    // A ready poll only says that the attempt has ended; SO_ERROR tells whether it succeeded.
    if (done) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err == 0) {
        SetNoDelay(fd);
        fd_ = fd;
        stamped_ = WireTimes && EnableWireTimes(fd);
        return;
      }
      lastError = ErrnoText("connect", err);
    }
    ::close(fd);
    if (RemainingMs(end) == 0) break;
  }
  throw TcpError(lastError);
}

// Also resets the state of the connection, so that unread bytes, times or a close mark of the old
// peer do not show up in the next one. Calling it without a socket is harmless.
void TcpClient::Disconnect() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  stamped_ = false;
  lastSent_ = lastArrival_ = {};
  peerClosed_ = false;
  in_.clear();
  inPos_ = 0;
}

// Moves what the socket holds into in_ without blocking and without throwing. An orderly close and
// a hard receive error both just set peerClosed_; after that the socket is no longer received
// from.
void TcpClient::Pump(bool lookFirst) {
  if (fd_ < 0 || peerClosed_) return;
  if (lookFirst) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) == 0) return;  // nothing waiting, no close: no receive needed
    DropLateStamps(p.revents);
  }
  // With 5000 bytes waiting, the first receive fills all 4096 and the second brings 904; being
  // short, it ends a plain pump without one more system call.
  uint8_t tmp[4096];
  while (true) {
    ssize_t n = Receive(tmp, sizeof tmp);
    if (n > 0) {
      // The buffer is emptied only once everything in it was read; otherwise new bytes go behind
      // the unread ones and inPos_ stays valid.
      if (inPos_ > 0 && inPos_ == in_.size()) {
        in_.clear();
        inPos_ = 0;
      }
      in_.insert(in_.end(), tmp, tmp + n);
      // A short receive has emptied the socket; a look that found something (a flush) reads
      // on up to the peer's close that may follow the bytes.
      if (static_cast<size_t>(n) < sizeof tmp && !lookFirst) return;
      continue;
    }
    if (n == 0) {
      peerClosed_ = true;
      return;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) peerClosed_ = true;
    return;
  }
}

// Returns what the system call gave, with errno left as set on failure, because Pump decides from
// both. Only a receive that brought bytes moves the arrival time.
ssize_t TcpClient::Receive(uint8_t* dst, size_t cap) {
  if (!stamped_) {
    const ssize_t n = ::recv(fd_, dst, cap, MSG_DONTWAIT);
    if (n > 0) lastArrival_ = Clock::now();
    return n;
  }
  iovec io{dst, cap};
  alignas(cmsghdr) char control[256];
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
  if (n > 0) {
    // Never later than now: a stamp from a wall clock that jumped is not believed.
    const Clock::time_point now = Clock::now();
    Clock::time_point at{};
    if (!StampOf(msg, at) || at > now) at = now;
    // Arrival times never go backwards, even if a later receive carries an earlier stamp.
    if (at > lastArrival_) lastArrival_ = at;
  }
  return n;
}

// Takes one message off the error queue. True means that a message was taken, even one without a
// stamp; its time is then zero, so the caller can pass over it and try the next.
bool TcpClient::NextSendStamp(Clock::time_point& at) {
  alignas(cmsghdr) char control[256];
  msghdr msg{};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  if (::recvmsg(fd_, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return false;
  if (!StampOf(msg, at)) at = Clock::time_point{};
  return true;
}

void TcpClient::DropLateStamps(short revents) {
  // A send stamp that came after its write was read sits on the error queue and keeps the
  // socket signalling an error to every look; it is of no use any more.
  if (!stamped_ || !(revents & POLLERR)) return;
  Clock::time_point at{};
  // The bound keeps a queue that fills again meanwhile from holding the caller here.
  for (int k = 0; k < 16 && NextSendStamp(at); ++k) {
  }
}

// Starts from the time after the send and replaces it only if a fitting stamp is already queued;
// it does not wait for one.
void TcpClient::TakeSendStamp(Clock::time_point from, Clock::time_point to) {
  lastSent_ = to;
  // One message per write; an older one left behind (its stamp came late) is passed over.
  Clock::time_point at{};
  for (int k = 0; k < 4 && NextSendStamp(at); ++k) {
    // For a write running from 10 ms to 12 ms, a stamp of 9 ms belongs to an earlier write and is
    // skipped, while 11 ms is taken.
    if (at >= from && at <= to) {
      lastSent_ = at;
      return;
    }
  }
}

bool TcpClient::Connected() {
  if (fd_ < 0) return false;
  if (inPos_ < in_.size()) return true;  // unread bytes count as a connection
  Pump();
  return !peerClosed_ || inPos_ < in_.size();
}

// False means only that the time ran out; a stop request, a closed connection and a failed poll
// throw.
bool TcpClient::WaitReadable(int timeoutMs) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
  // Bytes already taken in need no look at the socket; otherwise the socket is received from
  // only once it has something (a caller has usually just found it empty).
  while (true) {
    if (StopRequested()) throw TcpError("read cancelled");
    // Tested before peerClosed_, so bytes that came ahead of the close are still delivered.
    if (inPos_ < in_.size()) return true;
    if (peerClosed_) throw TcpError("connection closed by peer");
    const int left = RemainingMs(end);
    pollfd p{fd_, POLLIN, 0};
    const int n = ::poll(&p, 1, left < kSliceMs ? left : kSliceMs);
    if (n < 0 && errno != EINTR) throw TcpError(ErrnoText("poll", errno));
    if (n > 0) DropLateStamps(p.revents);
    if (n > 0) {
      Pump();
      continue;
    }
    // The time left was taken before the poll, so even a time-out of 0 looks at the socket once.
    if (left == 0) return false;
  }
}

uint8_t TcpClient::ReadByte() {
  if (fd_ < 0 && inPos_ >= in_.size()) throw TcpError("not connected");
  if (fd_ >= 0 && !WaitReadable(ReadTimeout)) throw TcpError("read timed out");
  if (inPos_ >= in_.size()) throw TcpError("not connected");
  return in_[inPos_++];
}

// The time-out starts afresh for each byte, so it limits the gaps and not the whole read. If a
// byte fails, those before it are already in dst and gone from the buffer.
void TcpClient::ReadExact(uint8_t* dst, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = ReadByte();
}

size_t TcpClient::InputBufferSize() {
  Pump();
  return in_.size() - inPos_;
}

size_t TcpClient::ReadAvailable(uint8_t* dst, size_t max) {
  Pump();
  return TakeBuffered(dst, max);
}

// Works on the buffer alone, without looking at the socket. With 10 bytes held, inPos_ 4 and max
// 8, it gives 6.
size_t TcpClient::TakeBuffered(uint8_t* dst, size_t max) {
  size_t n = in_.size() - inPos_;
  if (n > max) n = max;
  if (n) std::memcpy(dst, in_.data() + inPos_, n);
  inPos_ += n;
  return n;
}

// The look-first pump reads until the socket is empty or closed, so what had arrived by then is
// dropped too.
void TcpClient::DiscardInput() {
  Pump(true);
  in_.clear();
  inPos_ = 0;
}

// Sends all n bytes or throws, and after a throw part of them may already be on their way.
// ReadTimeout limits the whole write here: progress does not extend the deadline.
void TcpClient::Write(const uint8_t* data, size_t n) {
  if (fd_ < 0) throw TcpError("not connected");
  const auto start = Clock::now();
  const auto end = start + std::chrono::milliseconds(ReadTimeout > 0 ? ReadTimeout : 0);
  size_t done = 0;
  while (done < n) {
    if (StopRequested()) throw TcpError("write cancelled");
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE,
    // which by default ends the process.
    ssize_t w = ::send(fd_, data + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      done += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int left = RemainingMs(end);
      if (left == 0) throw TcpError("write timed out");
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, left < kSliceMs ? left : kSliceMs);
      continue;
    }
    throw TcpError(ErrnoText("send", errno));
  }
  lastSent_ = Clock::now();
  if (stamped_) TakeSendStamp(start, lastSent_);
}

// The counterpart of WaitReadable that reports a stop request, a close, a missing socket and a
// failed poll as false instead of throwing. It pumps before it polls, so waiting bytes are found
// even with a time-out of 0.
bool TcpClient::WaitForInput(int timeoutMs) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
  while (true) {
    if (StopRequested() || fd_ < 0) return false;
    Pump();
    if (inPos_ < in_.size()) return true;
    if (peerClosed_) return false;
    int left = RemainingMs(end);
    if (left == 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int n = ::poll(&p, 1, left < kSliceMs ? left : kSliceMs);
    if (n < 0 && errno != EINTR) return false;
  }
}

std::string TcpClient::PeerAddress() const {
  if (fd_ < 0) return std::string();
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::string();
  char host[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
    // IPv6 text has colons of its own, so the brackets keep the port apart.
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
  ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
  port = ntohs(a->sin_port);
  return std::string(host) + ":" + std::to_string(port);
}

void TcpServer::Listen(const std::string& host, int port, int backlog) {
  Close();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  // With a null host, AI_PASSIVE gives the wildcard address, which listens on all interfaces.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0 || !res) throw TcpError("cannot resolve " + host + ": " + ::gai_strerror(rc));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, ::freeaddrinfo);
  int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
  if (fd < 0) throw TcpError(ErrnoText("socket", errno));
  // Lets a restarted server bind its port again while old connections on it are still in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, backlog) != 0) {
    // Saved first, because close may change errno.
    int err = errno;
    ::close(fd);
    throw TcpError(ErrnoText("listen", err));
  }
  // Accept relies on this: a blocking accept could not watch for a stop request or its deadline.
  SetNonBlocking(fd);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  // Read back from the socket, since a requested port of 0 makes the kernel choose one.
  port_ = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  fd_ = fd;
}

// A negative time-out waits without limit, and 0 tries once. Null stands for a time-out, a stop
// request, a closed listener or a failed accept alike.
std::unique_ptr<TcpClient> TcpServer::Accept(int timeoutMs) {
  const bool forever = timeoutMs < 0;
  const auto end = Clock::now() + std::chrono::milliseconds(forever ? 0 : timeoutMs);
  while (fd_ >= 0) {
    if (stop_ && stop_->Requested()) return nullptr;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) return TcpClient::FromSocket(c, stop_);
    // ECONNABORTED means that a client gave up before it was accepted; that is no fault of the
    // listener, so the wait goes on.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) return nullptr;
    int slice = kSliceMs;
    if (!forever) {
      int left = RemainingMs(end);
      if (left == 0) return nullptr;
      if (left < slice) slice = left;
    }
    pollfd p{fd_, POLLIN, 0};
    ::poll(&p, 1, slice);
  }
  return nullptr;
}

void TcpServer::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  port_ = 0;
}

}  // namespace platform
