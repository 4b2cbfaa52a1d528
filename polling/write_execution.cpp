// Write execution on the polling thread: the pending write of the slot becomes a coil write
// (function 5), a register write (function 16, by data type and word order) or the tag's
// prepared command frames; single-register writes (function 6) serve the protection units.
#include <cmath>
#include <cstring>

#include "core/service_log.h"
#include "polling/polling_thread.h"
#include "polling/write_slot.h"

using Oprocdevice::kFrameBufSize;

namespace {

// Takes the pending write from the shared slot and carries it out on the polling thread that owns
// the device. CheckForWriete claims the slot, selects the device through Tekush_Nomer and picks
// command frames, a coil write or a register write. The frame builders share one order: LinkReady
// opens the line, SEND_BUFF and its length are filled, the checksum is computed, and WriteExchange
// sends and closes the line. The reason for a failure travels in writeFailure_, which
// CheckForWriete logs for coil and register writes.
constexpr int kMaxCommandFrames = 10;
constexpr int kMaxCommandFrameBytes = kFrameBufSize - 3;  // unit id and CRC must still fit

// Stores the low 16 bits with the high byte first, as Modbus expects: 0x1234 becomes 0x12, 0x34.
void PutWord(uint8_t* p, uint32_t w) {
  p[0] = static_cast<uint8_t>((w >> 8) & 0xFF);
  p[1] = static_cast<uint8_t>(w & 0xFF);
}

// Shows only the header of frames that carry a password while they are on the wire.
class DumpMask {
 public:
  DumpMask(bool& flag, bool on) : flag_(flag) { flag_ = on; }
  // Clearing the flag in the destructor ends the masking even when the exchange throws. It is set
  // to false and not to its earlier value, so masks must not be nested.
  ~DumpMask() { flag_ = false; }

 private:
  bool& flag_;
};

// The written span is first to first + count - 1, so a two-register write that starts one register
// below the password is masked too.
bool CoversPasswordRegister(int32_t first, int32_t count) {
  return first <= kPasswordRegister && kPasswordRegister <= first + count - 1;
}

}  // namespace

bool TOpros_device::WriteExchange() {
  uint8_t frame[kFrameBufSize];
  const int32_t len = Len_SEND_BUFF;
  // This copy lets the repeat send the same bytes and length whatever the first exchange leaves in
  // SEND_BUFF.
  std::memcpy(frame, SEND_BUFF.data(), static_cast<size_t>(len));
  try {
    SendText_arr(P_SEND_BUFF);
    ReadText_arr();
    // Only complete silence leads to a repeat; an answer that arrived but was wrong is judged by
    // AlarmCheck_Array instead.
    if (Len_READ_BUFF == 0 && RTU_TCP_Thread == 0 && !Terminated()) {
      // A serial line that stayed silent gets the same frame once more.
      std::memcpy(SEND_BUFF.data(), frame, static_cast<size_t>(len));
      Len_SEND_BUFF = len;
      SendText_arr(P_SEND_BUFF);
      ReadText_arr();
    }
  } catch (...) {
    CloseCOMPort();
    AlarmCheck_Array();
    throw;
  }
  CloseCOMPort();
  AlarmCheck_Array();
  return !Alarm;
}

// Alarm is cleared on both the normal and the throwing path, so a failed register write shows in
// the return value and writeFailure_ and not in the thread's alarm state.
bool TOpros_device::RegisterWriteExchange(bool masked) {
  bool ok = false;
  {
    DumpMask mask(maskDump_, masked);
    try {
      ok = WriteExchange();
    } catch (...) {
      Alarm = false;
      throw;
    }
  }
  NoteWriteOutcome(ok);
  Alarm = false;
  return ok;
}

void TOpros_device::FreeTakenWrite() {
  if (writeTaken_) FreeWriteSlot(writeSeqTaken_);
}

