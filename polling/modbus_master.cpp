// The exchange of one request over the line's link, the read request (functions 1, 2, 3, 4)
// and the reply check.
#include "polling/modbus_master.h"

bool TModbusMaster::Ready(const TModBus_dev& dev) {
  if (!link_->Open()) return false;
  if (!link_->Setup(dev)) return false;
  return true;
}

void TModbusMaster::SendAndReceive(TExchangeMode mode) {
  // -1 equals no reply byte, so a frame too short to hold a unit or function can match no reply.
  Req_Unit = Len_SEND_BUFF >= 1 ? SEND_BUFF[0] : -1;
  Req_Function = Len_SEND_BUFF >= 2 ? SEND_BUFF[1] : -1;
  if (beforeSend_) beforeSend_();
  // Cleared first, so an Exchange that throws leaves a length of 0 and not the previous reply's.
  Len_READ_BUFF = 0;
  Len_READ_BUFF = link_->Exchange(SEND_BUFF.data(), Len_SEND_BUFF, READ_BUFF.data(), mode);
}

void TModbusMaster::ExchangeFrame(TExchangeMode mode) {
  SendAndReceive(mode);
  AlarmCheck_Array();
}

void TModbusMaster::ReadRequest(const TModBus_dev& dev, int32_t unit, uint8_t fn, int32_t first, int32_t count) {
  if (!Ready(dev)) {
    Alarm = true;
    return;
  }
  // The wire address is zero-based and goes high byte first: first = 301 gives start = 300, sent
  // as 1 and 44. The count gets only its low byte, so a request holds at most 255 items.
  const int32_t start = first - 1;
  SEND_BUFF[0] = static_cast<uint8_t>(unit & 0xFF);
  SEND_BUFF[1] = fn;
  SEND_BUFF[2] = static_cast<uint8_t>((start / 256) & 0xFF);
  SEND_BUFF[3] = static_cast<uint8_t>(start & 0xFF);
  SEND_BUFF[4] = 0;
  SEND_BUFF[5] = static_cast<uint8_t>(count & 0xFF);
  Len_SEND_BUFF = 6;
  Oprocdevice::CheckSumm_arr(SEND_BUFF.data(), Len_SEND_BUFF);
  ExchangeFrame();
}

void TModbusMaster::Poling4xxx_regs(const TModBus_dev& dev, int32_t unit, int32_t first, int32_t count,
                                    int32_t* words) {
  ReadRequest(dev, unit, 3, first, count);
  // After a stop AlarmCheck_Array returns before touching Alarm, which may then still describe an
  // earlier exchange; hence both tests. An early return leaves words untouched.
  if (Terminated() || Alarm) return;
  if (!ReplyMatches(2 * count) || count > kImageSize - 1) {
    Alarm = true;
    return;
  }
  for (int32_t k = 1; k <= count; ++k) words[k] = READ_BUFF[2 * k + 1] * 256 + READ_BUFF[2 * k + 2];
}

bool TModbusMaster::ReplyMatches(int32_t dataBytes) const {
  if (Len_READ_BUFF < 2) return false;
  if (READ_BUFF[0] != Req_Unit) return false;
  // The mask drops the top bit that marks an error reply: 131 & 127 = 3, so a refusal of function
  // 3 still counts as the reply to it, and AlarmCheck_Array can report it as "131".
  if ((READ_BUFF[1] & 0x7F) != Req_Function) return false;
  if (dataBytes < 0) return true;
  // unit, function, byte count, data, CRC
  return Len_READ_BUFF >= 3 && READ_BUFF[2] == dataBytes && Len_READ_BUFF == dataBytes + 5;
}

void TModbusMaster::AlarmCheck_Array() {
  if (Terminated()) return;
  Nomer_Error.clear();
  Alarm = false;
  General_Alarm = false;
  if (Len_READ_BUFF <= 0) {
    Alarm = true;
    General_Alarm = true;
    return;
  }
  // A reply from another unit or to another function is no reply to this request (a late
  // reply must never become another device's data).
  if (!ReplyMatches(-1)) {
    Alarm = true;
    return;
  }
  const uint8_t f = READ_BUFF[1];
  if (f > 16) {
    Nomer_Error = std::to_string(f);
    Alarm = true;
  }
  if (Terminated()) return;
  if (!Oprocdevice::ControlSumm_ARRAY(READ_BUFF.data(), Len_READ_BUFF)) Alarm = true;
}
