// A small blocking TCP client with an input buffer, in the shape the polling threads use:
// host, port, read and connect time-outs, Connect / Connected / Disconnect, ReadByte, the
// count of bytes already received, and Write. Every wait is cut into short slices and ends
// early when the owner's stop signal is raised; sends never raise SIGPIPE.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/owned_thread.h"

struct addrinfo;

namespace platform {

// A failed connect, read or write (the message says which and why).
class TcpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TcpClient {
 public:
  std::string Host;
  int Port = 0;
  int ReadTimeout = 6000;      // ms, per awaited byte
  int ConnectTimeout = 10000;  // ms
  // When set before Connect: the kernel stamps when each write left and when received bytes
  // came in (LastSent, LastArrival), so that a protocol's quiet times run from the wire.
  bool WireTimes = false;

  // `stop` may be null; when given, a raised stop ends every wait with a TcpError.
  explicit TcpClient(StopSignal* stop = nullptr) : stop_(stop) {}
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  // Wraps an accepted socket (the server side of a connection).
  static std::unique_ptr<TcpClient> FromSocket(int fd, StopSignal* stop);

  // Connects to Host:Port within ConnectTimeout; throws TcpError on failure. An open
  // connection is dropped first.
  void Connect();
  // True while the socket is open and the peer has not closed it (bytes it sent before
  // closing still count as a connection until they are read).
  bool Connected();
  void Disconnect();

  // Waits at most ReadTimeout for one byte. Throws TcpError on time-out, on a closed
  // connection or on a stop request.
  uint8_t ReadByte();
  // Number of bytes received and not yet read (takes in what the socket holds, no wait).
  size_t InputBufferSize();
  // Takes up to `max` received bytes without waiting; gives how many.
  size_t ReadAvailable(uint8_t* dst, size_t max);
  // The same two without looking at the socket again: the bytes already taken in (by
  // Connected, ReadByte or a wait), for an exchange that has just taken in its reply.
  size_t Buffered() const { return in_.size() - inPos_; }
  size_t TakeBuffered(uint8_t* dst, size_t max);
  // What Connected gave at the last look at the socket (Connected, DiscardInput, a read),
  // without looking again.
  bool ConnectedAsLastSeen() const { return fd_ >= 0 && (!peerClosed_ || inPos_ < in_.size()); }
  // Reads exactly `n` bytes, waiting at most ReadTimeout for each; throws like ReadByte.
  void ReadExact(uint8_t* dst, size_t n);
  // Drops every byte received so far (receives only when something is waiting).
  void DiscardInput();
  // Writes all bytes; throws TcpError when the connection is not open or the write fails.
  void Write(const uint8_t* data, size_t n);
  // Waits at most timeoutMs for received bytes or the peer's close; true when bytes wait.
  // Never throws; a stop request ends the wait with false.
  bool WaitForInput(int timeoutMs);
  // The peer's address as "address:port" ("" when not connected).
  std::string PeerAddress() const;

  int Handle() const { return fd_; }

  // With WireTimes: when the last write left for the peer (the kernel's stamp, within the
  // write call; the write's return when no stamp came), and when the newest bytes taken in
  // arrived (the time they were taken in when unstamped). A default time point before any.
  std::chrono::steady_clock::time_point LastSent() const { return lastSent_; }
  std::chrono::steady_clock::time_point LastArrival() const { return lastArrival_; }

 private:
  // Host:Port to addresses; a host-name lookup ends early on a stop request or at `end`.
  addrinfo* Resolve(std::chrono::steady_clock::time_point end);
  // Moves what the socket holds into the buffer, no wait: one receive, more only while each
  // fills the whole chunk (a shorter one has emptied the socket). `lookFirst`: receives only
  // when a zero-time poll finds bytes or the peer's close waiting, and then until the socket
  // is empty or closed.
  void Pump(bool lookFirst = false);
  bool WaitReadable(int timeoutMs);  // false on time-out; throws on stop
  bool StopRequested() const { return stop_ && stop_->Requested(); }

  // One receive of the normal data; with wire times it also takes the arrival stamp.
  ssize_t Receive(uint8_t* dst, size_t cap);
  // Takes one message off the error queue: false when none waits; `at` is its send stamp (a
  // default time point when it carries none).
  bool NextSendStamp(std::chrono::steady_clock::time_point& at);
  // After a look (poll) that reported an error: drops send stamps left on the error queue.
  void DropLateStamps(short revents);
  // Takes the send stamp of the write made between `from` and `to` off the error queue.
  void TakeSendStamp(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to);

  StopSignal* stop_;
  int fd_ = -1;
  bool stamped_ = false;  // the socket's wire times are on
  std::chrono::steady_clock::time_point lastSent_{}, lastArrival_{};
  bool peerClosed_ = false;
  std::vector<uint8_t> in_;
  size_t inPos_ = 0;
};

// A listening socket that hands out one accepted connection at a time.
class TcpServer {
 public:
  explicit TcpServer(StopSignal* stop = nullptr) : stop_(stop) {}
  ~TcpServer() { Close(); }
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // Listens on host:port (port 0: the kernel chooses); throws TcpError.
  void Listen(const std::string& host, int port, int backlog = 8);
  // The port actually bound.
  int Port() const { return port_; }
  bool Listening() const { return fd_ >= 0; }
  // Waits at most timeoutMs (negative: until the stop signal) for a client; null when none
  // came. The connection shares this server's stop signal.
  std::unique_ptr<TcpClient> Accept(int timeoutMs);
  void Close();

 private:
  StopSignal* stop_;
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace platform
