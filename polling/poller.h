// The poller of a polling line: the pass over one device (which groups are due, the retry delay
// of a device without link, the clock of a protection unit), the group reads into the register
// images, and the hand-over of each group to the tag table under scrit_sect_modbus.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/date_time.h"
#include "polling/modbus_master.h"
#include "polling/polling_line.h"
#include "polling/register_link.h"

class TProtectionUnits;

struct TAlarms {
  bool Alarm = false;
  platform::TDateTime Last_opros_Time = 0;
};

class TPoller {
 public:
  TPoller(TPollingLine& line, TLinePacer& pacer, TModbusMaster& master, TProtectionUnits& units)
      : line(line), pacer_(pacer), master_(master), units_(units) {}

  // Sizes the per-device tables for k devices (k + 3 entries).
  void SizeDeviceTables(int32_t k);
  // At thread start: every device's cycle counter from 0.
  void ResetCycles();
  // One pass over device position Tekush_Nomer.
  void Opros_device();
  // Group reads of the current group (Tekush_Nomer, Tekush_Nomer_REGISTRA_MB) into REG0, REG1
  // and REG4 (Poling4: function 4 for Tekush_TypeXXXX 3, else 3).
  void Poling0();
  void Poling1();
  void Poling4();
  void Unpack0();
  void Unpack1();
  void Unpack4();
  // Hands the group just read over to the tag table (takes scrit_sect_modbus).
  void Out_To_OPC();

  TPollingLine& line;  // the pass writes its bookkeeping (periods, clock time) into the device copies
  int32_t Tekush_Nomer = 0;
  int32_t Tekush_TypeXXXX = 0;
  int32_t Tekush_Nomer_REGISTRA_MB = 0;
  bool Tekush_Alarm = false;
  std::string Nomer_Error;  // of the group handed over
  std::array<int32_t, 546> REG_TO_OPC{};
  std::array<int32_t, kImageSize> REG4{};
  std::array<int32_t, kImageSize> REG0{};
  std::array<int32_t, kImageSize> REG1{};
  std::vector<TAlarms> Alarms = std::vector<TAlarms>(3);
  std::vector<uint16_t> Tek_Cicle_opros = std::vector<uint16_t>(3);

 private:
  void PollOnce(int kind);

  TLinePacer& pacer_;
  TModbusMaster& master_;
  TPreparedTexts prepared_;
  TProtectionUnits& units_;
};
