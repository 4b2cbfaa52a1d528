/*
 * Builds a project description in memory, turns it into file text, loads it, and rebuilds a
 * description from the loader's globals. The Add helpers append to a list and return a reference
 * to the new element, which the next append to the same list may invalidate. LoadProject runs the
 * forward path: text, file, path globals, loader. ProjectFromGlobals goes the other way and reads
 * process-wide state, so its result reflects whatever is loaded at that moment.
 */
#include "tests/support/project_writer.h"

#include "core/arrays_vars.h"
#include "core/project_layout.h"
#include "core/project_loader.h"
#include "platform/file_io.h"
#include "tests/support/layout_writer.h"

namespace testproj {

ProjectSpec::ProjectSpec() {
  InTERval_m = 1000;
  IEC_104_Slave_W = 8, IEC_104_Slave_K = 12;
  IEC_104_Slave_T0 = 30, IEC_104_Slave_T1 = 15, IEC_104_Slave_T2 = 10, IEC_104_Slave_T3 = 20;
}

TagSpec& ProjectSpec::AddTag(const std::string& name, const std::string& text, int32_t slot) {
  TagSpec& t = tags.emplace_back();
  t.perem = name;
  t.Rus_name = name;
  t.Text = text;
  t.slot = slot;
  return t;
}

TagSpec& ProjectSpec::AddModbusTag(const std::string& name, const std::string& device, const std::string& reg) {
  // 123 marks a Modbus source; the device goes into AppName and the register into TopicName, while
  // Text and ItemName stay empty.
  TagSpec& t = AddTag(name, "", 123);
  t.AppName = device;
  t.TopicName = reg;
  return t;
}

SchemeSpec& ProjectSpec::AddScheme(const std::string& name, StringList svg, const std::string& title) {
  SchemeSpec& s = schemes.emplace_back();
  s.Name_sh = name;
  s.comment = title;
  // A scheme named main gets main.svg. Changing Name_sh later through the returned reference
  // leaves Name_svg as it was.
  s.Name_svg = name + ".svg";
  s.SVG = std::move(svg);
  return s;
}

TUsers_prof& ProjectSpec::AddUser(const std::string& name, const std::string& password, bool control,
                                  bool acknowledge) {
  TUsers_prof& u = users.emplace_back();
  u.Name = name;
  u.passw = password;
  u.Use_TU = control;
  u.Can_Kvitirov = acknowledge;
  return u;
}

LuaScriptSpec& ProjectSpec::AddLuaScript(const std::string& name, StringList source, int32_t launch_mode) {
  LuaScriptSpec& s = lua_scripts.emplace_back();
  s.Name_s = name;
  s.str_sc = std::move(source);
  s.Enable_s = 1;
  s.Sposob_zapusk = launch_mode;
  return s;
}

TDatabase_connections& ProjectSpec::AddDatabase(const std::string& name, const std::string& driver,
                                                StringList params) {
  TDatabase_connections& d = databases.emplace_back();
  d.Name_c = name;
  d.DB_driver = driver;
  d.Parameters = std::move(params);
  return d;
}

TOPCUA_clienst_drivers& ProjectSpec::AddUaClient(const std::string& name, const std::string& endpoint) {
  TOPCUA_clienst_drivers& c = ua_clients.emplace_back();
  c.Name = name;
  c.ConnectionString1 = endpoint;
  c.Interval = 1000;
  return c;
}

std::string ProjectText(const ProjectSpec& p) {
  testlayout::Writer w;
  // The layout walks the spec and hands its values to the writer. The loader uses the same layout,
  // so the field order is kept in one place.
  gpr::ProjectLayout(w, p);
  return w.Take();
}

void WriteProject(const ProjectSpec& p, const std::string& path) {
  // The text is complete before the write begins, so a spec that ProjectText rejects with an
  // exception leaves an existing file untouched.
  platform::WriteFileAtomically(path, ProjectText(p));
}

void LoadProject(const ProjectSpec& p, const std::string& dir) {
  WriteProject(p, dir + "/main.gprutf8");
  // Open_Gpr_File takes no arguments, so these globals must be set before the call; they are not
  // restored afterwards. OpenF_GPR names main.gpr although the file written above is main.gprutf8.
  Application_path = dir;
  Application_exename = dir + "/varevazad";
  Library_so_path = dir;
  OpenF_GPR = dir + "/main.gpr";
  Open_Gpr_File();
}

ProjectSpec ProjectFromGlobals() {
  ProjectSpec p;
// GPR_SETTINGS applies this to each setting. The same list declares the members of ProjectSpec, so
// a setting added there is copied without an edit here.
#define TESTPROJ_COPY(name) p.name = ::name;
  GPR_SETTINGS(TESTPROJ_COPY)
#undef TESTPROJ_COPY
  p.PathdataTofile_first = PathdataTofile;
  // Entry 0 of the global array is skipped: with KolModBus at 2, entries 1 and 2 land at indexes 0
  // and 1. A count of 0 copies nothing.
  for (int32_t i = 1; i <= KolModBus; ++i) p.ModBus_Prop.push_back(ModBus_Prop[i]);
  for (int32_t i = 1; i <= KolCE6850_Prop; ++i) p.CE6850_Prop.push_back(CE6850_Prop[i]);
  for (int32_t i = 1; i <= kolTXT; ++i) {
    // Tx2 and TagSpec are separate types, so the copy goes field by field. A field added to both
    // but not here would be lost when a loaded project is written back.
    const Tx2& x = Tx[i];
    TagSpec& t = p.tags.emplace_back();
    t.x1 = x.x1, t.x2 = x.x2, t.y1 = x.y1, t.y2 = x.y2, t.maxLength = x.maxLength, t.Index = x.Index;
    t.min = x.min, t.max = x.max, t.Napravl_retrans_IEC_or_ModBus = x.Napravl_retrans_IEC_or_ModBus;
    t.Rezerv2 = x.Rezerv2, t.Rezerv3 = x.Rezerv3, t.Rezerv4 = x.Rezerv4, t.Rezerv5 = x.Rezerv5;
    t.Rezerv6 = x.Rezerv6;
    t.Rezervfloat1 = x.Rezervfloat1, t.Rezervfloat2 = x.Rezervfloat2, t.Rezervfloat3 = x.Rezervfloat3;
    t.Text = x.Text.get();
    t.here = x.here;
    t.font = x.font;
    t.AppName = x.AppName, t.TopicName = x.TopicName, t.ItemName = x.ItemName;
    // The loader keeps the low 8 bits of the slot, so a spec written with 300 comes back here as
    // 44.
    t.StrINFILE = x.StrINFILE, t.slot = x.slot;
    t.Path = x.Path, t.perem = x.perem, t.StrRezerv1 = x.StrRezerv1, t.StrRezerv2 = x.StrRezerv2;
    t.StrRezerv3 = x.StrRezerv3, t.Script = x.Script;
    t.Rus_name = x.Rus_name, t.Obj_Rus_Name = x.Obj_Rus_Name, t.Obj_Eng_Name = x.Obj_Eng_Name;
    t.Reg_Name = x.Reg_Name;
    t.diskr_perem = x.diskr_perem, t.Arch_Ghurnal = x.Arch_Ghurnal, t.Arch_Izmen = x.Arch_Izmen;
    t.Arch_Interval = x.Arch_Interval, t.Ar_Zn_period = x.Ar_Zn_period, t.Ar_Ed_Perid = x.Ar_Ed_Perid;
    t.MB_NomerReg = x.MB_NomerReg, t.MB_TypeReg = x.MB_TypeReg, t.IEC_Type_Invers = x.IEC_Type_Invers;
    t.MB_Type4xxxx = x.MB_Type4xxxx, t.IEC_Type_TS = x.IEC_Type_TS;
    t.Upravlenie = x.Upravlenie, t.analog_perem = x.analog_perem;
    t.HiHiLevel = x.HiHiLevel, t.HiLevel = x.HiLevel, t.LoLoLevel = x.LoLoLevel, t.LoLevel = x.LoLevel;
    t.importance = x.importance;
  }
  for (int32_t i = 1; i <= KolOPC_Objects; ++i) p.OPC_OBJ_Prop.push_back(OPC_OBJ_Prop[i]);
  for (int32_t i = 1; i <= Kol_Alarms_All; ++i) p.Alarms_All.push_back(Alarms_All[i]);

  for (int32_t i = 1; i <= Kol_MBSlave0xxx_connectoins; ++i) p.MBSlave0xxx.push_back(MBSlave0xxx_connectoins[i]);
  for (int32_t i = 1; i <= Kol_MBSlave1xxx_connectoins; ++i) p.MBSlave1xxx.push_back(MBSlave1xxx_connectoins[i]);
  for (int32_t i = 1; i <= Kol_MBSlave4xxx_connectoins; ++i) p.MBSlave4xxx.push_back(MBSlave4xxx_connectoins[i]);
  for (int32_t i = 1; i <= Kol_Names_Goto; ++i) p.Names_Goto.push_back(Names_Goto[i]);
  for (int32_t i = 1; i <= Kol_Users_old; ++i) p.Users_old.push_back(Users_arr_old[i]);
  for (int32_t i = 1; i <= Kol_Razresh_from_IP; ++i) p.Razresh_from_IP.push_back(Razresh_from_IP_arr[i]);
  for (int32_t i = 1; i <= Kol_arrays_v; ++i) p.arrays_v.push_back(t_arrays_v[i]);
  for (int32_t i = 1; i <= Kol_reports_v; ++i) {
    const T_reports& r = t_reports_v[i];
    ReportSpec& s = p.reports_v.emplace_back();
    s.Name = r.Name, s.comment = r.comment, s.FileXLT = r.FileXLT;
    s.Col_Count = r.Col_Count, s.Row_conut = r.Row_conut;
    // The columns must exist before cells[c - 1] is used below. Val[2][1] ends up in cells[1][0];
    // with no rows, the columns remain as empty vectors.
    s.cells.resize(static_cast<size_t>(r.Col_Count));
    for (int32_t c = 1; c <= r.Col_Count; ++c)
      for (int32_t w = 1; w <= r.Row_conut; ++w) s.cells[c - 1].push_back(r.Val[c][w]);
  }

  for (int32_t i = 1; i <= Kol_List_schemes; ++i) {
    const TList_schemes& x = List_schemes[i];
    SchemeSpec& s = p.schemes.emplace_back();
    s.Name_sh = x.Name_sh, s.comment = x.comment, s.Name_svg = x.Name_svg, s.SVG = x.SVG;
    s.Type_of = x.Type_of, s.x = x.x, s.y = x.y, s.DonNtShowLink = x.DonNtShowLink;
    for (int32_t k = 1; k <= x.Kol_change_gr_prim; ++k) s.change_gr_prim.push_back(x.change_gr_prim[k]);
    s.BackGroundColor = x.BackGroundColor;
  }
  for (int32_t i = 1; i <= kol_List_users_schemes; ++i) p.users_schemes.push_back(List_users_schemes[i]);
  for (int32_t i = 1; i <= kol_User_scripts; ++i) p.user_scripts.push_back(User_scripts[i]);
  for (int32_t i = 1; i <= kol_Database_connections; ++i) p.databases.push_back(Database_connections[i]);
  for (int32_t i = 1; i <= kol_Users_prof; ++i) p.users.push_back(Users_prof[i]);
  for (int32_t i = 1; i <= kol_LUA_scripts; ++i) {
    const TLUA_scripts& x = LUA_scripts[i];
    // The braces fill LuaScriptSpec by position, so the order must follow its members. Enable_s
    // and Sposob_zapusk are both int32_t there, so the compiler would not notice a swap.
    p.lua_scripts.push_back({x.Name_s, x.comment, x.str_sc, x.Enable_s, x.Sposob_zapusk, x.Name_json});
  }
  for (int32_t i = 1; i <= Kol_UA_Clients; ++i) p.ua_clients.push_back(OPCUA_clienst_drivers[i]);
  // marker, old_texts, old_entries, old_lines, Sl10 and the two old_numbers arrays keep their
  // defaults, so a spec that changed them differs from the one read back.
  return p;
}

}  // namespace testproj
