// The register-to-tag link: binds tags to register tags at start and turns each group read
// into tag texts through the core's source update.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "polling/device_table.h"

// A group's values turned into texts by its polling thread before the hand-over, so that the
// number formatting runs outside scrit_sect_modbus. The hand-over takes a prepared text only
// for the very value it converts itself (bit for bit) and formats any other value as before.
class TPreparedTexts {
 public:
  // Formats the values of `grp` (the polling thread's own copy of group g of its device at
  // position k) read into regs[1..kImageSize) that moved since this group's last preparation.
  void Prepare(int32_t k, int32_t g, const TREG_MB& grp, const int32_t* regs);
  // The text and number prepared for register tag `tag` of the group last prepared when its
  // value was `v`, moved out; false when none was.
  bool Take(int32_t tag, double v, std::string& text, TValueNumber& number);

 private:
  struct Entry {
    bool ready = false;
    double value = 0;
    std::string text;
    TValueNumber number;
  };
  std::vector<Entry> entries_;
  // The last value prepared for each tag of each group (by device position and group).
  std::map<std::pair<int32_t, int32_t>, std::vector<double>> last_;
};

// Converts group g of device d (of ModBus_dev) as a poller has just read it: its registers
// regs[1..kImageSize), whether the link failed, the error reply's text, and the texts its
// poller prepared for these registers, if any (under scrit_sect_modbus, held by the caller).
void Out_To_OPC_m(int32_t d, int32_t g, bool a, const std::string& nomerError, const int32_t* regs,
                  TPreparedTexts* prepared = nullptr);
void Reg_TO_Tags2(int32_t d, int32_t g, bool a);
// Converts one register tag of a group of kind 0, 1, 3, 4 or 5 from its register (raw) and
// the next one (raw2, for 32-bit types): sets tag.Value (and a Mnogitel of 0 to 1) and gives
// the value the tag shows (scaled for register kinds).
double ConvertRegisterTag(TTAG_REG& tag, int32_t groupType, int32_t raw, int32_t raw2);