void TOpros_device::CheckForWriete() {
  const int32_t dev = Nomer_dev_WRITE.load();
  if (dev == 0 || !IsDev_inThisThread(dev)) return;
  // The first look at the device number is cheap, but the slot may change before it is taken. The
  // position is therefore searched again with w.dev, and the claim is recorded only after that
  // search succeeds.
  TPendingWrite w;
  if (!TakeWriteSlot(w)) return;
  int32_t pos = 0;
  for (int32_t k = 1; k <= Kol_Devices_In_Thread && pos == 0; ++k)
    if (ModBus_dev_Thread[k].NomerPC == w.dev) pos = k;
  if (pos == 0) return;  // another thread's device: left for that thread

  writeSeqTaken_ = w.seq;
  writeTaken_ = true;
  // The destructor frees the slot on every way out, exceptions included. The sequence number tells
  // FreeWriteSlot which write is meant.
  struct Release {
    TOpros_device& th;
    ~Release() {
      th.FreeTakenWrite();
      th.writeTaken_ = false;
    }
  } release{*this};

  // The frame builders read the unit address from this position, so it must be set before any of
  // them runs.
  Tekush_Nomer = pos;
  ExchangeLog("Write TU");
  const double v = w.value;
  std::string failure;
  // Command frames win only if text exists for the requested state. With w.on filled, w.off empty
  // and v = 0, control falls through to the plain write by register type.
  if ((!w.on.empty() && v != 0) || (!w.off.empty() && v == 0)) {
    if (!SendStrTU(v != 0 ? w.on : w.off)) failure = "кадры ТУ без ответа или с ошибкой";
  } else if (w.type == 0 || w.type == 3 || w.type == 4) {
    if (w.reg == 0) {
      failure = "номер регистра 0";
    } else {
      const double r = RoundHalfEven(v);
      // Write_To_MB has checked the range; anything else is never cast out of range.
      const int64_t n = std::fabs(r) < 9.0e15 ? static_cast<int64_t>(r) : 0;
      const bool ok = w.type == 0 ? Modbus_OutPut_0xxx_arr(w.reg, n != 0 ? 1 : 0)
                                  : Out_To_Mb_4xxx_Th_arr(0, w.reg, n, w.type4, v, w.wordOrder);
      if (!ok) failure = writeFailure_;
    }
  } else {
    failure = "регистр этого вида не записывается";
  }
  if (!failure.empty()) LogWriteFailed(w.tag, w.dev, w.reg, failure);
}

// On true the line is left open for the caller, whose WriteExchange closes it; a failed setup
// closes it here.
bool TOpros_device::LinkReady() {
  if (!OpenCOMPort()) {
    writeFailure_ = "линия не готова";
    return false;
  }
  if (!SetupCOMPort()) {
    CloseCOMPort();
    writeFailure_ = "линия не готова";
    return false;
  }
  return true;
}

// Silence is tested first, then a device error code; what remains is an answer that arrived but
// did not pass the check.
void TOpros_device::NoteWriteOutcome(bool ok) {
  if (ok) {
    writeFailure_.clear();
  } else if (Len_READ_BUFF == 0) {
    writeFailure_ = RTU_TCP_Thread == 0 ? "нет ответа после повтора" : "нет ответа";
  } else if (!Nomer_Error.empty()) {
    writeFailure_ = "ответ с ошибкой " + Nomer_Error;
  } else {
    writeFailure_ = "неверный ответ";
  }
}

bool TOpros_device::Modbus_OutPut_0xxx_arr(int32_t coil, int32_t value) {
  if (coil == 0) {
    writeFailure_ = "номер регистра 0";
    return false;
  }
  if (!LinkReady()) return false;
  // Coil numbers count from 1 and wire addresses from 0. Switching coil 20 on gives 05 00 13 FF 00
  // after the unit address.
  const int32_t a = coil - 1;
  SEND_BUFF[0] = static_cast<uint8_t>(ModBus_dev_Thread[Tekush_Nomer].AdressOfUstr & 0xFF);
  SEND_BUFF[1] = 0x05;
  PutWord(&SEND_BUFF[2], static_cast<uint32_t>(a));
  SEND_BUFF[4] = value != 0 ? 0xFF : 0x00;
  SEND_BUFF[5] = 0x00;
  Len_SEND_BUFF = 6;
  Oprocdevice::CheckSumm_arr(SEND_BUFF.data(), Len_SEND_BUFF);
  const bool ok = WriteExchange();
  NoteWriteOutcome(ok);
  return ok;
}

