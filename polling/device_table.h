// Globals declared with the device table (the device-table module).
#pragma once
#include <atomic>
#include <cstdint>

// cnf.ini switch: the polling threads write their exchange logs Thread<N>.txt.
extern std::atomic<bool> Save_Obmen_v_File;
// The outgoing links' exchange-log switch; set false at start, nothing sets it true.
extern std::atomic<bool> Save_Obmen_v_File_m;
// TCP devices use a TCP client.
extern std::atomic<bool> Use_Indy;
// Number of configured Modbus devices.
extern int32_t Kol_ModBus_dev;

namespace Arrays_and_varibles {
// Number of outgoing TCP client link threads.
extern std::atomic<int32_t> Kol_Threads;
}  // namespace Arrays_and_varibles
