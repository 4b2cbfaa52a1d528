// Where a line's link is made: the one place that reads the transport kind of a line
// (RTU_TCP_Thread / RTU_TCP: 0 serial RTU, 1 Modbus TCP, 2 RTU frames over TCP).
#pragma once
#include <cstdint>
#include <memory>

#include "polling/line_link.h"
#include "polling/polling_line.h"

// The link for `line`'s kind: serial for 0, Modbus TCP for 1, RTU frames over TCP otherwise.
std::unique_ptr<TLineLink> MakeLineLink(const TPollingLine& line, TLinePacer& pacer);
// A line of this kind carries whole requests each in its own framing (Modbus TCP), so a
// transparent channel keeps only the newest request of its client.
bool LineTakesWholeRequests(int32_t kind);
// The line of a device of this kind is its serial port (else its host and TCP port).
bool DeviceOnSerialLine(int32_t kind);
