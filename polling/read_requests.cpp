// Modbus read requests (functions 1, 2, 3, 4), the reply check and the unpacking of bit and
// register images.
#include "polling/polling_thread.h"

namespace {

int32_t BitBytes(int32_t n) { return (n + 7) / 8; }

}  // namespace

void TOpros_device::ExchangeFrame() {
  try {
    SendText_arr(P_SEND_BUFF);
    ReadText_arr();
  } catch (...) {
    CloseCOMPort();
    throw;
  }
  CloseCOMPort();
  AlarmCheck_Array();
}

void TOpros_device::ReadRequest(int32_t unit, uint8_t fn, int32_t first, int32_t count) {
  if (!OpenCOMPort()) {
    Alarm = true;
    return;
  }
  if (!SetupCOMPort()) {
    Alarm = true;
    CloseCOMPort();
    return;
  }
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

void TOpros_device::PollOnce(int kind) {
  const TModBus_dev& dev = ModBus_dev_Thread[Tekush_Nomer];
  const TREG_MB& grp = dev.Group_of_REG[Tekush_Nomer_REGISTRA_MB];
  uint8_t fn = 3;
  if (kind == 0) fn = 1;
  if (kind == 1) fn = 2;
  if (kind == 3) fn = 4;
  ReadRequest(dev.AdressOfUstr, fn, grp.NachReg_Xxxx, grp.DlinaZaprosa_Xxxx);
  if (Alarm) return;
  if (kind == 0)
    Unpack0();
  else if (kind == 1)
    Unpack1();
  else
    Unpack4();
}

void TOpros_device::Poling0() { PollOnce(0); }
void TOpros_device::Poling1() { PollOnce(1); }
void TOpros_device::Poling4() { PollOnce(Tekush_TypeXXXX == 3 ? 3 : 4); }

void TOpros_device::Poling4xxx_regs(int32_t unit, int32_t first, int32_t count) {
  ReadRequest(unit, 3, first, count);
  if (Terminated() || Alarm) return;
  if (!ReplyMatches(2 * count) || count > kImageSize - 1) {
    Alarm = true;
    return;
  }
  for (int32_t k = 1; k <= count; ++k) REG4[k] = READ_BUFF[2 * k + 1] * 256 + READ_BUFF[2 * k + 2];
}

bool TOpros_device::ReplyMatches(int32_t dataBytes) const {
  if (Len_READ_BUFF < 2) return false;
  if (READ_BUFF[0] != Req_Unit) return false;
  if ((READ_BUFF[1] & 0x7F) != Req_Function) return false;
  if (dataBytes < 0) return true;
  // unit, function, byte count, data, CRC
  return Len_READ_BUFF >= 3 && READ_BUFF[2] == dataBytes && Len_READ_BUFF == dataBytes + 5;
}

void TOpros_device::AlarmCheck_Array() {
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

namespace {

// Unpacks n bits (least significant bit of each data byte first) into image[1..n] when the
// reply carries exactly the bytes they need; else false.
bool UnpackBits(const TOpros_device& th, int32_t n, std::array<int32_t, kImageSize>& image) {
  if (n < 0 || n > kImageSize - 1 || !th.ReplyMatches(BitBytes(n))) return false;
  for (int32_t i = 0; i < n; ++i) image[i + 1] = (th.READ_BUFF[3 + i / 8] >> (i % 8)) & 1;
  return true;
}

}  // namespace

void TOpros_device::Unpack0() {
  if (Terminated()) return;
  const int32_t n = ModBus_dev_Thread[Tekush_Nomer].Group_of_REG[Tekush_Nomer_REGISTRA_MB].DlinaZaprosa_Xxxx;
  if (!UnpackBits(*this, n, REG0)) Alarm = true;
}

void TOpros_device::Unpack1() {
  if (Terminated()) return;
  const int32_t n = ModBus_dev_Thread[Tekush_Nomer].Group_of_REG[Tekush_Nomer_REGISTRA_MB].DlinaZaprosa_Xxxx;
  if (!UnpackBits(*this, n, REG1)) Alarm = true;
}

void TOpros_device::Unpack4() {
  if (Terminated()) return;
  const int32_t n = ModBus_dev_Thread[Tekush_Nomer].Group_of_REG[Tekush_Nomer_REGISTRA_MB].DlinaZaprosa_Xxxx;
  // Exactly 2n data bytes: the CRC is never taken as register data.
  if (n < 0 || n > kImageSize - 1 || !ReplyMatches(2 * n)) {
    Alarm = true;
    return;
  }
  for (int32_t k = 1; k <= n; ++k) REG4[k] = READ_BUFF[2 * k + 1] * 256 + READ_BUFF[2 * k + 2];
}
