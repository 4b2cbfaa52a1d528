// Write execution on the polling thread: the pending write of the slot becomes a coil write
// (function 5), a register write (function 16, by data type and word order) or the tag's
// prepared command frames; single-register writes (function 6) serve the protection units.
#include "polling/write_path.h"

#include <cmath>
#include <cstring>

#include "core/service_log.h"

using Oprocdevice::kFrameBufSize;

namespace {

// Executes the write waiting in the shared slot through the exchange object master_, for a device
// that belongs to line_. CheckForWriete claims the slot in taken_, finds the device and hands it
// explicitly to SendStrTU or to one of the frame builders. Each builder gets the link ready, fills
// master_.SEND_BUFF and its length, computes the checksum and then exchanges. Results come back
// through master_.Alarm and master_.Len_READ_BUFF, and NoteWriteOutcome turns them into the text
// in writeFailure_.
constexpr int kMaxCommandFrames = 10;
constexpr int kMaxCommandFrameBytes = kFrameBufSize - 3;  // unit id and CRC must still fit

// Bits above the low 16 are dropped, so a negative number cast to uint32_t goes out in two's
// complement: -2 becomes FF FE.
void PutWord(uint8_t* p, uint32_t w) {
  p[0] = static_cast<uint8_t>((w >> 8) & 0xFF);
  p[1] = static_cast<uint8_t>(w & 0xFF);
}

// Both ends of the span are inclusive; with count 1 this is true only for the password register
// itself.
bool CoversPasswordRegister(int32_t first, int32_t count) {
  return first <= kPasswordRegister && kPasswordRegister <= first + count - 1;
}

}  // namespace

// The link decides whether silence deserves a second attempt, and a stop request cancels it. The
// repeat uses the same mode, so a masked frame stays masked. AlarmCheck_Array also runs before an
// exception is passed on.
bool TWritePath::WriteExchange(TExchangeMode mode) {
  try {
    master_.SendAndReceive(mode);
    if (master_.Len_READ_BUFF == 0 && master_.Link().RepeatsSilentRequests() && !pacer_.Terminated()) {
      // A serial line that stayed silent gets the same frame once more.
      master_.SendAndReceive(mode);
    }
  } catch (...) {
    master_.AlarmCheck_Array();
    throw;
  }
  master_.AlarmCheck_Array();
  return !master_.Alarm;
}

// The outcome is kept as text and as the return value, and then Alarm is cleared, also when the
// exchange throws. Callers must therefore use the result and not read master_.Alarm afterwards.
bool TWritePath::RegisterWriteExchange(bool masked) {
  bool ok = false;
  try {
    ok = WriteExchange(TExchangeMode{false, masked});
  } catch (...) {
    master_.Alarm = false;
    throw;
  }
  NoteWriteOutcome(ok);
  master_.Alarm = false;
  return ok;
}

