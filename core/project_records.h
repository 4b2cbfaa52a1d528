// Configuration records and settings filled from the project file (parts A, B and C).
// Tables are numbered from 1; each has its count beside it.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/date_time.h"
#include "platform/string_list.h"

using platform::StringList;

// ---------------------------------------------------------------- part A (stored only)
struct TModBusPr {
  int32_t TimeOut = 0;
  std::string Name, port;
  int32_t Skorost = 0;
  std::string EON;
  int32_t KolBit = 0;
  uint8_t OneOrTwo = 0;
  int32_t AdressOfUstr = 0;
  int32_t NachReg_1xxx = 0, DlinaZprosa_1xxx = 0;
  bool IsOpros_1xxx = false;
  int32_t NachReg_4xxx = 0, DlinaZprosa_4xxx = 0;
  bool IsOpros_4xxx = false;
  int32_t NachReg_0xxx = 0, DlinaZprosa_0xxx = 0;
  bool IsOpros_0xxx = false;
};
struct Tce6850Pr {
  // Skorost, Adress and TimeOut are texts here, while the matching fields of TModBusPr are
  // integers, so convert them before any arithmetic.
  std::string Name, port, Skorost, Adress, TimeOut;
};
struct OPCservertype {
  std::string ComputerName, ServerName;
  int64_t AsyncConnection = 0;
  bool Connect = false, AddedGroup = false;
  int32_t Interval = 0;
  std::string OBJ_OPC_Name;
  bool OK = false;
};
struct TAlarm_Type {
  std::string Name, Message_alarm, Uslove_if_Logic;
  int32_t Logical_Numeric = 0, Priority = 0;
  std::string Wave;
  int32_t Color_background = 0, Color_font = 0, Font_Style = 0, Use_This_Style_font = 0;
  // Part B fills this and Message_Snyatie in a pass of its own over 1..Kol_Alarms_All, so the
  // table must already be sized when part B starts.
  bool Arch_To_Gh = false;
  std::string Message_Snyatie;
};

extern int32_t KolModBus;
extern TModBusPr ModBus_Prop[10];  // 1..9
extern int32_t KolCE6850_Prop;
extern Tce6850Pr CE6850_Prop[31];  // 1..30
extern int32_t kolTXTperemE, KolELPerem, KolSl10, INTERValOFEXCELM;
extern std::string PathdataTofile;
extern int32_t KolOPC_Objects;
extern OPCservertype OPC_OBJ_Prop[31];  // 1..30
extern int32_t Kol_Alarms_All;
extern std::vector<TAlarm_Type> Alarms_All;  // 1..Kol_Alarms_All

// ---------------------------------------------------------------- part B
struct TMBConnections {
  // Name_Perem_Invers is read for the 1xxx table only, in a later pass than Name_Perem.
  std::string Name_Perem, Name_Perem_Invers;
  // The three tables share this record but fill different fields. Type4xxx comes only with 4xxx
  // entries and Type_Inf_TS only with 1xxx entries; ADDR_TU_IEC104 is read for both of these, and
  // for 0xxx entries the loader leaves all three at 0.
  int32_t Nomer_Reg = 0, Nomer_Perem_prjamoj = 0, ADDR_TU_IEC104 = 0, Type4xxx = 0, Type_Inf_TS = 0;
  bool if_find = false, Not_USE_104 = false;
};
struct TNames_Goto {
  std::string Name_Param, Name_Sheme;
};
struct TUsers {
  std::string Login, Password, Full_Name, Profession;
  int32_t User_right = 0;
};
struct TRazr_IP {
  std::string IP_, comment;
};
struct T_arrays {
  std::string Name, comment;
  int32_t Count = 0;
  double Val[3] = {0, 0, 0};
  int32_t Quality[3] = {0, 0, 0};
};
struct T_reports {
  std::string Name, comment;
  // Cells arrive column by column, and those outside 2 by 2 are read but dropped to keep the
  // reader in step. A report of 3 columns and 2 rows takes six lines and keeps four.
  std::string Val[3][3];  // [column][row], 1..2 used
  int32_t Col_Count = 0, Row_conut = 0;
  std::string FileXLT;
};

extern std::string ComPortMBSlave_Port, ComPortMBSlave_BaudRate, ComPortMBSlave_StopBits,
    ComPortMBSlave_Parity_Bits;
