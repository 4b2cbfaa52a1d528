/*
 * Carries OPC UA requests and replies over one non-blocking TCP socket. Open looks the name up,
 * connects, exchanges hello and acknowledge, then opens the secure channel; Send works only after
 * that. Incoming bytes go from Pump into in_, Parse cuts them into chunks, HandleChunk checks and
 * joins them, and whole replies reach the caller's sink. Socket waits also poll the cancel
 * signal's descriptor. A broken connection stays broken and keeps its first failure reason.
 */
#include "opcua/stack/client/client_connection.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ua {

namespace {

std::string Hex32(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", v);
  return b;
}

// Only `s` is folded, so the prefix has to be given in lower case.
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

// Addresses of host:port: an address literal at once, a name through an asynchronous lookup
// that a cancel or the deadline cuts short.
addrinfo* Resolve(const EndpointAddress& a, int64_t deadlineMs, CancelSignal& cancel, std::string& error) {
  const std::string port = std::to_string(a.port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (::getaddrinfo(a.host.c_str(), port.c_str(), &hints, &res) == 0) return res;
  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
  // The lookup works on req, hints and the two strings, which live in this frame or belong to the
  // caller, so the function must not return while the lookup is in progress.
  gaicb req{};
  req.ar_name = a.host.c_str();
  req.ar_service = port.c_str();
  req.ar_request = &hints;
  gaicb* list[1] = {&req};
  if (::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) {
    error = "name lookup failed";
    return nullptr;
  }
  bool given_up = false;
  for (;;) {
    const int e = ::gai_error(&req);
    if (e != EAI_INPROGRESS) {
      if (e == 0 && !given_up) return req.ar_result;
      // A result that arrives after giving up is freed, not used, so a stopped connect stays
      // stopped.
      if (e == 0 && req.ar_result) ::freeaddrinfo(req.ar_result);
      error = given_up ? "name lookup stopped" : std::string("name not found: ") + ::gai_strerror(e);
      return nullptr;
    }
    if (!given_up && (cancel.Raised() || SteadyMs() >= deadlineMs)) {
      given_up = true;
      // A lookup that cannot be cancelled is waited out (the resolver's own time-outs bound it).
      if (::gai_cancel(&req) == EAI_CANCELED) {
        error = "name lookup stopped";
        return nullptr;
      }
    }
    // gai_suspend does not watch the cancel descriptor, so the wait is cut into slices of 50 ms to
    // notice a cancel or the deadline.
    timespec ts{0, 50 * 1000 * 1000};
    ::gai_suspend(list, 1, &ts);
  }
}

}  // namespace

// ---- cancel signal ---------------------------------------------------------------------------

CancelSignal::CancelSignal() { fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

CancelSignal::~CancelSignal() {
  if (fd_ >= 0) ::close(fd_);
}

// The flag is set before the descriptor is written, so a thread woken from poll already finds
// Raised() true. Waiters do not read the descriptor, so it stays readable and also ends waits that
// begin later.
void CancelSignal::Raise() {
  raised_.store(true, std::memory_order_release);
  uint64_t one = 1;
  ssize_t r = ::write(fd_, &one, sizeof one);
  (void)r;
}

void CancelSignal::Clear() {
  raised_.store(false, std::memory_order_release);
  // One read sets the eventfd counter back to zero however often Raise ran; otherwise later polls
  // would keep waking at once.
  uint64_t v;
  ssize_t r = ::read(fd_, &v, sizeof v);
  (void)r;
}

// ---- address ---------------------------------------------------------------------------------

bool ParseEndpointUrl(std::string_view url, EndpointAddress& out) {
  constexpr std::string_view kScheme = "opc.tcp://";
  if (!StartsWithNoCase(url, kScheme)) return false;
  std::string_view rest = url.substr(kScheme.size());
  rest = rest.substr(0, rest.find('/'));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string_view host, port;
  // Brackets keep the colons of an IPv6 host apart from the port: "[::1]:4841" gives "::1" and
  // 4841. Without them the first colon ends the host, so "fe80::1" leaves the port text ":1" and
  // is refused.
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(1, close - 1);
    rest = rest.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return false;
    if (!rest.empty()) port = rest.substr(1);
  } else {
    size_t colon = rest.find(':');
    host = rest.substr(0, colon);
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
  }
  if (host.empty() || host.size() > 255) return false;
  out.host.assign(host);
  out.port = 4840;
  // An empty port, as in "plc:", keeps 4840. Five digits hold p to 99999 at most, so it cannot
  // overflow before the range test.
  if (!port.empty()) {
    if (port.size() > 5) return false;
    uint32_t p = 0;
    for (char ch : port) {
      if (ch < '0' || ch > '9') return false;
      p = p * 10 + static_cast<uint32_t>(ch - '0');
    }
    if (p == 0 || p > 65535) return false;
    out.port = static_cast<uint16_t>(p);
  }
  return true;
}

// ---- connection ------------------------------------------------------------------------------

ClientConnection::ClientConnection(const ClientLimits& limits, CancelSignal& cancel)
    : limits_(limits), cancel_(cancel) {}

ClientConnection::~ClientConnection() {
  if (fd_ >= 0) ::close(fd_);
}

// Keeps the first reason, the one nearest the cause, and gives false so that callers can fail and
// return in one statement.
bool ClientConnection::Fail(const std::string& why) {
  if (!broken_) failure_ = why;
  broken_ = true;
  return false;
}

bool ClientConnection::ConnectSocket(const EndpointAddress& a, int64_t deadlineMs, std::string& error) {
  addrinfo* res = Resolve(a, deadlineMs, cancel_, error);
  if (!res) return false;
  error = "connection refused";
  for (addrinfo* ai = res; ai && fd_ < 0; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    // A non-blocking connect goes on in the background; the socket reports an event when it has
    // succeeded or failed, and SO_ERROR tells which. Leaving the loop early keeps r at -1, so the
    // socket is closed below.
    if (r != 0 && errno == EINPROGRESS) {
      for (;;) {
        const int64_t left = deadlineMs - SteadyMs();
        if (left <= 0 || cancel_.Raised()) {
          error = cancel_.Raised() ? "connect stopped" : "connect timed out";
          break;
        }
        pollfd p[2] = {{fd, POLLOUT, 0}, {cancel_.Fd(), POLLIN, 0}};
        // One poll lasts at most a second, so the flag and the clock are looked at again even when
        // no event comes.
        if (::poll(p, 2, static_cast<int>(std::min<int64_t>(left, 1000))) < 0 && errno != EINTR) break;
        if (p[0].revents) {
          int err = 0;
          socklen_t len = sizeof err;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
          r = err == 0 ? 0 : -1;
          if (err != 0) error = std::string("connect failed: ") + std::strerror(err);
          break;
        }
      }
    } else if (r != 0) {
      error = std::string("connect failed: ") + std::strerror(errno);
    }
    if (r == 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      fd_ = fd;
    } else {
      ::close(fd);
    }
    if (cancel_.Raised()) break;
  }
  ::freeaddrinfo(res);
  return fd_ >= 0;
}

bool ClientConnection::Open(const std::string& url, std::string& error) {
  url_ = url;
  EndpointAddress a;
  if (!ParseEndpointUrl(url, a)) {
    error = "not an opc.tcp address";
    return false;
  }
  // Connecting has its own time limit; hello and channel opening share a second one that starts
  // afterwards. With the defaults that is 5 s, then 10 s.
  if (!ConnectSocket(a, SteadyMs() + limits_.connectTimeoutMs, error)) return false;
  const int64_t deadline = SteadyMs() + limits_.requestTimeoutMs;
  if (!Hello(deadline, error)) return false;
  // Replies are parsed only inside Wait, so the id is stored before an answer can be compared with
  // it.
  openRequestId_ = SendOpen(0, deadline);
  if (!openRequestId_ || !Wait(deadline, nullptr, [&] { return opened_; })) {
    error = broken_ ? failure_ : cancel_.Raised() ? "stopped" : "no secure channel in time";
    return false;
  }
  return true;
}

bool ClientConnection::Hello(int64_t deadlineMs, std::string& error) {
  HelloMessage h{0, limits_.receiveBufferSize, limits_.sendBufferSize, limits_.maxMessageSize, limits_.maxChunkCount,
                 url_};
  awaitingAck_ = true;
  if (!SendAll(FrameSimple("HEL", h), deadlineMs) || !Wait(deadlineMs, nullptr, [&] { return !awaitingAck_; })) {
    error = broken_ ? failure_ : cancel_.Raised() ? "stopped" : "no acknowledge in time";
    return false;
  }
  return true;
}

// Settles the chunk sizes. What the server may send has to fit the limit Parse enforces, and
// outgoing chunks take the smaller of both limits: 65535 here against 8192 there gives 8192. A
// message size or chunk count of 0 is read by Send as no limit.
bool ClientConnection::HandleAck(std::string_view chunk) {
  if (!awaitingAck_) return Fail("unexpected acknowledge");
  Decoder d(chunk.substr(kHeaderSize), limits_.decode);
  AcknowledgeMessage ack;
  Reader r{d};
  r(ack);
  if (ack.receiveBufferSize < 8192 || ack.sendBufferSize < 8192)
    return Fail("acknowledge with buffers below 8192 bytes");
  if (ack.sendBufferSize > limits_.receiveBufferSize) return Fail("acknowledge with a larger buffer than asked");
  sendChunkSize_ = std::min(limits_.sendBufferSize, ack.receiveBufferSize);
  peerMaxMessageSize_ = ack.maxMessageSize;
  peerMaxChunkCount_ = ack.maxChunkCount;
  awaitingAck_ = false;
  return true;
}

// Serves the first open (type 0, with channel id 0 because none is assigned yet) and renewals
// (type 1, on the present channel).
uint32_t ClientConnection::SendOpen(int32_t requestType, int64_t deadlineMs) {
  OpenSecureChannelRequest req;
  req.requestHeader.timestamp = Now();
  req.requestHeader.requestHandle = nextRequestId_;
  req.requestHeader.timeoutHint = static_cast<uint32_t>(limits_.requestTimeoutMs);
  req.requestType = requestType;
  req.securityMode = 1;
  req.requestedLifetime = limits_.tokenLifetimeMs;
  const std::string body = EncodeMessage(msg::OpenSecureChannelRequest, req);
  const uint32_t id = nextRequestId_++;
  // 0 means "not sent" to the callers, so the counter skips it when it wraps.
  if (nextRequestId_ == 0) nextRequestId_ = 1;
  std::string out;
  BuildChunks(out, "OPN", requestType == 0 ? 0 : channelId_, 0, id, body, sendChunkSize_, sendSequence_);
  return SendAll(out, deadlineMs) ? id : 0;
}

void ClientConnection::RenewIfDue(int64_t nowMs) {
  if (!opened_ || !Usable() || renewRequestId_) return;
  // A lifetime of 600000 ms is renewed after 450000 ms. The cast to 64 bits keeps the
  // multiplication by 3 from overflowing.
  if (nowMs - tokenCreatedMs_ < static_cast<int64_t>(tokenLifetimeMs_) * 3 / 4) return;
  renewRequestId_ = SendOpen(1, nowMs + limits_.requestTimeoutMs);
  if (!renewRequestId_) Fail("renewal not sent");
}

bool ClientConnection::HandleOpenReply(std::string_view chunk) {
  SecureChunk sc = ParseSecureChunk(chunk);
  if (sc.header.chunk != 'F') return Fail("open reply in chunks");
  if (sc.asymmetric.securityPolicyUri != kSecurityPolicyNone) return Fail("open reply of another security policy");
  // Open replies and service replies share one sequence, so HandleChunk goes on from the number
  // stored here. The first number received is taken as it is.
  if (haveSequence_ && !SequenceFollows(lastSequence_, sc.sequenceNumber))
    return Fail("sequence number out of order");
  lastSequence_ = sc.sequenceNumber;
  haveSequence_ = true;
  Decoder d(sc.body, limits_.decode);
  const NodeId type = d.NodeIdV();
  Reader r{d};
  if (type.IsNumeric(0, msg::ServiceFault)) {
    ServiceFault f;
    r(f);
    return Fail("secure channel refused: " + Hex32(f.responseHeader.serviceResult));
  }
  if (!type.IsNumeric(0, msg::OpenSecureChannelResponse)) return Fail("open reply of another type");
  OpenSecureChannelResponse resp;
  r(resp);
  if (IsBad(resp.responseHeader.serviceResult))
    return Fail("secure channel refused: " + Hex32(resp.responseHeader.serviceResult));
  const ChannelSecurityToken& t = resp.securityToken;
  if (openRequestId_ && sc.requestId == openRequestId_ && !opened_) {
    if (t.channelId == 0) return Fail("secure channel without an id");
    channelId_ = t.channelId;
    tokenId_ = t.tokenId;
    opened_ = true;
    openRequestId_ = 0;
  } else if (renewRequestId_ && sc.requestId == renewRequestId_) {
    if (t.channelId != channelId_) return Fail("renewal for another channel");
    // Replies sent before the server switched over still carry the old token, so HandleChunk goes
    // on accepting it.
    previousTokenId_ = tokenId_;
    tokenId_ = t.tokenId;
    renewRequestId_ = 0;
  } else {
    return Fail("unexpected open reply");
  }
  // The lifetime counts from the arrival of the answer on the local steady clock. A granted
  // lifetime of 0 is replaced by the one asked for; otherwise the renewal would be due again at
  // once.
  tokenCreatedMs_ = SteadyMs();
  tokenLifetimeMs_ = t.revisedLifetime ? t.revisedLifetime : limits_.tokenLifetimeMs;
  return true;
}

uint32_t ClientConnection::Send(std::string_view body, int64_t deadlineMs) {
  if (!Usable() || !opened_) return 0;
  const size_t piece = sendChunkSize_ > kSymmetricOverhead ? sendChunkSize_ - kSymmetricOverhead : 1;
  // Rounds up: a body one byte larger than `piece` needs two chunks.
  const size_t chunks = (body.size() + piece - 1) / piece;
  if ((peerMaxMessageSize_ && body.size() > peerMaxMessageSize_) || (peerMaxChunkCount_ && chunks > peerMaxChunkCount_))
    return 0;  // too large for this server: not sent, the connection stays
  const uint32_t id = nextRequestId_++;
  if (nextRequestId_ == 0) nextRequestId_ = 1;
  std::string out;
  BuildChunks(out, "MSG", channelId_, tokenId_, id, body, sendChunkSize_, sendSequence_);
  // Part of a chunk may already be out, and the server would take whatever follows as its
  // remainder, so the connection is given up. A more exact reason already set by SendAll stays.
  if (!SendAll(out, deadlineMs)) {
    Fail(cancel_.Raised() ? "stopped while sending" : "send failed");
    return 0;
  }
  return id;
}

// The socket may take only part of the bytes, so the loop goes on from `done`. A timeout or cancel
// gives false without marking the connection broken; a socket error marks it.
bool ClientConnection::SendAll(std::string_view bytes, int64_t deadlineMs) {
  size_t done = 0;
  while (fd_ >= 0 && done < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const int64_t left = deadlineMs - SteadyMs();
      if (left <= 0 || cancel_.Raised()) return false;
      pollfd p[2] = {{fd_, POLLOUT, 0}, {cancel_.Fd(), POLLIN, 0}};
      ::poll(p, 2, static_cast<int>(std::min<int64_t>(left, 1000)));
      continue;
    }
    return Fail(std::string("send failed: ") + std::strerror(errno));
  }
  return fd_ >= 0 && done == bytes.size();
}

