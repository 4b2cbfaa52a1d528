// Shared by the loader's parts; not for other users.
#pragma once
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "core/arrays_vars.h"
#include "core/project_loader_reader.h"
#include "core/project_records.h"

namespace gpr {

enum class Part { A, B, C };

// Reads a count line: negative or above the absurd limit is an error of the part.
int32_t Count(Reader& r);
// A count for a fixed table: surplus entries are still read (and dropped) by the caller;
// the stored count is capped at the capacity.
inline int32_t Capped(int32_t n, int32_t capacity) { return n > capacity ? capacity : n; }

// Makes a table for entries 1..n plus `spare` entries (entry 0 unused).
template <typename T>
void SizeTable(std::vector<T>& v, int32_t n, int32_t spare) {
  std::vector<T> fresh(static_cast<size_t>(n) + static_cast<size_t>(spare) + 1);
  v.swap(fresh);
}

// Every global that the project file fills, named once. A load puts its values into these
// globals, or (a check of a file) into scratch copies of them that nothing else reads.
#define GPR_LOADED_GLOBALS(X)                                                                                        \
  X(KolModBus) X(ModBus_Prop) X(KolCE6850_Prop) X(CE6850_Prop) X(kolTXT) X(Tx) X(kolTXTperemE) X(KolELPerem)          \
  X(KolSl10) X(INTERValOFEXCELM) X(PathdataTofile) X(KolOPC_Objects) X(OPC_OBJ_Prop) X(Kol_Alarms_All) X(Alarms_All)  \
  X(ComPortMBSlave_Port) X(ComPortMBSlave_BaudRate) X(ComPortMBSlave_StopBits) X(ComPortMBSlave_Parity_Bits)          \
  X(ModbusSlave_Adress) X(Show_prop_MB_slave_in_runtime) X(Use_ModbusSlave) X(Kol_MBSlave0xxx_connectoins)            \
  X(MBSlave0xxx_connectoins) X(Kol_MBSlave1xxx_connectoins) X(MBSlave1xxx_connectoins)                                \
  X(Kol_MBSlave4xxx_connectoins) X(MBSlave4xxx_connectoins) X(Use_Modbus_TCP_Slave) X(Modbus_TCP_Slave_Port)          \
  X(Kol_Names_Goto) X(Names_Goto) X(InTERval_m) X(Password_Gpr) X(Use_IEC_104_Slave) X(IEC_104_Slave_Port)            \
  X(Kol_Users_old) X(Users_arr_old) X(Show_alarms_zapusk) X(Zapret_Upravl_if_Not_Reg) X(Use_Demilit_zone)             \
  X(Master_slave_demil_zone) X(TCP_Port_demil_zone) X(IP_Adr_demil_zone) X(Can_Arch_To_DB_SQL) X(UseWebServer)        \
  X(Port_WebServ) X(Arch_TI_Ed_period) X(Arch_TI_Zn_period) X(IEC_104_Slave_W) X(IEC_104_Slave_K)                     \
  X(time_Archiv_file_format) X(time_Archiv_file_format_new) X(Is_Tray_Icon) X(Razresh_from_IP_Is)                     \
  X(Kol_Razresh_from_IP) X(Razresh_from_IP_arr) X(TS_without_time) X(Kol_arrays_v) X(t_arrays_v) X(Kol_reports_v)     \
  X(t_reports_v) X(Active2) X(COM_Port2) X(Skorost2_) X(Parity_Bits2) X(Use_MB_TCP2) X(RTU_over_TCP) X(RTU_over_TCP2) \
  X(MB_TCP_Port2) X(MBslave_client) X(MBslave_client2) X(MBslave_client_IP_v) X(MBslave_client_IP2_v)                 \
  X(MBslave_client_port) X(MBslave_client_port2) X(iec104_client_v) X(iec104_client_IP) X(iec104_client_port)         \
  X(Kol_List_schemes) X(List_schemes) X(UseWebServer_svg) X(Port_WebServ_svg) X(kol_List_users_schemes)               \
  X(List_users_schemes) X(kol_User_scripts) X(User_scripts) X(kol_Database_connections) X(Database_connections)       \
  X(kol_Users_prof) X(Users_prof) X(Users_prof_complete) X(OPC_UA_use) X(OPC_UA_writable) X(OPC_UA_by_pwd)            \
  X(OPC_UA_Port) X(OPC_UA_username) X(OPC_UA_password) X(OPC_UA_Control_podkl) X(OPC_UA_Timeout_of_control)           \
  X(kol_LUA_scripts) X(LUA_scripts) X(Kol_UA_Clients) X(OPCUA_clienst_drivers) X(IEC_104_Slave_T0)                    \
  X(IEC_104_Slave_T1) X(IEC_104_Slave_T2) X(IEC_104_Slave_T3) X(IEC_104_Slave_log_min) X(IEC_104_Slave_log_max)       \
  X(TI_without_time) X(Password_for_upload_conf)

// Where one load puts what it reads: a reference named as each global it stands for.
struct TGprTables {
#define GPR_REFERENCE(name) std::remove_reference_t<decltype(::name)>& name;
  GPR_LOADED_GLOBALS(GPR_REFERENCE)
#undef GPR_REFERENCE
};

// Storage of the same shape, each member at its start value, for a load that must not touch
// the globals. Large (the whole tag table): keep it on the heap.
struct TGprScratch {
#define GPR_MEMBER(name) std::remove_reference_t<decltype(::name)> name{};
  GPR_LOADED_GLOBALS(GPR_MEMBER)
#undef GPR_MEMBER
};

TGprTables LiveTables();
TGprTables ScratchTables(TGprScratch& s);

// The reading of the three parts. Inside these members the names of the globals stand for
// the tables of this load (the base's references hide the globals).
struct TGprLoad : TGprTables {
  void ReadPartA(Reader& r);
  // Gives the marker line that ends part B.
  std::string ReadPartB(Reader& r);
  void ReadPartC(Reader& r);
  void ReadSchemes(Reader& r);
};

}  // namespace gpr
