// The poller: a device's pass, its group reads and the hand-over of each group.
#include "polling/poller.h"

#include <algorithm>
#include <exception>
#include <mutex>

#include "polling/protection_units.h"
#include "polling/register_link.h"

namespace {

int32_t BitBytes(int32_t n) { return (n + 7) / 8; }

// Unpacks n bits (least significant bit of each data byte first) into image[1..n] when the
// reply carries exactly the bytes they need; else false.
bool UnpackBits(const TModbusMaster& m, int32_t n, std::array<int32_t, kImageSize>& image) {
  // The range test has to come before ReplyMatches: n = -16 would give -1 bytes, which
  // ReplyMatches takes as "no byte count to check" and accepts.
  if (n < 0 || n > kImageSize - 1 || !m.ReplyMatches(BitBytes(n))) return false;
  // Data starts at byte 3: i = 9 reads bit 1 of READ_BUFF[4] into image[10].
  for (int32_t i = 0; i < n; ++i) image[i + 1] = (m.READ_BUFF[3 + i / 8] >> (i % 8)) & 1;
  return true;
}

}  // namespace

void TPoller::SizeDeviceTables(int32_t k) {
  const size_t n = static_cast<size_t>(k) + 3;
  Alarms.resize(n);
  Tek_Cicle_opros.resize(n);
}

void TPoller::ResetCycles() {
  for (int32_t k = 1; k <= line.Kol_Devices_In_Thread && k < static_cast<int32_t>(Tek_Cicle_opros.size()); ++k)
    Tek_Cicle_opros[k] = 0;
}

void TPoller::Opros_device() {
  const PollingTimings& T = Polling_timings();
  const int d = Tekush_Nomer;
  if (d < 1 || d > line.Kol_Devices_In_Thread) return;
  TModBus_dev& D = line.ModBus_dev_Thread[d];

  // The counter decides which groups are due. While the device is in alarm it stays 0, which every
  // period divides, so a retry makes all groups due; the pass after a recovery has counter 1,
  // which does the same.
  uint16_t c = static_cast<uint16_t>(Tek_Cicle_opros[d] + 1);
  if (c >= 65000) c = 0;
  if (Alarms[d].Alarm) c = 0;
  Tek_Cicle_opros[d] = c;
  // Timeout_Vosstan_Svyaz is in seconds: 60 adds 60 / 86400 of a day. Until it has passed, the
  // device costs no exchange.
  if (Alarms[d].Alarm && Alarms[d].Last_opros_Time > 4000.0 &&
      platform::Now() < Alarms[d].Last_opros_Time + D.Timeout_Vosstan_Svyaz / 86400.0)
    return;

  try {
    for (int g = 1; g <= D.Kol_Groups_REG_MB; ++g) {
      // Tested between groups, so a stop or a waiting write need not sit out the whole device; the
      // remaining groups are left to a later pass.
      if (pacer_.Terminated() || line.WritePending()) break;
      Tekush_Nomer_REGISTRA_MB = g;
      // Also keeps a zero period out of the modulo below. A group with period 5 is due at counters
      // 0, 1, 5, 10 and so on.
      if (D.Takt_Oprosa[g] < 2) D.Takt_Oprosa[g] = 1;
      const uint16_t counter = Tek_Cicle_opros[d];
      if (!(counter % D.Takt_Oprosa[g] == 0 || counter == 1)) continue;
      const int32_t kind = D.Group_of_REG[g].Type_OF_REG;
      const std::array<int32_t, kImageSize>* image = nullptr;
      switch (kind) {
        case 0:
          Poling0();
          image = &REG0;
          break;
        case 1:
          Poling1();
          image = &REG1;
          break;
        case 3:
        case 4:
        case 5:
          Tekush_TypeXXXX = kind;
          Poling4();
          image = &REG4;
          break;
        default:
          continue;
      }
      Tekush_Alarm = master_.Alarm;
      if (Nomer_Error != master_.Nomer_Error) Nomer_Error = master_.Nomer_Error;
      // The whole image (entries 1..525) goes over; the link reads only the group's entries.
      std::copy(image->begin() + 1, image->end(), REG_TO_OPC.begin() + 1);
      // Each group read overwrites the device's alarm, so the last one read in a pass decides
      // whether the retry delay applies. An alarm does not end the loop.
      Alarms[d].Alarm = master_.Alarm;
      Alarms[d].Last_opros_Time = platform::Now();
      Out_To_OPC();
    }
    if (D.Type_device == 5 &&
        D.Last_Date_Synchr_Time_BZP + T.bzpSyncPeriodMs / platform::kMsPerDay < platform::Now()) {
      units_.Synchr_time_BZP(d, BzpPassword(D.pwd_bzp));
      // Set after the call, so a synchronisation that throws stays due on the next pass.
      D.Last_Date_Synchr_Time_BZP = platform::Now();
    }
  } catch (const std::exception& e) {
    line.LogServiceError(("устройство " + D.Name).c_str(), e.what());
  } catch (...) {
    line.LogServiceError(("устройство " + D.Name).c_str(), "unknown error");
  }
  line.ExchangeLog(" End oprosdev ");
  pacer_.Pause(T.passEndPauseMs);
}

