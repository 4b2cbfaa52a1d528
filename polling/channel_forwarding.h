// The polling line's side of a transparent channel: before each request of the line, the bytes
// the channel's client sent wait their turn; they go out as they are over the line's link and
// the answer goes back to the client, for as long as the client keeps talking.
#pragma once
#include <atomic>
#include <cstdint>

#include "polling/modbus_master.h"
#include "polling/polling_line.h"
#include "polling/write_slot.h"

class TChannelService {
 public:
  TChannelService(const TPollingLine& line, TLinePacer& pacer, TModbusMaster& master, const TTakenWrite& taken)
      : line_(line), pacer_(pacer), master_(master), taken_(taken) {}

  // The channel joined to the line (an entry of List_Of_Sootv, 0 = none) and how long it keeps
  // the line after its client's last bytes (ms); set by the channel start while the line runs.
  std::atomic<int32_t> Nomer_List_Of_Sootv_prozr{0};
  std::atomic<int32_t> Timeout_Prozr{0};

  // Serves the joined channel when its client has bytes waiting (before a request of the line).
  void ServeTransparentChannel();

 private:
  const TPollingLine& line_;
  TLinePacer& pacer_;
  TModbusMaster& master_;
  const TTakenWrite& taken_;
};