bool ClientConnection::WaitReadable(int64_t deadlineMs) {
  for (;;) {
    if (cancel_.Raised()) return false;
    const int64_t left = deadlineMs - SteadyMs();
    if (left <= 0) return false;
    pollfd p[2] = {{fd_, POLLIN, 0}, {cancel_.Fd(), POLLIN, 0}};
    int r = ::poll(p, 2, static_cast<int>(std::min<int64_t>(left, 1000)));
    if (r < 0 && errno != EINTR) return Fail("poll failed");
    // Errors and hang-ups count as readable too: the recv in Pump then finds out what happened.
    if (r > 0 && p[0].revents) return true;
  }
}

bool ClientConnection::Pump() {
  // Handled bytes are removed only when nothing else is left or more than 1 MiB of them has
  // gathered, which saves moving the rest down after each chunk.
  if (inPos_ > 0 && (inPos_ == in_.size() || inPos_ > (1u << 20))) {
    in_.erase(0, inPos_);
    inPos_ = 0;
  }
  size_t taken = 0;
  char buf[65536];
  // Keeps a fast server from holding this loop. The limit is tested before each recv, so a call
  // can pass it by less than 64 KiB.
  while (fd_ >= 0 && taken < limits_.maxReadPerCall) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      in_.append(buf, static_cast<size_t>(n));
      taken += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    peerClosed_ = true;
    failureAfterParse_ = n == 0 ? "connection closed by the server" : std::string("receive failed: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool ClientConnection::Parse(const MessageSink& sink, bool& done) {
  done = false;
  while (!broken_ && !done && in_.size() - inPos_ >= kHeaderSize) {
    const MessageHeader h = ParseHeader(in_.data() + inPos_);
    // A size of 0 would never advance inPos_ and the loop would not end; a size above the limit
    // would have the buffer grow while waiting for the rest.
    if (h.size < 16 || h.size > limits_.receiveBufferSize) return Fail("chunk size " + std::to_string(h.size) + " out of range");
    if (in_.size() - inPos_ < h.size) break;
    const std::string_view chunk(in_.data() + inPos_, h.size);
    inPos_ += h.size;
    // Decoding throws on malformed data; caught here, a bad reply ends this connection and not the
    // calling thread.
    try {
      HandleChunk(chunk, sink, done);
    } catch (const DecodeError& e) {
      Fail(std::string("malformed reply: ") + e.what());
    } catch (const std::bad_alloc&) {
      Fail("reply too large");
    }
  }
  // Reported only once the whole chunks in the buffer are used up. When the sink stopped the loop,
  // the next call goes on with the rest first.
  if (!broken_ && !done && peerClosed_) Fail(failureAfterParse_);
  return !broken_;
}

bool ClientConnection::HandleChunk(std::string_view chunk, const MessageSink& sink, bool& done) {
  const MessageHeader h = ParseHeader(chunk.data());
  if (h.Is("ACK")) return HandleAck(chunk);
  if (h.Is("ERR")) {
    Decoder d(chunk.substr(kHeaderSize), limits_.decode);
    ErrorMessage e;
    Reader r{d};
    r(e);
    std::string reason = e.reason.substr(0, 200);
    // The text becomes part of the failure reason, so control characters such as line breaks turn
    // into spaces.
    for (char& ch : reason)
      if (static_cast<unsigned char>(ch) < 0x20) ch = ' ';
    return Fail("server error " + Hex32(e.error) + (reason.empty() ? "" : " " + reason));
  }
  if (h.Is("OPN")) return HandleOpenReply(chunk);
  if (!h.Is("MSG") || !opened_) return Fail("unexpected message type");
  SecureChunk sc = ParseSecureChunk(chunk);
  if (sc.channelId != channelId_) return Fail("reply on another channel");
  // A previousTokenId_ of 0 means that no renewal has replaced a token yet.
  if (sc.tokenId != tokenId_ && (previousTokenId_ == 0 || sc.tokenId != previousTokenId_))
    return Fail("reply with an unknown token");
  if (haveSequence_ && !SequenceFollows(lastSequence_, sc.sequenceNumber)) return Fail("sequence number out of order");
  lastSequence_ = sc.sequenceNumber;
  haveSequence_ = true;
  ChunkAssembler::Message m;
  switch (assembler_.Add(sc, limits_.maxMessageSize, limits_.maxChunkCount, m)) {
    case ChunkAssembler::Step::Partial:
      return true;
    case ChunkAssembler::Step::Aborted:
      // The server gave the reply up: its request gets an empty reply.
      if (sink) done = sink(ServiceMessage{sc.requestId, 0, {}});
      return true;
    case ChunkAssembler::Step::Mixed:
      return Fail("chunks of two replies mixed");
    case ChunkAssembler::Step::BadType:
      return Fail("unknown chunk type");
    case ChunkAssembler::Step::TooLarge:
      return Fail("reply larger than " + std::to_string(limits_.maxMessageSize) + " bytes");
    case ChunkAssembler::Step::Complete:
      break;
  }
  Decoder d(m.body, limits_.decode);
  const NodeId type = d.NodeIdV();
  // The body is a view, so a sink has to copy whatever it needs after it returns.
  ServiceMessage msg{m.requestId, type.ns == 0 && type.type == NodeId::Type::Numeric ? type.num : 0,
                     m.body.substr(d.Position())};
  if (sink) done = sink(msg);
  return true;
}

// Parses before waiting, because the awaited reply may already be in in_ while the socket stays
// silent. Pump's result is not needed: the next Parse reports a closed peer after using up the
// buffer.
bool ClientConnection::Wait(int64_t deadlineMs, const MessageSink& sink, const std::function<bool()>& satisfied) {
  for (;;) {
    bool done = false;
    if (!Parse(sink, done)) return false;
    if (done || (satisfied && satisfied())) return true;
    if (fd_ < 0 || !WaitReadable(deadlineMs)) return false;
    Pump();
  }
}

bool ClientConnection::ReadAvailable(const MessageSink& sink) {
  if (!Usable()) return false;
  Pump();
  bool done = false;
  // The wrapper answers false whatever the sink says, so one call goes through all whole chunks
  // instead of stopping at the first reply.
  return Parse([&](const ServiceMessage& m) {
    if (sink) sink(m);
    return false;
  }, done);
}

bool ClientConnection::WaitUntil(int64_t deadlineMs, const MessageSink& sink) {
  if (!Usable()) return false;
  return Wait(deadlineMs, sink, nullptr);
}

// Says goodbye only on an open, unbroken channel, and does nothing when no socket is open.
// Afterwards the object counts as broken, with an earlier failure reason kept.
void ClientConnection::Close() {
  if (fd_ < 0) return;
  if (opened_ && !broken_) {
    CloseSecureChannelRequest req;
    req.requestHeader.timestamp = Now();
    const std::string body = EncodeMessage(msg::CloseSecureChannelRequest, req);
    std::string out;
    BuildChunks(out, "CLO", channelId_, tokenId_, nextRequestId_++, body, sendChunkSize_, sendSequence_);
    // Sent as far as the socket takes it at once: a goodbye never waits.
    ssize_t n = ::send(fd_, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)n;
    ::shutdown(fd_, SHUT_WR);
  }
  ::close(fd_);
  fd_ = -1;
  broken_ = true;
  if (failure_.empty()) failure_ = "closed";
}

// Sets the state that hello and channel opening would leave, so HandleChunk takes MSG chunks
// without a socket.
void ClientConnection::AdoptForTest(uint32_t channelId, uint32_t tokenId) {
  channelId_ = channelId;
  tokenId_ = tokenId;
  opened_ = true;
  awaitingAck_ = false;
  tokenCreatedMs_ = SteadyMs();
  tokenLifetimeMs_ = limits_.tokenLifetimeMs;
}

// Takes the place of Pump. The bytes may be cut anywhere: an unfinished chunk stays in in_ until a
// later call completes it.
bool ClientConnection::FeedForTest(std::string_view bytes, const MessageSink& sink) {
  in_.append(bytes);
  bool done = false;
  return Parse([&](const ServiceMessage& m) {
    if (sink) sink(m);
    return false;
  }, done);
}

}  // namespace ua
