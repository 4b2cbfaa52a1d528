// cnf.ini and load.ini, read at start.
#pragma once
#include <atomic>
#include <cstdint>

// cnf.ini switch: the polling threads write their exchange logs Thread<N>.txt.
extern std::atomic<bool> Save_Obmen_v_File;
// The outgoing links' exchange-log switch; set false at start, nothing sets it true.
extern std::atomic<bool> Save_Obmen_v_File_m;

// load.ini, section "OPC": stored, not acted on.
extern bool ReadOPCOnChange, ReadOPCOnCallback, ReadOPCSynch, Rashiren_Log_OPC;
extern int32_t OPCUpdateRate;

void Open_cnf_ini_File();
void Load_INI();
