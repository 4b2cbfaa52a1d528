// The tag engine: source update, write request, change pipeline, journal.
#pragma once
#include <cstdint>
#include <string>

// Source update: acts only when the tag at `nomer` bears `name`; stores the value text and
// runs the change pipeline when it differs from the last text that passed it.
void Set_New_Value_to_perem(const std::string& name, int32_t nomer, const std::string& value);
// Write request: takes the first tag of that name and dispatches on its source kind.
void SetNewValueToPerem(const std::string& name, const std::string& value);
// Change pipeline for tag i.
void Izmen_perem_m(const std::string& name, int32_t i, const std::string& new_value, const std::string& old_value,
                   const std::string& script);
// Appends one line to today's event journal; file errors raise.
void Add_Record_To_Reg(const std::string& name, int32_t nomer, const std::string& value, const std::string& text,
                       bool flag);
