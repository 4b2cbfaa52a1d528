// The Modbus write slot seen from the polling side: a consistent copy of the pending write,
// and freeing exactly the write that was taken.
#pragma once
#include <cstdint>
#include <string>

struct TPendingWrite {
  uint64_t seq = 0;
  int32_t dev = 0;
  int32_t tag = 0;
  int32_t type = 0;
  int32_t reg = 0;
  int32_t type4 = 0;
  double value = 0;
  int32_t wordOrder = 0;
  std::string on;
  std::string off;
};

// The write a polling line has taken from the slot and is sending (so that its own transparent
// channel, which drops writes for the line while it holds the line, leaves it alone).
struct TTakenWrite {
  bool taken = false;
  uint64_t seq = 0;
};

// Copies the slot under its lock; false when the slot is free.
bool TakeWriteSlot(TPendingWrite& w);
// Frees the slot when it still holds write `seq` (and empties its frame texts); true when it
// did. A write placed after `seq` was taken is never touched.
bool FreeWriteSlot(uint64_t seq);
// Frees write `w` unsent and logs why (no-op when the slot holds another write by now).
void DropWriteSlot(const TPendingWrite& w, const std::string& why);

// A value on the wire for a register data type (0 "UINT16" .. 5 "FLOAT32"): the label of the
// code, and whether a rounded value (or, for code 5, the value itself) fits the type.
const char* DataTypeLabel(int32_t type4);
bool ValueFitsType(int32_t type4, double value);
// The value rounded to the nearest integer, halves to the even neighbour.
double RoundHalfEven(double v);
// A short description of a write for log lines: tag name, device, register.
std::string DescribeWrite(int32_t tag, int32_t dev, int32_t reg);

// Failed and dropped writes reach the service log at most once a period (a minute) for each
// device and reason; a line stands for `count` writes and says how many more of its device and
// reason went unlogged since the line before (" (и ещё N)").
void LogWriteFailed(int32_t tag, int32_t dev, int32_t reg, const std::string& why);
void LogWriteDropped(int32_t tag, int32_t dev, int32_t reg, const std::string& why, long count = 1);
