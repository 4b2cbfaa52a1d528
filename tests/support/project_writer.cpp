#include "tests/support/project_writer.h"

#include <stdexcept>

#include "core/arrays_vars.h"
#include "core/project_loader.h"
#include "platform/file_io.h"
#include "platform/number_text.h"

namespace testproj {

namespace {

class Out {
 public:
  void Text(const std::string& s) {
    if (s.find_first_of("\r\n") != std::string::npos)
      throw std::invalid_argument("a project text holds a line end");
    s_ += s;
    s_ += '\n';
  }
  void Int(int64_t v) { Text(std::to_string(v)); }
  void Flag(bool b) { Text(b ? "1" : "0"); }
  void Real(double v) { Text(platform::FloatToText(v)); }
  void List(const StringList& l) { Text(platform::ListToCommaText(l)); }
  // A number line: the values separated by blanks.
  void Numbers(std::initializer_list<std::string> items) {
    std::string line;
    for (auto& it : items) {
      if (!line.empty()) line += ' ';
      line += it;
    }
    Text(line);
  }
  std::string& str() { return s_; }

 private:
  std::string s_;
};

std::string I(int64_t v) { return std::to_string(v); }
std::string F(double v) { return platform::FloatToText(v); }

void WritePartA(Out& o, const ProjectSpec& p) {
  o.Int(static_cast<int64_t>(p.A1.size()));
  for (auto& s : p.A1) o.Text(s);
  o.Int(static_cast<int64_t>(p.A2.size()));
  for (auto& e : p.A2) {
    o.Text(e.text);
    if (!e.text.empty()) {
      o.Int(e.number);
      o.Text(e.text2);
    }
  }
  for (auto& s : p.A3) o.Text(s);

  o.Int(static_cast<int64_t>(p.ModBus_Prop.size()));
  for (auto& m : p.ModBus_Prop) {
    o.Text(m.Name);
    o.Text(m.port);
    o.Text(m.EON);
    o.Numbers({I(m.Skorost), I(m.KolBit), I(m.OneOrTwo), I(m.AdressOfUstr), I(m.NachReg_1xxx),
               I(m.DlinaZprosa_1xxx), I(m.NachReg_4xxx), I(m.DlinaZprosa_4xxx), I(m.NachReg_0xxx),
               I(m.DlinaZprosa_0xxx), I(m.IsOpros_0xxx), I(m.IsOpros_1xxx), I(m.IsOpros_4xxx)});
    o.Int(m.TimeOut);
  }
  o.Int(static_cast<int64_t>(p.CE6850_Prop.size()));
  for (auto& c : p.CE6850_Prop) {
    o.Text(c.Name);
    o.Text(c.port);
    o.Text(c.Skorost);
    o.Text(c.Adress);
    o.Text(c.TimeOut);
  }

  o.Int(static_cast<int64_t>(p.tags.size()));
  for (auto& t : p.tags) {
    o.Numbers({I(t.x1), I(t.x2), I(t.y1), I(t.y2), I(t.maxLength), I(t.Index), I(t.min), I(t.max),
               I(t.Napravl_retrans_IEC_or_ModBus), I(t.Rezerv2), I(t.Rezerv3), I(t.Rezerv4), I(t.Rezerv5),
               I(t.Rezerv6), F(t.Rezervfloat1), F(t.Rezervfloat2), F(t.Rezervfloat3)});
    o.Text(t.Text);
    o.Flag(t.here);
    o.Int(t.font_color);
    o.Int(t.font_size);
    o.Text(t.font_Name);
    o.Text(t.AppName);
    o.Text(t.TopicName);
    o.Text(t.ItemName);
    o.Numbers({I(t.font_styleV), I(t.StrINFILE), I(t.slot)});
    o.Text(t.Path);
    o.Text(t.perem);
    o.Text(t.StrRezerv1);
    o.Text(t.StrRezerv2);
    o.Text(t.StrRezerv3);
    o.Text(t.Script);
  }

  o.Numbers({I(p.kolTXTperemE), I(p.KolELPerem), I(static_cast<int64_t>(p.Sl10.size())), I(p.INTERValOFEXCELM)});
  o.Text(p.PathdataTofile_A8);
  for (auto& e : p.Sl10) {
    o.Text(e.text);
    o.Int(e.number);
    o.Real(e.real);
  }
  o.Text(p.PathdataTofile);
  o.Int(static_cast<int64_t>(p.OPC_OBJ_Prop.size()));
  for (auto& e : p.OPC_OBJ_Prop) {
    o.Text(e.ServerName);
    o.Text(e.ComputerName);
    o.Int(e.Interval);
    o.Text(e.OBJ_OPC_Name);
  }
  o.Int(static_cast<int64_t>(p.Alarms_All.size()));
  for (auto& a : p.Alarms_All) {
    o.Text(a.Name);
    o.Text(a.Message_alarm);
    o.Text(a.Uslove_if_Logic);
    o.Int(a.Logical_Numeric);
    o.Int(a.Priority);
    o.Text(a.Wave);
    o.Int(a.Color_background);
    o.Int(a.Color_font);
    o.Int(a.Font_Style);
    o.Int(a.Use_This_Style_font);
  }
}

void WritePartB(Out& o, const ProjectSpec& p) {
  o.Text(p.ComPortMBSlave_Port);
  o.Text(p.ComPortMBSlave_BaudRate);
  o.Text(p.ComPortMBSlave_StopBits);
  o.Text(p.ComPortMBSlave_Parity_Bits);
  o.Int(p.ModbusSlave_Adress);
  o.Flag(p.Show_prop_MB_slave_in_runtime);
  o.Flag(p.Use_ModbusSlave);
  o.Int(static_cast<int64_t>(p.MBSlave0xxx.size()));
  o.Int(static_cast<int64_t>(p.MBSlave1xxx.size()));
  o.Int(static_cast<int64_t>(p.MBSlave4xxx.size()));
  for (auto* t : {&p.MBSlave0xxx, &p.MBSlave1xxx, &p.MBSlave4xxx})
    for (auto& c : *t) {
      o.Text(c.Name_Perem);
      o.Int(c.Nomer_Reg);
      if (t == &p.MBSlave4xxx) o.Int(c.Type4xxx);
    }
  for (auto& t : p.tags) o.Text(t.Rus_name);
  o.Flag(p.Use_Modbus_TCP_Slave);
  o.Int(p.Modbus_TCP_Slave_Port);
  o.Int(static_cast<int64_t>(p.Names_Goto.size()));
  for (auto& g : p.Names_Goto) {
    o.Text(g.Name_Param);
    o.Text(g.Name_Sheme);
  }
  o.Int(p.InTERval_m);
  o.Text(p.Password_Gpr);
  o.Flag(p.Use_IEC_104_Slave);
  o.Int(p.IEC_104_Slave_Port);
  for (auto& t : p.tags) {
    o.Text(t.Obj_Rus_Name);
    o.Text(t.Obj_Eng_Name);
    o.Text(t.Reg_Name);
  }
  o.Int(static_cast<int64_t>(p.Users_old.size()));
  for (auto& u : p.Users_old) {
    o.Text(u.Login);
    o.Text(u.Password);
    o.Text(u.Full_Name);
    o.Text(u.Profession);
    o.Int(u.User_right);
  }
  o.Flag(p.Show_alarms_zapusk);
  for (int32_t v : p.B17) o.Int(v);
  o.Flag(p.Zapret_Upravl_if_Not_Reg);
  o.Flag(p.Use_Demilit_zone);
  o.Int(p.Master_slave_demil_zone);
  o.Int(p.TCP_Port_demil_zone);
  o.Text(p.IP_Adr_demil_zone);
  for (int32_t v : p.B19) o.Int(v);
  for (auto& t : p.tags) {
    o.Flag(t.diskr_perem);
    o.Flag(t.Arch_Ghurnal);
    o.Flag(t.Arch_Izmen);
    o.Flag(t.Arch_Interval);
    o.Int(t.Ar_Zn_period);
    o.Int(t.Ar_Ed_Perid);
  }
  o.Flag(p.Can_Arch_To_DB_SQL);
  for (auto& a : p.Alarms_All) {
    o.Text(a.Message_Snyatie);
    o.Flag(a.Arch_To_Gh);
  }
  o.Flag(p.UseWebServer);
  o.Int(p.Port_WebServ);
  o.Int(p.Arch_TI_Ed_period);
  o.Int(p.Arch_TI_Zn_period);
  o.Int(p.IEC_104_Slave_W);
  o.Int(p.IEC_104_Slave_K);
  o.Text(p.time_Archiv_file_format);
  o.Text(p.time_Archiv_file_format_new);
  for (auto& c : p.MBSlave1xxx) o.Int(c.ADDR_TU_IEC104);
  o.Flag(p.Is_Tray_Icon);
  o.Flag(p.Razresh_from_IP_Is);
  o.Int(static_cast<int64_t>(p.Razresh_from_IP.size()));
  for (auto& a : p.Razresh_from_IP) {
    o.Text(a.IP_);
    o.Text(a.comment);
  }
  for (auto& c : p.MBSlave1xxx) {
    o.Int(c.Type_Inf_TS);
    o.Text(c.Name_Perem_Invers);
  }
  o.Flag(p.TS_without_time);
  o.Int(static_cast<int64_t>(p.arrays_v.size()));
  for (auto& a : p.arrays_v) {
    o.Text(a.Name);
    o.Text(a.comment);
    o.Int(a.Count);
  }
  o.Int(static_cast<int64_t>(p.reports_v.size()));
  for (auto& r : p.reports_v) {
    o.Text(r.Name);
    o.Text(r.comment);
    o.Int(r.Col_Count);
    o.Int(r.Row_conut);
    o.Text(r.FileXLT);
    for (int32_t c = 0; c < r.Col_Count; ++c)
      for (int32_t w = 0; w < r.Row_conut; ++w) {
        bool has = c < static_cast<int32_t>(r.cells.size()) && w < static_cast<int32_t>(r.cells[c].size());
        o.Text(has ? r.cells[c][w] : std::string());
      }
  }
  o.Text(p.marker);
}

void WritePartC(Out& o, const ProjectSpec& p) {
  for (auto& t : p.tags) {
    o.Int(t.MB_NomerReg);
    o.Int(t.MB_TypeReg);
    o.Int(t.IEC_Type_Invers);
    o.Int(t.MB_Type4xxxx);
    o.Int(t.IEC_Type_TS);
  }
  o.Flag(p.Active2);
  o.Text(p.COM_Port2);
  o.Int(p.Skorost2_);
  o.Text(p.Parity_Bits2);
  o.Flag(p.Use_MB_TCP2);
  o.Flag(p.RTU_over_TCP);
  o.Flag(p.RTU_over_TCP2);
  o.Int(p.MB_TCP_Port2);
  o.Flag(p.MBslave_client);
  o.Flag(p.MBslave_client2);
  o.Text(p.MBslave_client_IP_v);
  o.Text(p.MBslave_client_IP2_v);
  o.Int(p.MBslave_client_port);
  o.Int(p.MBslave_client_port2);
  o.Flag(p.iec104_client_v);
  o.Text(p.iec104_client_IP);
  o.Int(p.iec104_client_port);

  o.Int(static_cast<int64_t>(p.schemes.size()));
  for (auto& s : p.schemes) {
    o.Text(s.Name_sh);
    o.Text(s.comment);
    o.Text(s.Name_svg);
    o.Int(s.Type_of);
  }
  o.Flag(p.UseWebServer_svg);
  o.Int(p.Port_WebServ_svg);
  for (auto& s : p.schemes) {
    o.List(s.SVG);
    o.Int(s.x);
    o.Int(s.y);
  }
  for (auto& t : p.tags) o.Int(t.Upravlenie);
  for (auto& t : p.tags) o.Flag(t.analog_perem);
  o.Int(static_cast<int64_t>(p.users_schemes.size()));
  for (auto& u : p.users_schemes) {
    o.Text(u.Name_sh);
    o.Text(u.comment);
    o.Int(u.Type_of);
    o.Text(u.comment);
    o.Int(u.x);
    o.Int(u.y);
  }
  o.Int(static_cast<int64_t>(p.user_scripts.size()));
  for (auto& s : p.user_scripts) {
    o.Text(s.Name_s);
    o.Text(s.comment);
    o.List(s.str_sc);
    o.Int(s.Enable_s);
    o.Int(s.Sposob_zapusk);
  }
  o.Int(static_cast<int64_t>(p.databases.size()));
  for (auto& d : p.databases) {
    o.Text(d.Name_c);
    o.Text(d.comment);
    o.List(d.Parameters);
    o.Int(d.Type_of);
    o.Int(d.Type_str);
    o.Text(d.DB_driver);
  }
  for (auto& s : p.user_scripts) o.Text(s.Name_json);
  for (auto& u : p.users_schemes) o.Flag(u.DonNtShowLink);
  o.Int(static_cast<int64_t>(p.users.size()));
  for (auto& u : p.users) {
    o.Text(u.Name);
    o.Text(u.passw);
    o.Text(u.comment);
    o.List(u.Sheme_permission);
    o.Flag(u.Use_TU);
  }
  for (auto& t : p.tags) {
    o.Real(t.HiHiLevel);
    o.Real(t.HiLevel);
    o.Real(t.LoLoLevel);
    o.Real(t.LoLevel);
    o.Int(t.importance);
  }
  for (auto& u : p.users) o.Flag(u.Can_Kvitirov);
  for (auto& s : p.schemes) o.Flag(s.DonNtShowLink);
  for (auto& s : p.schemes) {
    o.Int(static_cast<int64_t>(s.change_gr_prim.size()));
    for (auto& c : s.change_gr_prim) {
      o.Text(c.ID);
      o.Text(c.prop);
      o.Text(c.attr_css);
      o.Text(c.reshetka);
      o.Text(c.eval_d);
      o.Int(c.dec_hex);
    }
  }
  o.Flag(p.OPC_UA_use);
  o.Flag(p.OPC_UA_writable);
  o.Flag(p.OPC_UA_by_pwd);
  o.Int(p.OPC_UA_Port);
  o.Text(p.OPC_UA_username);
  o.Text(p.OPC_UA_password);
  o.Flag(p.OPC_UA_Control_podkl);
  o.Int(p.OPC_UA_Timeout_of_control);
  o.Int(static_cast<int64_t>(p.lua_scripts.size()));
  for (auto& s : p.lua_scripts) {
    o.Text(s.Name_s);
    o.Text(s.comment);
    o.List(s.str_sc);
    o.Int(s.Enable_s);
    o.Int(s.Sposob_zapusk);
    o.Text(s.Name_json);
  }
  o.Int(static_cast<int64_t>(p.ua_clients.size()));
  for (auto& c : p.ua_clients) {
    o.Text(c.Name);
    o.Text(c.ConnectionString1);
    o.Text(c.user1);
    o.Text(c.pwd1);
    o.Flag(c.IS_PWD);
    o.Int(c.Interval);
  }
  for (auto& c : p.MBSlave4xxx) o.Int(c.ADDR_TU_IEC104);
  o.Int(p.IEC_104_Slave_T0);
  o.Int(p.IEC_104_Slave_T1);
  o.Int(p.IEC_104_Slave_T2);
  o.Int(p.IEC_104_Slave_T3);
  o.Flag(p.IEC_104_Slave_log_min);
  o.Flag(p.IEC_104_Slave_log_max);
  o.Flag(p.TI_without_time);
  for (auto& s : p.schemes) o.Text(s.BackGroundColor);
  o.Text(p.Password_for_upload_conf);
  for (auto& c : p.MBSlave1xxx) o.Flag(c.Not_USE_104);
  for (auto& c : p.MBSlave4xxx) o.Flag(c.Not_USE_104);
  for (auto& c : p.ua_clients) o.Int(c.Type_of_server_insat_or_not);
}

}  // namespace

TagSpec& ProjectSpec::AddTag(const std::string& name, const std::string& text, int32_t slot) {
  TagSpec& t = tags.emplace_back();
  t.perem = name;
  t.Rus_name = name;
  t.Text = text;
  t.slot = slot;
  return t;
}

TagSpec& ProjectSpec::AddModbusTag(const std::string& name, const std::string& device, const std::string& reg) {
  TagSpec& t = AddTag(name, "", 123);
  t.AppName = device;
  t.TopicName = reg;
  return t;
}

SchemeSpec& ProjectSpec::AddScheme(const std::string& name, StringList svg, const std::string& title) {
  SchemeSpec& s = schemes.emplace_back();
  s.Name_sh = name;
  s.comment = title;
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
  Out o;
  WritePartA(o, p);
  WritePartB(o, p);
  if (p.marker == "VirUzere") WritePartC(o, p);
  return std::move(o.str());
}

void WriteProject(const ProjectSpec& p, const std::string& path) {
  platform::WriteFileAtomically(path, ProjectText(p));
}

void LoadProject(const ProjectSpec& p, const std::string& dir) {
  WriteProject(p, dir + "/main.gprutf8");
  Application_path = dir;
  Application_exename = dir + "/varevazad";
  Library_so_path = dir;
  OpenF_GPR = dir + "/main.gpr";
  Open_Gpr_File();
}

ProjectSpec ProjectFromGlobals() {
  ProjectSpec p;
  for (int32_t i = 1; i <= KolModBus; ++i) p.ModBus_Prop.push_back(ModBus_Prop[i]);
  for (int32_t i = 1; i <= KolCE6850_Prop; ++i) p.CE6850_Prop.push_back(CE6850_Prop[i]);
  for (int32_t i = 1; i <= kolTXT; ++i) {
    const Tx2& x = Tx[i];
    TagSpec& t = p.tags.emplace_back();
    t.x1 = x.x1, t.x2 = x.x2, t.y1 = x.y1, t.y2 = x.y2, t.maxLength = x.maxLength, t.Index = x.Index;
    t.min = x.min, t.max = x.max, t.Napravl_retrans_IEC_or_ModBus = x.Napravl_retrans_IEC_or_ModBus;
    t.Rezerv2 = x.Rezerv2, t.Rezerv3 = x.Rezerv3, t.Rezerv4 = x.Rezerv4, t.Rezerv5 = x.Rezerv5;
    t.Rezerv6 = x.Rezerv6;
    t.Rezervfloat1 = x.Rezervfloat1, t.Rezervfloat2 = x.Rezervfloat2, t.Rezervfloat3 = x.Rezervfloat3;
    t.Text = x.Text.get();
    t.here = x.here;
    t.font_color = x.font.color, t.font_size = x.font.size, t.font_Name = x.font.Name;
    t.AppName = x.AppName, t.TopicName = x.TopicName, t.ItemName = x.ItemName;
    t.font_styleV = x.font.styleV, t.StrINFILE = x.StrINFILE, t.slot = x.slot;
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
  p.kolTXTperemE = kolTXTperemE, p.KolELPerem = KolELPerem, p.INTERValOFEXCELM = INTERValOFEXCELM;
  p.PathdataTofile_A8 = PathdataTofile, p.PathdataTofile = PathdataTofile;
  for (int32_t i = 1; i <= KolOPC_Objects; ++i) p.OPC_OBJ_Prop.push_back(OPC_OBJ_Prop[i]);
  for (int32_t i = 1; i <= Kol_Alarms_All; ++i) p.Alarms_All.push_back(Alarms_All[i]);

  p.ComPortMBSlave_Port = ComPortMBSlave_Port, p.ComPortMBSlave_BaudRate = ComPortMBSlave_BaudRate;
  p.ComPortMBSlave_StopBits = ComPortMBSlave_StopBits, p.ComPortMBSlave_Parity_Bits = ComPortMBSlave_Parity_Bits;
  p.ModbusSlave_Adress = ModbusSlave_Adress;
  p.Show_prop_MB_slave_in_runtime = Show_prop_MB_slave_in_runtime, p.Use_ModbusSlave = Use_ModbusSlave;
  for (int32_t i = 1; i <= Kol_MBSlave0xxx_connectoins; ++i) p.MBSlave0xxx.push_back(MBSlave0xxx_connectoins[i]);
  for (int32_t i = 1; i <= Kol_MBSlave1xxx_connectoins; ++i) p.MBSlave1xxx.push_back(MBSlave1xxx_connectoins[i]);
  for (int32_t i = 1; i <= Kol_MBSlave4xxx_connectoins; ++i) p.MBSlave4xxx.push_back(MBSlave4xxx_connectoins[i]);
  p.Use_Modbus_TCP_Slave = Use_Modbus_TCP_Slave, p.Modbus_TCP_Slave_Port = Modbus_TCP_Slave_Port;
  for (int32_t i = 1; i <= Kol_Names_Goto; ++i) p.Names_Goto.push_back(Names_Goto[i]);
  p.InTERval_m = InTERval_m, p.Password_Gpr = Password_Gpr;
  p.Use_IEC_104_Slave = Use_IEC_104_Slave, p.IEC_104_Slave_Port = IEC_104_Slave_Port;
  for (int32_t i = 1; i <= Kol_Users_old; ++i) p.Users_old.push_back(Users_arr_old[i]);
  p.Show_alarms_zapusk = Show_alarms_zapusk;
  p.Zapret_Upravl_if_Not_Reg = Zapret_Upravl_if_Not_Reg, p.Use_Demilit_zone = Use_Demilit_zone;
  p.Master_slave_demil_zone = Master_slave_demil_zone, p.TCP_Port_demil_zone = TCP_Port_demil_zone;
  p.IP_Adr_demil_zone = IP_Adr_demil_zone;
  p.Can_Arch_To_DB_SQL = Can_Arch_To_DB_SQL;
  p.UseWebServer = UseWebServer, p.Port_WebServ = Port_WebServ;
  p.Arch_TI_Ed_period = Arch_TI_Ed_period, p.Arch_TI_Zn_period = Arch_TI_Zn_period;
  p.IEC_104_Slave_W = IEC_104_Slave_W, p.IEC_104_Slave_K = IEC_104_Slave_K;
  p.time_Archiv_file_format = time_Archiv_file_format;
  p.time_Archiv_file_format_new = time_Archiv_file_format_new;
  p.Is_Tray_Icon = Is_Tray_Icon, p.Razresh_from_IP_Is = Razresh_from_IP_Is;
  for (int32_t i = 1; i <= Kol_Razresh_from_IP; ++i) p.Razresh_from_IP.push_back(Razresh_from_IP_arr[i]);
  p.TS_without_time = TS_without_time;
  for (int32_t i = 1; i <= Kol_arrays_v; ++i) p.arrays_v.push_back(t_arrays_v[i]);
  for (int32_t i = 1; i <= Kol_reports_v; ++i) {
    const T_reports& r = t_reports_v[i];
    ReportSpec& s = p.reports_v.emplace_back();
    s.Name = r.Name, s.comment = r.comment, s.FileXLT = r.FileXLT;
    s.Col_Count = r.Col_Count, s.Row_conut = r.Row_conut;
    s.cells.resize(static_cast<size_t>(r.Col_Count));
    for (int32_t c = 1; c <= r.Col_Count; ++c)
      for (int32_t w = 1; w <= r.Row_conut; ++w) s.cells[c - 1].push_back(r.Val[c][w]);
  }

  p.Active2 = Active2, p.COM_Port2 = COM_Port2, p.Skorost2_ = Skorost2_, p.Parity_Bits2 = Parity_Bits2;
  p.Use_MB_TCP2 = Use_MB_TCP2, p.RTU_over_TCP = RTU_over_TCP, p.RTU_over_TCP2 = RTU_over_TCP2;
  p.MB_TCP_Port2 = MB_TCP_Port2;
  p.MBslave_client = MBslave_client, p.MBslave_client2 = MBslave_client2;
  p.MBslave_client_IP_v = MBslave_client_IP_v, p.MBslave_client_IP2_v = MBslave_client_IP2_v;
  p.MBslave_client_port = MBslave_client_port, p.MBslave_client_port2 = MBslave_client_port2;
  p.iec104_client_v = iec104_client_v, p.iec104_client_IP = iec104_client_IP;
  p.iec104_client_port = iec104_client_port;
  for (int32_t i = 1; i <= Kol_List_schemes; ++i) {
    const TList_schemes& x = List_schemes[i];
    SchemeSpec& s = p.schemes.emplace_back();
    s.Name_sh = x.Name_sh, s.comment = x.comment, s.Name_svg = x.Name_svg, s.SVG = x.SVG;
    s.Type_of = x.Type_of, s.x = x.x, s.y = x.y, s.DonNtShowLink = x.DonNtShowLink;
    for (int32_t k = 1; k <= x.Kol_change_gr_prim; ++k) s.change_gr_prim.push_back(x.change_gr_prim[k]);
    s.BackGroundColor = x.BackGroundColor;
  }
  p.UseWebServer_svg = UseWebServer_svg, p.Port_WebServ_svg = Port_WebServ_svg;
  for (int32_t i = 1; i <= kol_List_users_schemes; ++i) p.users_schemes.push_back(List_users_schemes[i]);
  for (int32_t i = 1; i <= kol_User_scripts; ++i) p.user_scripts.push_back(User_scripts[i]);
  for (int32_t i = 1; i <= kol_Database_connections; ++i) p.databases.push_back(Database_connections[i]);
  for (int32_t i = 1; i <= kol_Users_prof; ++i) p.users.push_back(Users_prof[i]);
  p.OPC_UA_use = OPC_UA_use, p.OPC_UA_writable = OPC_UA_writable, p.OPC_UA_by_pwd = OPC_UA_by_pwd;
  p.OPC_UA_Port = OPC_UA_Port, p.OPC_UA_username = OPC_UA_username, p.OPC_UA_password = OPC_UA_password;
  p.OPC_UA_Control_podkl = OPC_UA_Control_podkl, p.OPC_UA_Timeout_of_control = OPC_UA_Timeout_of_control;
  for (int32_t i = 1; i <= kol_LUA_scripts; ++i) {
    const TLUA_scripts& x = LUA_scripts[i];
    p.lua_scripts.push_back({x.Name_s, x.comment, x.str_sc, x.Enable_s, x.Sposob_zapusk, x.Name_json});
  }
  for (int32_t i = 1; i <= Kol_UA_Clients; ++i) p.ua_clients.push_back(OPCUA_clienst_drivers[i]);
  p.IEC_104_Slave_T0 = IEC_104_Slave_T0, p.IEC_104_Slave_T1 = IEC_104_Slave_T1;
  p.IEC_104_Slave_T2 = IEC_104_Slave_T2, p.IEC_104_Slave_T3 = IEC_104_Slave_T3;
  p.IEC_104_Slave_log_min = IEC_104_Slave_log_min, p.IEC_104_Slave_log_max = IEC_104_Slave_log_max;
  p.TI_without_time = TI_without_time;
  p.Password_for_upload_conf = Password_for_upload_conf;
  return p;
}

}  // namespace testproj