bool TOpros_device::Out_To_Mb_4xxx_Th_arr(int32_t, int32_t reg, int64_t value, int32_t data_type,
                                          double real_value, int32_t word_order) {
  if (reg == 0) {
    writeFailure_ = "номер регистра 0";
    return false;
  }
  if (data_type < 0 || data_type > 5) {
    writeFailure_ = "тип данных " + std::to_string(data_type) + " не записывается";
    return false;
  }
  if (!LinkReady()) return false;
  const int32_t a = reg - 1;
  SEND_BUFF[0] = static_cast<uint8_t>(ModBus_dev_Thread[Tekush_Nomer].AdressOfUstr & 0xFF);
  SEND_BUFF[1] = 0x10;
  PutWord(&SEND_BUFF[2], static_cast<uint32_t>(a));
  const bool two = data_type == 2 || data_type == 3 || data_type == 5;
  if (!two) {
    uint32_t w = static_cast<uint32_t>(value) & 0xFFFF;
    // Type 4 shifts the signed range up by 32768: -32768 goes out as 0, 0 as 0x8000 and 100 as
    // 0x8064.
    if (data_type == 4) w = static_cast<uint32_t>(value + 32768) & 0xFFFF;
    SEND_BUFF[4] = 0;
    SEND_BUFF[5] = 1;
    SEND_BUFF[6] = 2;
    PutWord(&SEND_BUFF[7], w);
    Len_SEND_BUFF = 9;
  } else {
    uint32_t both;
    if (data_type == 2) {
      both = static_cast<uint32_t>(value < 0 ? -value : value);
    } else if (data_type == 3) {
      both = static_cast<uint32_t>(value);
    } else {
      // Type 5 uses the unrounded value, narrowed to a float, and sends its bit pattern: 1.0
      // becomes 0x3F800000.
      const float f = static_cast<float>(real_value);
      std::memcpy(&both, &f, sizeof both);
    }
    const uint32_t lo = both & 0xFFFF, hi = both >> 16;
    SEND_BUFF[4] = 0;
    SEND_BUFF[5] = 2;
    SEND_BUFF[6] = 4;
    // Only the order of the words varies. For 0x3F800000, order 2 sends 3F80 0000 and any other
    // order sends 0000 3F80.
    PutWord(&SEND_BUFF[7], word_order == 2 ? hi : lo);
    PutWord(&SEND_BUFF[9], word_order == 2 ? lo : hi);
    Len_SEND_BUFF = 11;
  }
  Oprocdevice::CheckSumm_arr(SEND_BUFF.data(), Len_SEND_BUFF);
  return RegisterWriteExchange(CoversPasswordRegister(reg, two ? 2 : 1));
}

void TOpros_device::Out_To_Mb_4xxx_Th_Fn6_arr(uint8_t unit, int32_t reg, int32_t value) {
  if (!LinkReady()) return;
  SEND_BUFF[0] = unit;
  SEND_BUFF[1] = 0x06;
  PutWord(&SEND_BUFF[2], static_cast<uint32_t>(reg - 1));
  PutWord(&SEND_BUFF[4], static_cast<uint32_t>(value) & 0xFFFF);
  Len_SEND_BUFF = 6;
  Oprocdevice::CheckSumm_arr(SEND_BUFF.data(), Len_SEND_BUFF);
  RegisterWriteExchange(reg == kPasswordRegister);
}