extern int32_t ModbusSlave_Adress;
extern bool Show_prop_MB_slave_in_runtime, Use_ModbusSlave;
// The 1xxx and 4xxx counts also drive later passes in parts B and C, one line or group per entry.
// Changing a count between passes would shift every value read after it.
extern int32_t Kol_MBSlave0xxx_connectoins, Kol_MBSlave1xxx_connectoins, Kol_MBSlave4xxx_connectoins;
extern std::vector<TMBConnections> MBSlave0xxx_connectoins, MBSlave1xxx_connectoins, MBSlave4xxx_connectoins;
extern bool Use_Modbus_TCP_Slave;
extern int32_t Modbus_TCP_Slave_Port;
extern int32_t Kol_Names_Goto;
extern std::vector<TNames_Goto> Names_Goto;
// A value below 500 is replaced by 1000, not raised to 500: 499 becomes 1000, while 500 stays.
extern int32_t InTERval_m;
extern std::string Password_Gpr;  // secret: never logged
extern bool Use_IEC_104_Slave;
extern int32_t IEC_104_Slave_Port;
extern int32_t Kol_Users_old;
extern TUsers Users_arr_old[71];  // 1..70; passwords are secrets
// Four integer lines follow this flag in the file and are dropped. They must still be consumed, or
// the settings after them would take the wrong lines.
extern bool Show_alarms_zapusk;
extern bool Zapret_Upravl_if_Not_Reg, Use_Demilit_zone;
extern int32_t Master_slave_demil_zone, TCP_Port_demil_zone;
extern std::string IP_Adr_demil_zone;
extern bool Can_Arch_To_DB_SQL;
extern bool UseWebServer;
extern int32_t Port_WebServ;
extern int32_t Arch_TI_Ed_period;
// Atomic, so one thread may load it while another stores it; Arch_TI_Ed_period beside it is a
// plain integer without that guarantee, and the two are not updated as a pair.
extern std::atomic<int32_t> Arch_TI_Zn_period;
// Values below 2 are replaced on loading, by 8 for W and 12 for K, so a missing line, which reads
// as 0, also gives these defaults.
extern int32_t IEC_104_Slave_W, IEC_104_Slave_K;
extern std::string time_Archiv_file_format, time_Archiv_file_format_new;
extern bool Is_Tray_Icon, Razresh_from_IP_Is;
// Counts the entries kept, not those in the file. With 250 in the file all 500 lines are read, 200
// entries are stored and the rest go to a scratch record.
extern int32_t Kol_Razresh_from_IP;
extern TRazr_IP Razresh_from_IP_arr[201];  // 1..200
extern bool TS_without_time;
extern int32_t Kol_arrays_v;
extern T_arrays t_arrays_v[3];  // 1..2
extern int32_t Kol_reports_v;
extern T_reports t_reports_v[3];  // 1..2

// ---------------------------------------------------------------- part C
struct Tchange_gr_prim {
  std::string ID, prop, attr_css, reshetka, eval_d;
  int32_t dec_hex = 0;
};

struct TList_schemes {
  std::string Name_sh, comment, Name_svg;
  // Read in a second pass over the schemes, after the names of all of them and the two web server
  // settings, so it is still empty while the first pass runs.
  StringList SVG;  // as loaded
  int32_t Type_of = 0, x = 0, y = 0;
  bool DonNtShowLink = false;
  std::vector<Tchange_gr_prim> change_gr_prim;  // 1..Kol_change_gr_prim
  int32_t Kol_change_gr_prim = 0;
  // An empty line or "0" in the file becomes "#FFFFFF"; other text is kept without a check of its
  // form.
  std::string BackGroundColor;
};

struct TList_users_schemes {
  // The file holds two comment lines per entry, and the second overwrites the first.
  std::string Name_sh, comment;
  int32_t Type_of = 0, x = 0, y = 0;
  bool DonNtShowLink = false;
};

struct TUsers_prof {
  std::string Name;
  std::string passw;  // secret: never logged or shown
  std::string comment;
  // An entry "plan" is stored as "plan.html"; one that already contains ".html" is left as it is.
  StringList Sheme_permission;  // denied scheme documents; the loader adds ".html" where an entry lacks it
  bool Use_TU = false;
  // Read after the alarm limits, in a later block than the other fields, so Users_prof_complete
  // does not cover it. If the file ends before it, it stays false.
  bool Can_Kvitirov = false;
};

struct TMyLua;  // the Lua interpreter class (scripting)

