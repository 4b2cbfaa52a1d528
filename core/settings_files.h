// cnf.ini and load.ini, read at start.
#pragma once
#include <atomic>
#include <cstdint>

#include "polling/device_table.h"  // Save_Obmen_v_File, set from cnf.ini

// load.ini, section "OPC": stored, not acted on.
extern bool ReadOPCOnChange, ReadOPCOnCallback, ReadOPCSynch, Rashiren_Log_OPC;
extern int32_t OPCUpdateRate;

void Open_cnf_ini_File();
void Load_INI();
