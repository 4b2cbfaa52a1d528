// The write path of a polling line: the pending write of the slot, when its device is on this
// line, becomes a coil write (function 5), a register write (function 16, by data type and word
// order) or the tag's prepared command frames; single-register writes (function 6) and short
// register runs serve the protection units. Every write names the device whose line settings
// its exchange takes.
#pragma once
#include <cstdint>
#include <string>

#include "polling/modbus_master.h"
#include "polling/polling_line.h"
#include "polling/write_slot.h"

class TWritePath {
 public:
  TWritePath(const TPollingLine& line, TLinePacer& pacer, TModbusMaster& master, TTakenWrite& taken)
      : line_(line), pacer_(pacer), master_(master), taken_(taken) {}

  // Executes the pending write when its device is one of this line's, then frees the slot.
  void CheckForWriete();
  // The coil and register writes and the command frames give false when the write failed.
  // Function 5: coil `coil` (from 1) of `dev` on (value != 0) or off.
  bool Modbus_OutPut_0xxx_arr(const TModBus_dev& dev, int32_t coil, int32_t value);
  // Function 16: register `reg` (from 1) of `dev`, encoded by data type 0..5; `value` is the
  // rounded value, `real_value` the value itself (type 5), word order 2 = high word first.
  bool Out_To_Mb_4xxx_Th_arr(const TModBus_dev& dev, int32_t reg, int64_t value, int32_t data_type,
                             double real_value, int32_t word_order);
  // Function 6: one register of unit `unit` over the line as set for `dev`; the slot is not touched.
  void Out_To_Mb_4xxx_Th_Fn6_arr(const TModBus_dev& dev, uint8_t unit, int32_t reg, int32_t value);
  // Function 16 of `count` (1..6) registers from `first`, and function 6, for unit `unit`.
  void Out_To_Mb_4xxx_fn16_Th(const TModBus_dev& dev, int32_t unit, int32_t first, int32_t count,
                              const int32_t* values);
  void Out_To_Mb_4xxx_fn6_Th(const TModBus_dev& dev, int32_t unit, int32_t reg, int32_t value);
  // The prepared command frames of a tag: up to 10 hex frames separated by ';'.
  bool SendStrTU(const TModBus_dev& dev, const std::string& STR_tu);

 private:
  // Sends the frame in SEND_BUFF and checks the reply; once more on a line that repeats silent
  // requests when it got no reply. False when the exchange failed.
  bool WriteExchange(TExchangeMode mode = {});
  // WriteExchange for a register write: the dump masked when `masked` (the frame carries the
  // password), the outcome noted, Alarm cleared afterwards.
  bool RegisterWriteExchange(bool masked);
  // Readies the line for `dev`; false (with writeFailure_) when it is not ready.
  bool LinkReady(const TModBus_dev& dev);
  void NoteWriteOutcome(bool ok);

  const TPollingLine& line_;
  TLinePacer& pacer_;
  TModbusMaster& master_;
  TTakenWrite& taken_;
  std::string writeFailure_;
};
