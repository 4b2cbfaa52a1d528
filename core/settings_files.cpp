/*
 * Copies settings from two INI files into globals: cnf.ini from the folder part of OpenF_GPR,
 * load.ini from that of Application_exename. Each path global must therefore be set before its
 * loader runs.
 */
#include "core/settings_files.h"

#include "core/arrays_vars.h"
#include "platform/file_io.h"
#include "platform/ini_file.h"

std::atomic<bool> Save_Obmen_v_File{false};
std::atomic<bool> Save_Obmen_v_File_m{false};
bool ReadOPCOnChange = false, ReadOPCOnCallback = false, ReadOPCSynch = false, Rashiren_Log_OPC = false;
int32_t OPCUpdateRate = 0;

void Open_cnf_ini_File() {
  platform::IniFile ini;
  ini.LoadFromFile(platform::ExtractFilePath(OpenF_GPR) + "cnf.ini");
  Save_Obmen_v_File = ini.ReadBool("Save_Obmen_v_File", "Save_Obmen_v_File", false);
}

void Load_INI() {
  platform::IniFile ini;
  ini.LoadFromFile(platform::ExtractFilePath(Application_exename) + "load.ini");
  ReadOPCOnChange = ini.ReadBool("OPC", "AdviceCallback", false);
  // Unlike the other switches, this defaults to true, so a missing key turns it on although the
  // global starts false.
  ReadOPCOnCallback = ini.ReadBool("OPC", "DataCallback", true);
  ReadOPCSynch = ini.ReadBool("OPC", "ReadSynchronously", false);
  OPCUpdateRate = ini.ReadInteger("OPC", "OPCUpdateRate", 500);
  Rashiren_Log_OPC = ini.ReadBool("OPC", "RashirenLog", false);
}
