// The links of TCP lines: a connection to the line's endpoint, made at thread start and made
// again by a receive that finds it closed long enough after the last good write. Modbus TCP
// wraps each RTU frame in its application header and unwraps the reply back into RTU form;
// RTU frames over TCP go as they are, and a reply that fails its CRC is completed once.
#pragma once
#include <cstdint>
#include <memory>

#include "platform/date_time.h"
#include "polling/line_link.h"
#include "polling/polling_line.h"

namespace platform {
class TcpClient;
}

// The Modbus TCP form of the RTU frame rtu[0..n) (n counts its CRC, which is not sent), with
// transaction number `transaction`, into out; gives n + 4, or 0 when n <= 0. Throws
// std::length_error when it would not fit a frame buffer.
int32_t MbapWrap(const uint8_t* rtu, int32_t n, uint8_t transaction, uint8_t* out);
// Checks a Modbus TCP reply buf[0..len) against the request's transaction number and unwraps
// it in place into RTU form with a fresh CRC; gives its length, 0 when the reply is refused.
int32_t MbapUnwrap(uint8_t* buf, int32_t len, uint8_t transaction);
// Transaction numbers 0..253 for Modbus TCP requests.
uint8_t NextTransaction();

class TTcpLink : public TLineLink {
 public:
  TTcpLink(const TPollingLine& line, TLinePacer& pacer);
  ~TTcpLink() override;

  bool Open() override { return true; }
  void Connect() override;
  void Close() override;
  bool Connected() override;
  int32_t Exchange(const uint8_t* request, int32_t length, uint8_t* reply, TExchangeMode mode) override;
  void Flush() override;
  void Interrupt() override { pacer_.StopToken().Request(); }
  void AdjustReplyWait() const override;

  std::unique_ptr<platform::TcpClient> IdTCPClient_Thread;
  // The reconnect clock: the last write that went out, partial reply or reconnect made; 0 when
  // a write found the connection closed.
  platform::TDateTime Date_TimeLastOprosGood = 0;

 protected:
  // The frame that goes on the wire for request[0..n) into out; gives its length.
  virtual int32_t Frame(const uint8_t* request, int32_t n, uint8_t* out);
  // Completes a reply that came in pieces (buf[0..len) taken so far); may throw TcpError.
  virtual void CompleteReply(platform::TcpClient& c, uint8_t* buf, int32_t& len, bool asIs) = 0;
  // The reply in RTU form, in place; 0 when it is refused.
  virtual int32_t Unframe(uint8_t* /*buf*/, int32_t len) { return len; }
  virtual bool Wrapped() const { return false; }

  const TPollingLine& line_;
  TLinePacer& pacer_;

 private:
  void Send(const uint8_t* frame, int32_t n);
  int32_t Receive(uint8_t* reply, bool asIs);
};

class TModbusTcpLink : public TTcpLink {
 public:
  using TTcpLink::TTcpLink;
  uint8_t rnd_int = 0;  // transaction number of the last request

 protected:
  int32_t Frame(const uint8_t* request, int32_t n, uint8_t* out) override;
  void CompleteReply(platform::TcpClient& c, uint8_t* buf, int32_t& len, bool asIs) override;
  int32_t Unframe(uint8_t* buf, int32_t len) override { return MbapUnwrap(buf, len, rnd_int); }
  bool Wrapped() const override { return true; }
};

class TRtuOverTcpLink : public TTcpLink {
 public:
  using TTcpLink::TTcpLink;

 protected:
  void CompleteReply(platform::TcpClient& c, uint8_t* buf, int32_t& len, bool asIs) override;
};
