// Writes project files (main.gprutf8) for tests and benchmarks.
//
//   testproj::ProjectSpec p;
//   p.AddTag("Level", "12.5").Rus_name = "Уровень";
//   p.AddModbusTag("Pump", "PLC1", "P1_RUN").diskr_perem = true;
//   p.AddScheme("main", {"<svg ...>", "</svg>"});
//   p.AddUser("operator", "secret").Use_TU = true;
//   testproj::LoadProject(p, dir.path());   // writes dir/main.gprutf8 and loads it
//
// Lists are 0-based here; the file numbers entries from 1. The file is written through the
// loader's own layout (core/project_layout.h), so the fields carry the names it uses.
// ProjectFromGlobals() gives the spec of what is loaded now, so a load can be written back and
// compared.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/arrays_vars.h"
#include "core/project_layout.h"
#include "core/project_records.h"

namespace testproj {

// The values one tag block and its per-tag lines in parts B and C carry.
struct TagSpec {
  // part A
  int32_t x1 = 0, x2 = 0, y1 = 0, y2 = 0, maxLength = 0, Index = 0, min = 0, max = 0;
  int32_t Napravl_retrans_IEC_or_ModBus = 0;
  int32_t Rezerv2 = 0, Rezerv3 = 0, Rezerv4 = 0, Rezerv5 = 0, Rezerv6 = 0;
  double Rezervfloat1 = 0, Rezervfloat2 = 0, Rezervfloat3 = 0;
  std::string Text;
  bool here = false;
  fon font;
  std::string AppName, TopicName, ItemName;  // ItemName is also the formula
  int32_t StrINFILE = 0;
  int32_t slot = 1;  // written as given (the loader keeps the low 8 bits)
  std::string Path, perem, StrRezerv1, StrRezerv2, StrRezerv3, Script;
  // part B
  std::string Rus_name, Obj_Rus_Name, Obj_Eng_Name, Reg_Name;
  bool diskr_perem = false, Arch_Ghurnal = false, Arch_Izmen = false, Arch_Interval = false;
  int32_t Ar_Zn_period = 0, Ar_Ed_Perid = 0;
  // part C
  int32_t MB_NomerReg = -1, MB_TypeReg = -1, IEC_Type_Invers = 0, MB_Type4xxxx = 1, IEC_Type_TS = 0;
  int32_t Upravlenie = 0;
  bool analog_perem = false;
  double HiHiLevel = 0, HiLevel = 0, LoLoLevel = 0, LoLevel = 0;
  int32_t importance = 0;
};

// Entries of blocks the loader reads and drops; written so tests can check alignment.
struct OldEntry {
  std::string text;  // when empty, the other two are not written
  int32_t number = 0;
  std::string text2;
};
struct Sl10Entry {
  std::string text;
  int32_t number = 0;
  double real = 0;
};

struct ReportSpec {
  std::string Name, comment, FileXLT;
  int32_t Col_Count = 0, Row_conut = 0;
  std::vector<std::vector<std::string>> cells;  // [column][row], 0-based; missing cells are ""
};

struct SchemeSpec {
  std::string Name_sh, comment, Name_svg;
  StringList SVG;
  int32_t Type_of = 0, x = 0, y = 0;
  bool DonNtShowLink = false;
  std::vector<Tchange_gr_prim> change_gr_prim;
  std::string BackGroundColor = "#FFFFFF";
};

struct LuaScriptSpec {
  std::string Name_s, comment;
  StringList str_sc;
  int32_t Enable_s = 0, Sposob_zapusk = 0;
  std::string Name_json;
};

struct ProjectSpec {
  // Values a file gives when the loader's fix-ups leave them as they are.
  ProjectSpec();

  // ---- single values, named as the loader's globals
#define TESTPROJ_SETTING(name) layout::ValueOf<decltype(::name)> name{};
  GPR_SETTINGS(TESTPROJ_SETTING)
#undef TESTPROJ_SETTING
  std::string PathdataTofile_first;  // the data folder's first line; the second one stays
  std::string marker = "VirUzere";   // part C is written only when it is exactly this

  // ---- part A
  std::vector<std::string> old_texts;
  std::vector<OldEntry> old_entries;
  std::array<std::string, 4> old_lines;
  std::vector<TModBusPr> ModBus_Prop;       // capacity 9
  std::vector<Tce6850Pr> CE6850_Prop;       // capacity 30
  std::vector<TagSpec> tags;                // at most 15000
  std::vector<Sl10Entry> Sl10;              // its count stands beside kolTXTperemE
  std::vector<OPCservertype> OPC_OBJ_Prop;  // capacity 30
  std::vector<TAlarm_Type> Alarms_All;      // with their part-B fields

  // ---- part B
  // Name_Perem, Nomer_Reg, Type4xxx (4xxx only) from part B; ADDR_TU_IEC104 (1xxx in B,
  // 4xxx in C), Type_Inf_TS and Name_Perem_Invers (1xxx), Not_USE_104 (1xxx and 4xxx, C).
  std::vector<TMBConnections> MBSlave0xxx, MBSlave1xxx, MBSlave4xxx;
  std::vector<TNames_Goto> Names_Goto;
  std::vector<TUsers> Users_old;  // capacity 70
  std::array<int32_t, 4> old_numbers_after_alarms{};
  std::array<int32_t, 3> old_numbers_after_dmz{};
  std::vector<TRazr_IP> Razresh_from_IP;  // capacity 200
  std::vector<T_arrays> arrays_v;         // capacity 2 (Name, comment, Count)
  std::vector<ReportSpec> reports_v;      // capacity 2, cells 2 by 2

  // ---- part C
  std::vector<SchemeSpec> schemes;
  std::vector<TList_users_schemes> users_schemes;
  std::vector<TUser_scripts> user_scripts;
  std::vector<TDatabase_connections> databases;
  std::vector<TUsers_prof> users;  // Sheme_permission written as given
  std::vector<LuaScriptSpec> lua_scripts;
  std::vector<TOPCUA_clienst_drivers> ua_clients;

  // ---- helpers (each returns the new entry for further settings)
  // An internal tag (source kind 1) with its name as display name.
  TagSpec& AddTag(const std::string& name, const std::string& text = "", int32_t slot = 1);
  // A tag bound to a Modbus device register (source kind 123).
  TagSpec& AddModbusTag(const std::string& name, const std::string& device, const std::string& reg);
  SchemeSpec& AddScheme(const std::string& name, StringList svg, const std::string& title = "");
  TUsers_prof& AddUser(const std::string& name, const std::string& password, bool control = false,
                       bool acknowledge = false);
  LuaScriptSpec& AddLuaScript(const std::string& name, StringList source, int32_t launch_mode);
  TDatabase_connections& AddDatabase(const std::string& name, const std::string& driver, StringList params);
  TOPCUA_clienst_drivers& AddUaClient(const std::string& name, const std::string& endpoint);

  // Where the layout finds a scheme's attribute and style bindings.
  static const std::vector<Tchange_gr_prim>& ChangesOf(const SchemeSpec& s) { return s.change_gr_prim; }
};

// The file text of a spec (UTF-8, LF line ends). Throws std::invalid_argument for a text
// that holds a line end.
std::string ProjectText(const ProjectSpec& p);
// Writes the spec to `path`.
void WriteProject(const ProjectSpec& p, const std::string& path);
// Writes dir/main.gprutf8, points OpenF_GPR at dir/main.gpr and runs the loader.
void LoadProject(const ProjectSpec& p, const std::string& dir);
// The spec of the records and tags as they are loaded now.
ProjectSpec ProjectFromGlobals();

}  // namespace testproj