void TWritePath::CheckForWriete() {
  const int32_t dev = Nomer_dev_WRITE.load();
  // This check leaves the slot untouched while it is empty or holds a device of another line.
  if (dev == 0 || !line_.IsDev_inThisThread(dev)) return;
  TPendingWrite w;
  if (!TakeWriteSlot(w)) return;
  // The slot can change between the check above and the taking, so the position comes from the
  // copy in w. Position 0 means the device is not on this line, and nothing has been claimed yet.
  const int32_t pos = line_.PositionOf(w.dev);
  if (pos == 0) return;  // another line's device: left for that line

  taken_.seq = w.seq;
  taken_.taken = true;
  // Runs on normal return and on exceptions alike. If taken_ has already been cleared, nothing is
  // freed a second time.
  struct Release {
    TTakenWrite& t;
    ~Release() {
      if (t.taken) FreeWriteSlot(t.seq);
      t.taken = false;
    }
  } release{taken_};

  // D refers into the line's device table, so that table must not be resized while the write runs.
  const TModBus_dev& D = line_.ModBus_dev_Thread[pos];
  line_.ExchangeLog("Write TU");
  const double v = w.value;
  std::string failure;
  // Any nonzero value counts as on here, before rounding: 0.4 selects w.on if it is filled.
  // Without matching text the register type decides, and a coil then gets the rounded value, 0.
  if ((!w.on.empty() && v != 0) || (!w.off.empty() && v == 0)) {
    if (!SendStrTU(D, v != 0 ? w.on : w.off)) failure = "кадры ТУ без ответа или с ошибкой";
  } else if (w.type == 0 || w.type == 3 || w.type == 4) {
    if (w.reg == 0) {
      failure = "номер регистра 0";
    } else {
      const double r = RoundHalfEven(v);
      // Write_To_MB has checked the range; anything else is never cast out of range.
      const int64_t n = std::fabs(r) < 9.0e15 ? static_cast<int64_t>(r) : 0;
      const bool ok = w.type == 0 ? Modbus_OutPut_0xxx_arr(D, w.reg, n != 0 ? 1 : 0)
                                  : Out_To_Mb_4xxx_Th_arr(D, w.reg, n, w.type4, v, w.wordOrder);
      if (!ok) failure = writeFailure_;
    }
  } else {
    failure = "регистр этого вида не записывается";
  }
  if (!failure.empty()) LogWriteFailed(w.tag, w.dev, w.reg, failure);
}

// Sets the failure text only when the link is refused, so builders can simply return and leave the
// reason in writeFailure_.
bool TWritePath::LinkReady(const TModBus_dev& dev) {
  if (master_.Ready(dev)) return true;
  writeFailure_ = "линия не готова";
  return false;
}

void TWritePath::NoteWriteOutcome(bool ok) {
  if (ok) {
    writeFailure_.clear();
  } else if (master_.Len_READ_BUFF == 0) {
    // The wording follows the same link property that makes WriteExchange repeat a silent request.
    writeFailure_ = master_.Link().RepeatsSilentRequests() ? "нет ответа после повтора" : "нет ответа";
  } else if (!master_.Nomer_Error.empty()) {
    writeFailure_ = "ответ с ошибкой " + master_.Nomer_Error;
  } else {
    writeFailure_ = "неверный ответ";
  }
}

bool TWritePath::Modbus_OutPut_0xxx_arr(const TModBus_dev& dev, int32_t coil, int32_t value) {
  if (coil == 0) {
    writeFailure_ = "номер регистра 0";
    return false;
  }
  if (!LinkReady(dev)) return false;
  // The register map counts from 1 while the frame counts from 0, so coil 1 is address 0. Number 0
  // was refused above because it would wrap to 0xFFFF.
  const int32_t a = coil - 1;
  master_.SEND_BUFF[0] = static_cast<uint8_t>(dev.AdressOfUstr & 0xFF);
  master_.SEND_BUFF[1] = 0x05;
  PutWord(&master_.SEND_BUFF[2], static_cast<uint32_t>(a));
  // Function 5 knows two values, FF 00 for on and 00 00 for off, so any nonzero value is sent as
  // on.
  master_.SEND_BUFF[4] = value != 0 ? 0xFF : 0x00;
  master_.SEND_BUFF[5] = 0x00;
  master_.Len_SEND_BUFF = 6;
  Oprocdevice::CheckSumm_arr(master_.SEND_BUFF.data(), master_.Len_SEND_BUFF);
  const bool ok = WriteExchange();
  NoteWriteOutcome(ok);
  return ok;
}