struct TLUA_scripts {
  std::string Name_s, comment;
  StringList str_sc;
  int32_t Enable_s = 0;
  // An atomic member has no copy constructor, which is why this struct needs one written by hand.
  std::atomic<bool> Good_script{false};
  int32_t Sposob_zapusk = 0;
  std::string Name_json;
  std::string Lua_Library;
  std::shared_ptr<TMyLua> Lua_t;
  // Declaring the copy constructor suppresses the implicit default one, which is needed to create
  // empty table entries.
  TLUA_scripts() = default;
  // Add every new field here too, or copies made when the vector grows will silently lose it.
  // Copies share one interpreter through Lua_t. No move constructor is generated, so moves copy,
  // and assigning a whole record does not compile because of the atomic.
  TLUA_scripts(const TLUA_scripts& o)
      : Name_s(o.Name_s), comment(o.comment), str_sc(o.str_sc), Enable_s(o.Enable_s),
        Good_script(o.Good_script.load()), Sposob_zapusk(o.Sposob_zapusk), Name_json(o.Name_json),
        Lua_Library(o.Lua_Library), Lua_t(o.Lua_t) {}
};

struct TUser_scripts {
  std::string Name_s, comment;
  StringList str_sc;
  int32_t Enable_s = 0;
  bool Good_script = false;
  int32_t Sposob_zapusk = 0;
  std::string Name_json;
};

struct TDatabaseRuntime;  // connection, queries, queue, locks and thread (scripting)

struct TDatabase_connections {
  std::string Name_c, comment, DB_driver;
  int32_t Type_of = 0, Type_str = 0;
  StringList Parameters;  // secret values: never logged
  // Copies of the record share one runtime object. The type is only declared here, so code that
  // creates the object needs its full definition.
  std::shared_ptr<TDatabaseRuntime> runtime;
};

struct TUA_tag_th;  // an OPC UA client tag binding (opcua)

struct TOPCUA_clienst_drivers {
  std::string Name, ConnectionString1;
  std::string user1, pwd1;  // secrets
  bool IS_PWD = false;
  int32_t Interval = 0;
  int32_t Kol_tags = 0;
  // Read in the last pass of part C, apart from the other connection fields; a file that ends
  // earlier leaves 0.
  int32_t Type_of_server_insat_or_not = 0;
  std::vector<std::shared_ptr<TUA_tag_th>> UA_tags_th;  // 1..Kol_tags
};

extern bool Active2;
extern std::string COM_Port2;
extern int32_t Skorost2_;
extern std::string Parity_Bits2;
extern bool Use_MB_TCP2, RTU_over_TCP, RTU_over_TCP2;
extern int32_t MB_TCP_Port2;
extern bool MBslave_client, MBslave_client2;
extern std::string MBslave_client_IP_v, MBslave_client_IP2_v;
extern int32_t MBslave_client_port, MBslave_client_port2;
extern bool iec104_client_v;
extern std::string iec104_client_IP;
extern int32_t iec104_client_port;

// Five separate passes of part C run over this count, from the names to the background colours, so
// it must stay fixed until loading ends.
extern int32_t Kol_List_schemes;
extern std::vector<TList_schemes> List_schemes;  // 1..Kol_List_schemes
extern bool UseWebServer_svg;
extern int32_t Port_WebServ_svg;
extern int32_t kol_List_users_schemes;
extern std::vector<TList_users_schemes> List_users_schemes;
extern int32_t kol_User_scripts;
extern std::vector<TUser_scripts> User_scripts;
extern int32_t kol_Database_connections;
extern std::vector<TDatabase_connections> Database_connections;
extern int32_t kol_Users_prof;
extern std::vector<TUsers_prof> Users_prof;
// False when the users block was not read to its end: then no request authenticates.
extern bool Users_prof_complete;

extern std::atomic<bool> OPC_UA_use;
extern bool OPC_UA_writable, OPC_UA_by_pwd;
extern int32_t OPC_UA_Port;
extern std::string OPC_UA_username, OPC_UA_password;  // secrets
extern bool OPC_UA_Control_podkl;
extern int32_t OPC_UA_Timeout_of_control;
extern int32_t kol_LUA_scripts;
extern std::vector<TLUA_scripts> LUA_scripts;
// The loader sizes the table before it stores this count, but fills the entries afterwards. A
// count above zero therefore does not show that the entries are ready.
extern std::atomic<int32_t> Kol_UA_Clients;
extern std::vector<TOPCUA_clienst_drivers> OPCUA_clienst_drivers;
// Values below 2 become 30, 15, 10 and 20 for T0 to T3. A T1 of 1 turns into 15, while 2 is kept.
extern int32_t IEC_104_Slave_T0, IEC_104_Slave_T1, IEC_104_Slave_T2, IEC_104_Slave_T3;
extern bool IEC_104_Slave_log_min, IEC_104_Slave_log_max, TI_without_time;
extern std::string Password_for_upload_conf;  // secret

// Resets every record and setting above to its start value (for tests and the loader).
void ResetProjectRecords();
