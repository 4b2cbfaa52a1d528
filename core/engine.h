// The tag engine's operations that the start sequence and the timer call.
#pragma once
#include <cstdint>

// Builds the alarm list and fills empty display names.
void Prepare_Tx_control_Diapazon();
// Scans the alarm list and rebuilds the alarm feed text.
void Update_Alarms();
// Appends one row to today's interval archive.
void Archiv_Izmer_by_timer();
// Acknowledges every alarm.
void Kvitir_All_Alarms(int32_t a, int32_t b);