bool TWritePath::Out_To_Mb_4xxx_Th_arr(const TModBus_dev& dev, int32_t reg, int64_t value, int32_t data_type,
                                       double real_value, int32_t word_order) {
  if (reg == 0) {
    writeFailure_ = "номер регистра 0";
    return false;
  }
  if (data_type < 0 || data_type > 5) {
    writeFailure_ = "тип данных " + std::to_string(data_type) + " не записывается";
    return false;
  }
  if (!LinkReady(dev)) return false;
  const int32_t a = reg - 1;
  master_.SEND_BUFF[0] = static_cast<uint8_t>(dev.AdressOfUstr & 0xFF);
  master_.SEND_BUFF[1] = 0x10;
  PutWord(&master_.SEND_BUFF[2], static_cast<uint32_t>(a));
  // Types 2, 3 and 5 fill two registers, and 0, 1 and 4 fill one. This sets the register count,
  // the byte count and the frame length, and widens the password check at the end.
  const bool two = data_type == 2 || data_type == 3 || data_type == 5;
  if (!two) {
    uint32_t w = static_cast<uint32_t>(value) & 0xFFFF;
    if (data_type == 4) w = static_cast<uint32_t>(value + 32768) & 0xFFFF;
    master_.SEND_BUFF[4] = 0;
    master_.SEND_BUFF[5] = 1;
    master_.SEND_BUFF[6] = 2;
    PutWord(&master_.SEND_BUFF[7], w);
    master_.Len_SEND_BUFF = 9;
  } else {
    uint32_t both;
    if (data_type == 2) {
      // Type 2 sends the magnitude without a sign, so -5 and 5 give the same two words.
      both = static_cast<uint32_t>(value < 0 ? -value : value);
    } else if (data_type == 3) {
      both = static_cast<uint32_t>(value);
    } else {
      const float f = static_cast<float>(real_value);
      std::memcpy(&both, &f, sizeof both);
    }
    // With value 70000 (0x00011170) lo is 0x1170 and hi is 0x0001; order 2 sends 0001 1170, any
    // other order 1170 0001.
    const uint32_t lo = both & 0xFFFF, hi = both >> 16;
    master_.SEND_BUFF[4] = 0;
    master_.SEND_BUFF[5] = 2;
    master_.SEND_BUFF[6] = 4;
    PutWord(&master_.SEND_BUFF[7], word_order == 2 ? hi : lo);
    PutWord(&master_.SEND_BUFF[9], word_order == 2 ? lo : hi);
    master_.Len_SEND_BUFF = 11;
  }
  Oprocdevice::CheckSumm_arr(master_.SEND_BUFF.data(), master_.Len_SEND_BUFF);
  return RegisterWriteExchange(CoversPasswordRegister(reg, two ? 2 : 1));
}

// Returns nothing: a refused link or a failed exchange is visible only in writeFailure_. The
// register number counts from 1 and is not checked here.
void TWritePath::Out_To_Mb_4xxx_Th_Fn6_arr(const TModBus_dev& dev, uint8_t unit, int32_t reg, int32_t value) {
  if (!LinkReady(dev)) return;
  master_.SEND_BUFF[0] = unit;
  master_.SEND_BUFF[1] = 0x06;
  PutWord(&master_.SEND_BUFF[2], static_cast<uint32_t>(reg - 1));
  PutWord(&master_.SEND_BUFF[4], static_cast<uint32_t>(value) & 0xFFFF);
  master_.Len_SEND_BUFF = 6;
  Oprocdevice::CheckSumm_arr(master_.SEND_BUFF.data(), master_.Len_SEND_BUFF);
  RegisterWriteExchange(reg == kPasswordRegister);
}