void TPoller::Out_To_OPC() {
  const int32_t k = Tekush_Nomer;
  if (k < 1 || k > line.Kol_Devices_In_Thread) return;
  const TModBus_dev& dev = line.ModBus_dev_Thread[k];
  const int32_t g = Tekush_Nomer_REGISTRA_MB;
  // The values are formatted before the lock is taken: the hand-over only stores them.
  const bool prepare = !Tekush_Alarm && g >= 1 && g <= dev.Kol_Groups_REG_MB;
  // After an alarm nothing is formatted, and the hand-over gets a null pointer along with the
  // alarm flag.
  if (prepare) prepared_.Prepare(k, g, dev.Group_of_REG[g], REG_TO_OPC.data());
  std::lock_guard<std::mutex> lock(scrit_sect_modbus);
  Out_To_OPC_m(dev.NomerPC, g, Tekush_Alarm, Nomer_Error, REG_TO_OPC.data(), prepare ? &prepared_ : nullptr);
}

void TPoller::PollOnce(int kind) {
  const TModBus_dev& dev = line.ModBus_dev_Thread[Tekush_Nomer];
  const TREG_MB& grp = dev.Group_of_REG[Tekush_Nomer_REGISTRA_MB];
  // Kinds 0, 1 and 3 map to functions 1, 2 and 4. Poling4 passes 4 for register types 4 and 5,
  // which stay at function 3.
  uint8_t fn = 3;
  if (kind == 0) fn = 1;
  if (kind == 1) fn = 2;
  if (kind == 3) fn = 4;
  master_.ReadRequest(dev, dev.AdressOfUstr, fn, grp.NachReg_Xxxx, grp.DlinaZaprosa_Xxxx);
  // A failed exchange leaves the register image with its earlier values.
  if (master_.Alarm) return;
  if (kind == 0)
    Unpack0();
  else if (kind == 1)
    Unpack1();
  else
    Unpack4();
}

void TPoller::Poling0() { PollOnce(0); }
void TPoller::Poling1() { PollOnce(1); }
void TPoller::Poling4() { PollOnce(Tekush_TypeXXXX == 3 ? 3 : 4); }

void TPoller::Unpack0() {
  // On a stop AlarmCheck_Array may have returned without checking the reply, so it is not
  // unpacked.
  if (pacer_.Terminated()) return;
  const int32_t n = line.ModBus_dev_Thread[Tekush_Nomer].Group_of_REG[Tekush_Nomer_REGISTRA_MB].DlinaZaprosa_Xxxx;
  if (!UnpackBits(master_, n, REG0)) master_.Alarm = true;
}

void TPoller::Unpack1() {
  if (pacer_.Terminated()) return;
  const int32_t n = line.ModBus_dev_Thread[Tekush_Nomer].Group_of_REG[Tekush_Nomer_REGISTRA_MB].DlinaZaprosa_Xxxx;
  if (!UnpackBits(master_, n, REG1)) master_.Alarm = true;
}

void TPoller::Unpack4() {
  if (pacer_.Terminated()) return;
  const int32_t n = line.ModBus_dev_Thread[Tekush_Nomer].Group_of_REG[Tekush_Nomer_REGISTRA_MB].DlinaZaprosa_Xxxx;
  // Exactly 2n data bytes: the CRC is never taken as register data.
  if (n < 0 || n > kImageSize - 1 || !master_.ReplyMatches(2 * n)) {
    master_.Alarm = true;
    return;
  }
  // High byte first: register 3 comes from READ_BUFF[7] and [8], and 1, 44 there give 300.
  for (int32_t k = 1; k <= n; ++k) REG4[k] = master_.READ_BUFF[2 * k + 1] * 256 + master_.READ_BUFF[2 * k + 2];
}
