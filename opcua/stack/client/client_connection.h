// One connection of the client: the TCP socket, the UA-TCP hello, the secure channel of the
// None policy (opened, renewed before its token expires, closed), requests out as chunks and
// replies in, every length checked against the bytes that arrived and the limits below. Each
// wait ends at its deadline or at once when the client's cancel signal is raised.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "opcua/stack/common/ua_messages.h"
#include "opcua/stack/common/ua_transport.h"

namespace ua {

// Every bound and time of the client in one place; tests shorten the times.
struct ClientLimits {
  uint32_t receiveBufferSize = 1u << 20;  // largest chunk taken from a server
  uint32_t sendBufferSize = 65535;        // largest chunk sent
  uint32_t maxMessageSize = 16u << 20;    // largest reply taken
  uint32_t maxChunkCount = 4096;
  size_t maxReadPerCall = 16u << 20;      // bytes taken in by one non-waiting read
  int connectTimeoutMs = 5000;            // name lookup and TCP connect
  int requestTimeoutMs = 10000;           // each request of the connect, and waited writes
  int closeTimeoutMs = 1000;              // closing a session or deleting a subscription
  uint32_t tokenLifetimeMs = 600000;      // asked for; renewed at 3/4 of what is granted
  double sessionTimeoutMs = 60000;
  uint32_t maxKeepAliveCount = 10;        // publishing intervals without a change
  uint32_t lifetimeCount = 40;            // publishing intervals without a publish request
  int64_t maxSilenceMs = 60000;           // longest wait for a publish reply, whatever granted
  uint32_t maxNotificationsPerPublish = 50000;
  uint32_t itemsPerCall = 1000;           // monitored items or reads per request, below the server's own limit
  size_t publishRequestsInFlight = 3;
  size_t maxOutstanding = 10000;          // requests whose replies are still awaited
  size_t maxTagsPerClient = 100000;
  size_t maxClients = 10000;
  DecodeLimits decode{100000, 16 * 1024 * 1024, 16};
};

// Lets another thread cut a client's waits short: the waits in progress and any that begin
// while it is raised end at once.
class CancelSignal {
 public:
  CancelSignal();
  ~CancelSignal();
  CancelSignal(const CancelSignal&) = delete;
  CancelSignal& operator=(const CancelSignal&) = delete;
  void Raise();
  void Clear();
  bool Raised() const { return raised_.load(std::memory_order_acquire); }
  int Fd() const { return fd_; }

 private:
  std::atomic<bool> raised_{false};
  int fd_ = -1;
};

// Host and port of "opc.tcp://host[:port][/path]" (an IPv6 host in brackets).
struct EndpointAddress {
  std::string host;
  uint16_t port = 4840;
};
bool ParseEndpointUrl(std::string_view url, EndpointAddress& out);

// A reply of the server: its request id, its type (the binary encoding id, 0 when the type id
// is not a numeric node of namespace 0) and its fields after the type id.
struct ServiceMessage {
  uint32_t requestId = 0;
  uint32_t typeId = 0;
  std::string_view body;
};

// Takes a reply; gives true when the wait it arrived in may end.
using MessageSink = std::function<bool(const ServiceMessage&)>;

class ClientConnection {
 public:
  ClientConnection(const ClientLimits& limits, CancelSignal& cancel);
  ~ClientConnection();  // closes the socket without a goodbye
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  // Name lookup, TCP connect, hello, secure channel; false with the reason in `error`.
  bool Open(const std::string& url, std::string& error);
  bool Usable() const { return fd_ >= 0 && !broken_; }
  // Why the connection broke ("" while it is usable).
  const std::string& Failure() const { return failure_; }
  const std::string& Url() const { return url_; }

  // Sends one request (its type id and fields); gives its request id, 0 when it cannot be sent.
  uint32_t Send(std::string_view body, int64_t deadlineMs);
  // Asks for a new token once 3/4 of the present one's lifetime have passed; the answer is
  // taken in by the reads.
  void RenewIfDue(int64_t nowMs);
  // Hands every whole reply that has arrived to `sink`, without waiting. False once broken.
  bool ReadAvailable(const MessageSink& sink);
  // Hands replies to `sink` until it says done (true), the deadline passes or a cancel (false).
  bool WaitUntil(int64_t deadlineMs, const MessageSink& sink);
  // CLO and close.
  void Close();

  // Feeds bytes as if they had come from the socket (fuzzing, tests): the channel is taken as
  // open with these ids.
  void AdoptForTest(uint32_t channelId, uint32_t tokenId);
  bool FeedForTest(std::string_view bytes, const MessageSink& sink);

  uint32_t ChannelId() const { return channelId_; }
  uint32_t TokenId() const { return tokenId_; }

 private:
  bool Fail(const std::string& why);
  bool ConnectSocket(const EndpointAddress& a, int64_t deadlineMs, std::string& error);
  bool SendAll(std::string_view bytes, int64_t deadlineMs);
  // Waits for the socket to be readable; false at the deadline or a cancel.
  bool WaitReadable(int64_t deadlineMs);
  // Moves what the socket holds into the input buffer; false when the peer closed or failed.
  bool Pump();
  // Parses the chunks in the input buffer; false once broken. `done` is set when the sink
  // says so (the rest stays for the next call).
  bool Parse(const MessageSink& sink, bool& done);
  bool HandleChunk(std::string_view chunk, const MessageSink& sink, bool& done);
  bool HandleOpenReply(std::string_view chunk);
  bool HandleAck(std::string_view chunk);
  bool Hello(int64_t deadlineMs, std::string& error);
  // Parses and waits until `sink` says done or `satisfied` holds; false at the deadline, a
  // cancel or a break.
  bool Wait(int64_t deadlineMs, const MessageSink& sink, const std::function<bool()>& satisfied);
  uint32_t SendOpen(int32_t requestType, int64_t deadlineMs);

  const ClientLimits& limits_;
  CancelSignal& cancel_;
  int fd_ = -1;
  bool broken_ = false;
  std::string failure_;
  bool awaitingAck_ = false;
  bool peerClosed_ = false;          // the socket ended; what it held is parsed first
  std::string failureAfterParse_;
  std::string url_;
  std::string in_;
  size_t inPos_ = 0;
  uint32_t sendChunkSize_ = 8192;
  uint32_t peerMaxMessageSize_ = 0;
  uint32_t peerMaxChunkCount_ = 0;
  uint32_t channelId_ = 0;
  uint32_t tokenId_ = 0;
  uint32_t previousTokenId_ = 0;
  int64_t tokenCreatedMs_ = 0;
  uint32_t tokenLifetimeMs_ = 0;
  uint32_t renewRequestId_ = 0;  // a renewal awaiting its answer
  uint32_t openRequestId_ = 0;   // the first open awaiting its answer
  bool opened_ = false;
  uint32_t sendSequence_ = 1;
  uint32_t lastSequence_ = 0;
  bool haveSequence_ = false;
  uint32_t nextRequestId_ = 1;
  ChunkAssembler assembler_;
};

}  // namespace ua