void TWritePath::Out_To_Mb_4xxx_fn16_Th(const TModBus_dev& dev, int32_t unit, int32_t first, int32_t count,
                                        const int32_t* values) {
  if (count < 1 || count > 6) return;
  if (!LinkReady(dev)) return;
  master_.SEND_BUFF[0] = static_cast<uint8_t>(unit & 0xFF);
  master_.SEND_BUFF[1] = 0x10;
  PutWord(&master_.SEND_BUFF[2], static_cast<uint32_t>(first - 1));
  master_.SEND_BUFF[4] = 0;
  master_.SEND_BUFF[5] = static_cast<uint8_t>(count);
  master_.SEND_BUFF[6] = static_cast<uint8_t>(2 * count);
  for (int32_t k = 0; k < count; ++k) PutWord(&master_.SEND_BUFF[7 + 2 * k], static_cast<uint32_t>(values[k]) & 0xFFFF);
  // Seven header bytes come before the values, so three registers give a byte count of 6 and a
  // length of 13 before the checksum.
  master_.Len_SEND_BUFF = 7 + 2 * count;
  Oprocdevice::CheckSumm_arr(master_.SEND_BUFF.data(), master_.Len_SEND_BUFF);
  RegisterWriteExchange(CoversPasswordRegister(first, count));
}

void TWritePath::Out_To_Mb_4xxx_fn6_Th(const TModBus_dev& dev, int32_t unit, int32_t reg, int32_t value) {
  Out_To_Mb_4xxx_Th_Fn6_arr(dev, static_cast<uint8_t>(unit & 0xFF), reg, value);
}

// Sends the fields of the text one by one, separated by semicolons. A field of wrong length or a
// failed exchange makes the result false but the next fields are still sent; a link that is not
// ready ends the whole sequence.
bool TWritePath::SendStrTU(const TModBus_dev& D, const std::string& STR_tu) {
  line_.ExchangeLog(" Start SendStrTU " + STR_tu);
  bool allOk = true;
  std::string rest = STR_tu;
  int taken = 0;
  while (!rest.empty() && taken < kMaxCommandFrames && !pacer_.Terminated()) {
    size_t b = 0;
    while (b < rest.size() && rest[b] == ' ') ++b;
    rest.erase(0, b);
    const size_t p = rest.find(';');
    const std::string frame = p == std::string::npos ? rest : rest.substr(0, p);
    rest = p == std::string::npos ? std::string() : rest.substr(p + 1);
    // In "050013FF00;0102" the tail has four characters and is dropped, so one frame is sent.
    if (rest.size() < 5) rest.clear();
    ++taken;
    // An empty field (";;", a blank between two ';') is no frame: nothing to send, no failure.
    if (frame.empty()) continue;
    if (!LinkReady(D)) return false;
    const uint8_t unit = static_cast<uint8_t>(D.AdressOfUstr & 0xFF);
    // Two characters make one byte, so the size is halved before it is compared with the room left
    // in the buffer.
    if (frame.size() / 2 > static_cast<size_t>(kMaxCommandFrameBytes) || frame.size() < 2) {
      LogService("Кадр ТУ устройства " + D.Name + " не отправлен: длина " + std::to_string(frame.size()) +
                 " знаков вне 2.." + std::to_string(2 * kMaxCommandFrameBytes));
      allOk = false;
      continue;
    }
    // For this device type the password is written again before each frame. It uses the same
    // SEND_BUFF, so the command bytes are filled in afterwards.
    if (D.Type_device == 5) {
      line_.ExchangeLog(" Запись пароля БЗП " + frame);
      Out_To_Mb_4xxx_Th_Fn6_arr(D, unit, kPasswordRegister, BzpPassword(D.pwd_bzp));
    }
    line_.ExchangeLog(" SendStrTU to_tu = " + frame);
    master_.SEND_BUFF[0] = unit;
    const int32_t n = Oprocdevice::TextToByte(frame, master_.SEND_BUFF.data() + 1, kMaxCommandFrameBytes);
    master_.Len_SEND_BUFF = n + 1;
    Oprocdevice::CheckSumm_arr(master_.SEND_BUFF.data(), master_.Len_SEND_BUFF);
    master_.ExchangeFrame();
    // Alarm is read right after this frame's exchange, so one failure is remembered in allOk even
    // if later frames succeed.
    if (master_.Alarm) allOk = false;
  }
  line_.ExchangeLog(" End SendStrTU " + STR_tu);
  return allOk;
}