void TOpros_device::Out_To_Mb_4xxx_fn16_Th(int32_t unit, int32_t first, int32_t count, const int32_t* values) {
  // A count outside 1..6 returns before the line is opened and leaves writeFailure_ as it was.
  if (count < 1 || count > 6) return;
  if (!LinkReady()) return;
  SEND_BUFF[0] = static_cast<uint8_t>(unit & 0xFF);
  SEND_BUFF[1] = 0x10;
  PutWord(&SEND_BUFF[2], static_cast<uint32_t>(first - 1));
  SEND_BUFF[4] = 0;
  SEND_BUFF[5] = static_cast<uint8_t>(count);
  SEND_BUFF[6] = static_cast<uint8_t>(2 * count);
  for (int32_t k = 0; k < count; ++k) PutWord(&SEND_BUFF[7 + 2 * k], static_cast<uint32_t>(values[k]) & 0xFFFF);
  Len_SEND_BUFF = 7 + 2 * count;
  Oprocdevice::CheckSumm_arr(SEND_BUFF.data(), Len_SEND_BUFF);
  RegisterWriteExchange(CoversPasswordRegister(first, count));
}

void TOpros_device::Out_To_Mb_4xxx_fn6_Th(int32_t unit, int32_t reg, int32_t value) {
  Out_To_Mb_4xxx_Th_Fn6_arr(static_cast<uint8_t>(unit & 0xFF), reg, value);
}

bool TOpros_device::SendStrTU(const std::string& STR_tu) {
  ExchangeLog(" Start SendStrTU " + STR_tu);
  bool allOk = true;
  std::string rest = STR_tu;
  int taken = 0;
  // The limit counts fields taken from the text, empty ones included, so it also bounds a text
  // made of semicolons.
  while (!rest.empty() && taken < kMaxCommandFrames && !Terminated()) {
    size_t b = 0;
    while (b < rest.size() && rest[b] == ' ') ++b;
    rest.erase(0, b);
    const size_t p = rest.find(';');
    const std::string frame = p == std::string::npos ? rest : rest.substr(0, p);
    rest = p == std::string::npos ? std::string() : rest.substr(p + 1);
    // A remainder under five characters is dropped. The test covers the whole remaining text, so a
    // short field followed by a longer one is still processed.
    if (rest.size() < 5) rest.clear();
    ++taken;
    // An empty field (";;", a blank between two ';') is no frame: nothing to send, no failure.
    if (frame.empty()) continue;
    if (!LinkReady()) return false;
    const TModBus_dev& D = ModBus_dev_Thread[Tekush_Nomer];
    const uint8_t unit = static_cast<uint8_t>(D.AdressOfUstr & 0xFF);
    if (frame.size() / 2 > static_cast<size_t>(kMaxCommandFrameBytes) || frame.size() < 2) {
      LogService("Кадр ТУ устройства " + D.Name + " не отправлен: длина " + std::to_string(frame.size()) +
                 " знаков вне 2.." + std::to_string(2 * kMaxCommandFrameBytes));
      allOk = false;
      continue;
    }
    // The password write fills SEND_BUFF itself, so it must come before the command frame is
    // built. Its own result does not enter allOk.
    if (D.Type_device == 5) {
      ExchangeLog(" Запись пароля БЗП " + frame);
      Out_To_Mb_4xxx_Th_Fn6_arr(unit, kPasswordRegister, BzpPassword(D.pwd_bzp));
    }
    ExchangeLog(" SendStrTU to_tu = " + frame);
    SEND_BUFF[0] = unit;
    // Decoding starts at byte 1 because byte 0 holds the unit address; the text therefore starts
    // with the function code.
    const int32_t n = Oprocdevice::TextToByte(frame, SEND_BUFF.data() + 1, kMaxCommandFrameBytes);
    Len_SEND_BUFF = n + 1;
    Oprocdevice::CheckSumm_arr(SEND_BUFF.data(), Len_SEND_BUFF);
    ExchangeFrame();
    if (Alarm) allOk = false;
  }
  ExchangeLog(" End SendStrTU " + STR_tu);
  return allOk;
}
