// Part C of the project file: per-tag slave registers, control modes and alarm limits, and
// the web, script, database and OPC UA configuration.
#include "core/arrays_vars.h"
#include "core/project_loader_internal.h"
#include "core/project_records.h"

namespace gpr {

namespace {

// Every entry of a denial list names a document: ".html" is added where it is missing, so
// the list is final before any request reads it.
void NormaliseDenials(StringList& l) {
  for (auto& s : l)
    if (s.find(".html") == std::string::npos) s += ".html";
}

}  // namespace

void TGprLoad::ReadSchemes(Reader& r) {
  // C3 to C5.
  Kol_List_schemes = Count(r);
  SizeTable(List_schemes, Kol_List_schemes, 2);
  for (int32_t i = 1; i <= Kol_List_schemes && r.More(); ++i) {
    TList_schemes& s = List_schemes[i];
    s.Name_sh = r.Text();
    s.comment = r.Text();
    s.Name_svg = r.Text();
    s.Type_of = r.Int();
  }
  UseWebServer_svg = r.Flag();
  Port_WebServ_svg = r.Int();
  for (int32_t i = 1; i <= Kol_List_schemes && r.More(); ++i) {
    TList_schemes& s = List_schemes[i];
    s.SVG = r.List();
    s.x = r.Int();
    s.y = r.Int();
  }
}

void TGprLoad::ReadPartC(Reader& r) {
  // C1: per-tag slave registers.
  for (int32_t i = 1; i <= kolTXT; ++i) {
    Tx2& t = Tx[i];
    t.MB_NomerReg = r.Int();
    t.MB_TypeReg = r.Int();
    t.IEC_Type_Invers = r.Int();
    t.MB_Type4xxxx = r.Int();
    if (t.MB_Type4xxxx == 0) t.MB_Type4xxxx = 1;
    t.IEC_Type_TS = r.Int();
  }

  // C2: older serial and slave settings, then the three outgoing links.
  Active2 = r.Flag();
  COM_Port2 = r.Text();
  Skorost2_ = r.Int();
  Parity_Bits2 = r.Text();
  Use_MB_TCP2 = r.Flag();
  RTU_over_TCP = r.Flag();
  RTU_over_TCP2 = r.Flag();
  MB_TCP_Port2 = r.Int();
  MBslave_client = r.Flag();
  MBslave_client2 = r.Flag();
  MBslave_client_IP_v = r.Text();
  MBslave_client_IP2_v = r.Text();
  MBslave_client_port = r.Int();
  MBslave_client_port2 = r.Int();
  iec104_client_v = r.Flag();
  iec104_client_IP = r.Text();
  iec104_client_port = r.Int();

  ReadSchemes(r);

  // C6, C7.
  for (int32_t i = 1; i <= kolTXT; ++i) Tx[i].Upravlenie = r.Int();
  for (int32_t i = 1; i <= kolTXT; ++i) Tx[i].analog_perem = r.Flag();

  // C8: extra navigation buttons; the second comment is the one that stays.
  kol_List_users_schemes = Count(r);
  SizeTable(List_users_schemes, kol_List_users_schemes, 2);
  for (int32_t i = 1; i <= kol_List_users_schemes && r.More(); ++i) {
    TList_users_schemes& u = List_users_schemes[i];
    u.Name_sh = r.Text();
    u.comment = r.Text();
    u.Type_of = r.Int();
    u.comment = r.Text();
    u.x = r.Int();
    u.y = r.Int();
  }

  // C9: older script records.
  kol_User_scripts = Count(r);
  SizeTable(User_scripts, kol_User_scripts, 2);
  for (int32_t i = 1; i <= kol_User_scripts && r.More(); ++i) {
    TUser_scripts& s = User_scripts[i];
    s.Name_s = r.Text();
    s.comment = r.Text();
    s.str_sc = r.List();
    s.Enable_s = r.Int();
    s.Sposob_zapusk = r.Int();
  }

  // C10: database connections.
  kol_Database_connections = Count(r);
  SizeTable(Database_connections, kol_Database_connections, 2);
  for (int32_t i = 1; i <= kol_Database_connections && r.More(); ++i) {
    TDatabase_connections& d = Database_connections[i];
    d.Name_c = r.Text();
    d.comment = r.Text();
    d.Parameters = r.List();
    d.Type_of = r.Int();
    d.Type_str = r.Int();
    d.DB_driver = r.Text();
  }

  // C11, C12.
  for (int32_t i = 1; i <= kol_User_scripts; ++i) User_scripts[i].Name_json = r.Text();
  for (int32_t i = 1; i <= kol_List_users_schemes; ++i) List_users_schemes[i].DonNtShowLink = r.Flag();

  // C13: web users. Only a block read to its end lets requests authenticate.
  kol_Users_prof = Count(r);
  SizeTable(Users_prof, kol_Users_prof, 2);
  for (int32_t i = 1; i <= kol_Users_prof && r.More(); ++i) {
    TUsers_prof& u = Users_prof[i];
    u.Name = r.Text();
    u.passw = r.Text();
    u.comment = r.Text();
    u.Sheme_permission = r.List();
    NormaliseDenials(u.Sheme_permission);
    u.Use_TU = r.Flag();
  }
  Users_prof_complete = !r.ReadPastEnd();

  // C14: alarm limits and importance.
  for (int32_t i = 1; i <= kolTXT; ++i) {
    Tx2& t = Tx[i];
    t.HiHiLevel = r.Real();
    t.HiLevel = r.Real();
    t.LoLoLevel = r.Real();
    t.LoLevel = r.Real();
    t.importance = r.Int();
  }

  // C15 to C17.
  for (int32_t i = 1; i <= kol_Users_prof; ++i) Users_prof[i].Can_Kvitirov = r.Flag();
  for (int32_t i = 1; i <= Kol_List_schemes; ++i) List_schemes[i].DonNtShowLink = r.Flag();
  for (int32_t i = 1; i <= Kol_List_schemes; ++i) {
    TList_schemes& s = List_schemes[i];
    s.Kol_change_gr_prim = Count(r);
    SizeTable(s.change_gr_prim, s.Kol_change_gr_prim, 2);
    for (int32_t k = 1; k <= s.Kol_change_gr_prim && r.More(); ++k) {
      Tchange_gr_prim& c = s.change_gr_prim[k];
      c.ID = r.Text();
      c.prop = r.Text();
      c.attr_css = r.Text();
      c.reshetka = r.Text();
      c.eval_d = r.Text();
      c.dec_hex = r.Int();
    }
  }

  // C18: the OPC UA server.
  OPC_UA_use = r.Flag();
  OPC_UA_writable = r.Flag();
  OPC_UA_by_pwd = r.Flag();
  OPC_UA_Port = r.Int();
  OPC_UA_username = r.Text();
  OPC_UA_password = r.Text();
  OPC_UA_Control_podkl = r.Flag();
  OPC_UA_Timeout_of_control = r.Int();

  // C19: Lua scripts.
  kol_LUA_scripts = Count(r);
  SizeTable(LUA_scripts, kol_LUA_scripts, 2);
  for (int32_t i = 1; i <= kol_LUA_scripts && r.More(); ++i) {
    TLUA_scripts& s = LUA_scripts[i];
    s.Name_s = r.Text();
    s.comment = r.Text();
    s.str_sc = r.List();
    s.Enable_s = r.Int();
    s.Sposob_zapusk = r.Int();
    s.Name_json = r.Text();
  }

  // C20: OPC UA client connections.
  {
    int32_t n = Count(r);
    SizeTable(OPCUA_clienst_drivers, n, 2);
    Kol_UA_Clients = n;
    for (int32_t i = 1; i <= n && r.More(); ++i) {
      TOPCUA_clienst_drivers& c = OPCUA_clienst_drivers[i];
      c.Name = r.Text();
      c.ConnectionString1 = r.Text();
      c.user1 = r.Text();
      c.pwd1 = r.Text();
      c.IS_PWD = r.Flag();
      c.Interval = r.Int();
    }
  }

  // C21 to C25.
  for (int32_t i = 1; i <= Kol_MBSlave4xxx_connectoins; ++i) MBSlave4xxx_connectoins[i].ADDR_TU_IEC104 = r.Int();
  IEC_104_Slave_T0 = r.Int();
  IEC_104_Slave_T1 = r.Int();
  IEC_104_Slave_T2 = r.Int();
  IEC_104_Slave_T3 = r.Int();
  if (IEC_104_Slave_T0 < 2) IEC_104_Slave_T0 = 30;
  if (IEC_104_Slave_T1 < 2) IEC_104_Slave_T1 = 15;
  if (IEC_104_Slave_T2 < 2) IEC_104_Slave_T2 = 10;
  if (IEC_104_Slave_T3 < 2) IEC_104_Slave_T3 = 20;
  IEC_104_Slave_log_min = r.Flag();
  IEC_104_Slave_log_max = r.Flag();
  TI_without_time = r.Flag();
  for (int32_t i = 1; i <= Kol_List_schemes; ++i) {
    std::string c = r.Text();
    List_schemes[i].BackGroundColor = (c.empty() || c == "0") ? std::string("#FFFFFF") : std::move(c);
  }
  Password_for_upload_conf = r.Text();

  // C26 to C28.
  for (int32_t i = 1; i <= Kol_MBSlave1xxx_connectoins; ++i) MBSlave1xxx_connectoins[i].Not_USE_104 = r.Flag();
  for (int32_t i = 1; i <= Kol_MBSlave4xxx_connectoins; ++i) MBSlave4xxx_connectoins[i].Not_USE_104 = r.Flag();
  for (int32_t i = 1; i <= Kol_UA_Clients; ++i) OPCUA_clienst_drivers[i].Type_of_server_insat_or_not = r.Int();
}

}  // namespace gpr
