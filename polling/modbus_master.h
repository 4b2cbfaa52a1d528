// The Modbus requests of a polling line: the frame being sent and the reply, the exchange over
// the line's link (a joined transparent channel takes its turn first), the reply check that
// every read and write shares, and the read request.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "polling/frame_utils.h"
#include "polling/line_link.h"
#include "polling/polling_line.h"

class TModbusMaster {
 public:
  TModbusMaster(const TPollingLine& line, TLinePacer& pacer) : line_(line), pacer_(pacer) {}

  void SetLink(TLineLink* link) { link_ = link; }
  TLineLink& Link() { return *link_; }
  // Runs before each request goes out (the transparent channel's turn).
  void SetBeforeSend(std::function<void()> f) { beforeSend_ = std::move(f); }

  // Frames: byte k of a frame is BUFF[k - 1].
  std::array<uint8_t, Oprocdevice::kFrameBufSize> SEND_BUFF{};
  std::array<uint8_t, Oprocdevice::kFrameBufSize> READ_BUFF{};
  int32_t Len_SEND_BUFF = 0;
  int32_t Len_READ_BUFF = 0;
  // The outcome of the latest exchange, read or write.
  bool Alarm = false;
  bool General_Alarm = false;   // no reply at all
  std::string Nomer_Error;      // function byte of an error reply, in decimal
  // The unit id and function code of the request in flight, taken from its RTU form before
  // any wrapping; a reply must match them.
  int32_t Req_Unit = -1;
  int32_t Req_Function = -1;

  // OpenCOMPort and SetupCOMPort for device `dev`: true when the line is ready.
  bool Ready(const TModBus_dev& dev);
  // Sends SEND_BUFF[0..Len_SEND_BUFF) and takes the reply into READ_BUFF (the channel first).
  void SendAndReceive(TExchangeMode mode = {});
  // SendAndReceive, then the reply check (Alarm says how it went).
  void ExchangeFrame(TExchangeMode mode = {});
  // Readies the line for `dev`, then exchanges a read request of `count` items from the
  // 1-based `first` with function `fn` of unit `unit`. Alarm when the line was not ready.
  void ReadRequest(const TModBus_dev& dev, int32_t unit, uint8_t fn, int32_t first, int32_t count);
  // Reads `count` holding registers from `first` of unit `unit` into words[1..count].
  void Poling4xxx_regs(const TModBus_dev& dev, int32_t unit, int32_t first, int32_t count, int32_t* words);
  void AlarmCheck_Array();
  // Checks a reply's unit, function and byte count against the request just sent; false
  // marks the exchange failed. dataBytes < 0: no byte-count field (writes).
  bool ReplyMatches(int32_t dataBytes) const;
  bool Terminated() const { return pacer_.Terminated(); }

 private:
  const TPollingLine& line_;
  TLinePacer& pacer_;
  TLineLink* link_ = nullptr;
  std::function<void()> beforeSend_;
};
