// The tag engine's operations that the start sequence and the timer call.
#pragma once
#include <cstdint>
#include <memory>

#include "platform/string_list.h"

// Builds the alarm list and fills empty display names.
void Prepare_Tx_control_Diapazon();
// Scans the alarm list and rebuilds the alarm feed text.
void Update_Alarms();
// Appends one row to today's interval archive.
void Archiv_Izmer_by_timer();
// Acknowledges every alarm.
void Kvitir_All_Alarms(int32_t a, int32_t b);

// The alarm feed text, rebuilt aside by every alarm scan and swapped in whole; null until
// the first scan.
std::shared_ptr<const platform::StringList> Get_Json_Alarms_Stringlist();
