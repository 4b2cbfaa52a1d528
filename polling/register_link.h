// The register-to-tag link: binds tags to register tags at start and turns each group read
// into tag texts through the core's source update.
#pragma once
#include <cstdint>
#include <string>

#include "polling/device_table.h"

// Converts group g of device d (of ModBus_dev) as a poller has just read it: its registers
// regs[1..kImageSize), whether the link failed, the error reply's text (under
// scrit_sect_modbus, held by the caller).
void Out_To_OPC_m(int32_t d, int32_t g, bool a, const std::string& nomerError, const int32_t* regs);
void Reg_TO_Tags2(int32_t d, int32_t g, bool a);
// Converts one register tag of a group of kind 0, 1, 3, 4 or 5 from its register (raw) and
// the next one (raw2, for 32-bit types): sets tag.Value (and a Mnogitel of 0 to 1) and gives
// the value the tag shows (scaled for register kinds).
double ConvertRegisterTag(TTAG_REG& tag, int32_t groupType, int32_t raw, int32_t raw2);
