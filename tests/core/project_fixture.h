// A project with an entry in every block and a distinct text in every text field, so that
// each text tells on which line it stood.
#pragma once
#include "tests/support/project_writer.h"

namespace projtest {

// Builds one project specification in memory by filling its blocks with recognisable values and
// returns it by value, so a test can alter its copy freely. Texts are mostly unique because tests
// look lines up by their whole content and then check which field received them. Numbers are
// chosen to survive the loader's corrections, so a value that comes back changed points to a
// misread line. Changing a value here can move or break the anchors that the loader tests search
// for.
inline testproj::ProjectSpec RichProject() {
  testproj::ProjectSpec p;
  p.old_texts = {"old_text_first", "old_text_second"};
  // The second entry has an empty text and so stands without the two further lines that the first
  // one has; both shapes get read.
  p.old_entries = {{"old_entry_text", 5, "old_entry_more"}, {"", 0, ""}};
  p.old_lines = {"old_line_1", "old_line_2", "old_line_3", "old_line_4"};
  TModBusPr m;
  m.Name = "mb_name";
  m.port = "mb_port";
  m.EON = "mb_eon";
  m.Skorost = 9600, m.KolBit = 8, m.OneOrTwo = 2, m.AdressOfUstr = 3;
  m.NachReg_1xxx = 10, m.DlinaZprosa_1xxx = 11, m.NachReg_4xxx = 40, m.DlinaZprosa_4xxx = 41;
  m.NachReg_0xxx = 1, m.DlinaZprosa_0xxx = 2, m.IsOpros_0xxx = true, m.IsOpros_1xxx = false, m.IsOpros_4xxx = true;
  m.TimeOut = 500;
  p.ModBus_Prop.push_back(m);
  p.CE6850_Prop.push_back({"ce_name", "ce_port", "ce_speed", "ce_addr", "ce_timeout"});

  // The first tag is filled in completely before the next one is added, so its reference is not
  // used after the tag list may have grown.
  testproj::TagSpec& t1 = p.AddTag("perem_1", "text_1");
  t1.x1 = 1, t1.x2 = 2, t1.y1 = 3, t1.y2 = 4, t1.maxLength = 5, t1.Index = 6, t1.min = -7, t1.max = 8;
  t1.Napravl_retrans_IEC_or_ModBus = 2, t1.Rezerv2 = 9, t1.Rezerv6 = 13;
  t1.Rezervfloat1 = 1.25, t1.Rezervfloat3 = -0.5;
  t1.here = true, t1.font.color = 255, t1.font.size = 12, t1.font.Name = "font_1";
  t1.AppName = "app_1", t1.TopicName = "topic_1", t1.ItemName = "item_1";
  t1.font.styleV = 1, t1.StrINFILE = 77, t1.slot = 23;
  t1.Path = "path_1", t1.StrRezerv1 = "sr1_1", t1.StrRezerv2 = "sr2_1", t1.StrRezerv3 = "sr3_1";
  t1.Script = "script_1";
  // A Cyrillic name puts multi-byte UTF-8 text through the writer and the loader.
  t1.Rus_name = "Уровень_1", t1.Obj_Rus_Name = "obj_rus_1", t1.Obj_Eng_Name = "obj_eng_1", t1.Reg_Name = "reg_1";
  t1.diskr_perem = true, t1.Arch_Ghurnal = true, t1.Arch_Izmen = false, t1.Arch_Interval = true;
  t1.Ar_Zn_period = 5, t1.Ar_Ed_Perid = 1;
  t1.MB_NomerReg = 100, t1.MB_TypeReg = 4, t1.IEC_Type_Invers = 1, t1.MB_Type4xxxx = 3, t1.IEC_Type_TS = 2;
  t1.Upravlenie = 1, t1.analog_perem = true;
  // 1E-5 here and 1E20 in the second tag exercise very small and very large reals, while 95.5
  // gives the tests a line of its own to find and damage.
  t1.HiHiLevel = 95.5, t1.HiLevel = 80, t1.LoLoLevel = 1E-5, t1.LoLevel = 10, t1.importance = 3;

  testproj::TagSpec& t2 = p.AddModbusTag("perem_2", "PLC1", "topic_2");
  t2.Text = "text_2";
  t2.font.Name = "font_2", t2.ItemName = "item_2", t2.Path = "path_2";
  t2.StrRezerv1 = "sr1_2", t2.StrRezerv2 = "sr2_2", t2.StrRezerv3 = "sr3_2", t2.Script = "script_2";
  t2.Rus_name = "rus_2", t2.Obj_Rus_Name = "obj_rus_2", t2.Obj_Eng_Name = "obj_eng_2", t2.Reg_Name = "reg_2";
  t2.Arch_Izmen = true, t2.Upravlenie = 2, t2.importance = 1, t2.HiHiLevel = 1E20;

  p.kolTXTperemE = 1, p.KolELPerem = 2, p.INTERValOFEXCELM = 4;
  // This first path is read but then replaced by path_second below, so the two must differ for a
  // test to notice which one won.
  p.PathdataTofile_first = "path_first";
  p.Sl10 = {{"sl10_text", 3, 2.5}};
  p.PathdataTofile = "path_second";
  OPCservertype o;
  o.ServerName = "opc_server", o.ComputerName = "opc_computer", o.Interval = 250, o.OBJ_OPC_Name = "opc_obj";
  p.OPC_OBJ_Prop.push_back(o);
  TAlarm_Type a;
  a.Name = "alarm_name", a.Message_alarm = "alarm_msg", a.Uslove_if_Logic = "alarm_cond";
  a.Logical_Numeric = 1, a.Priority = 2, a.Wave = "alarm_wave";
  a.Color_background = 3, a.Color_font = 4, a.Font_Style = 5, a.Use_This_Style_font = 6;
  a.Message_Snyatie = "alarm_clear", a.Arch_To_Gh = true;
  p.Alarms_All.push_back(a);

  p.ComPortMBSlave_Port = "slave_port", p.ComPortMBSlave_BaudRate = "slave_baud";
  p.ComPortMBSlave_StopBits = "slave_stop", p.ComPortMBSlave_Parity_Bits = "slave_parity";
  p.ModbusSlave_Adress = 17, p.Show_prop_MB_slave_in_runtime = true, p.Use_ModbusSlave = false;
  // One connection per register table, each with a different set of fields filled, so a mix-up
  // between the tables shows in the names and numbers.
  TMBConnections c0, c1, c4;
  c0.Name_Perem = "conn0_name", c0.Nomer_Reg = 1;
  c1.Name_Perem = "conn1_name", c1.Nomer_Reg = 2, c1.ADDR_TU_IEC104 = 21, c1.Type_Inf_TS = 3;
  c1.Name_Perem_Invers = "conn1_invers", c1.Not_USE_104 = true;
  c4.Name_Perem = "conn4_name", c4.Nomer_Reg = 3, c4.Type4xxx = 2, c4.ADDR_TU_IEC104 = 44, c4.Not_USE_104 = true;
  p.MBSlave0xxx = {c0}, p.MBSlave1xxx = {c1}, p.MBSlave4xxx = {c4};
  p.Use_Modbus_TCP_Slave = true, p.Modbus_TCP_Slave_Port = 502;
  p.Names_Goto = {{"goto_param", "goto_scheme"}};
  // 750 passes the loader's lower limit; the loader tests show 499 being replaced by 1000.
  p.InTERval_m = 750;
  // Passwords carry distinctive texts because a test searches the service log for them and expects
  // none.
  p.Password_Gpr = "editor_secret";
  p.Use_IEC_104_Slave = true, p.IEC_104_Slave_Port = 2404;
  p.Users_old = {{"old_login", "old_secret", "old_full", "old_prof", 3}};
  p.Show_alarms_zapusk = true;
  p.old_numbers_after_alarms = {1, 2, 3, 4};
  p.Zapret_Upravl_if_Not_Reg = true, p.Use_Demilit_zone = false, p.Master_slave_demil_zone = 1;
  p.TCP_Port_demil_zone = 7000, p.IP_Adr_demil_zone = "dmz_ip";
  p.old_numbers_after_dmz = {5, 6, 7};
  p.Can_Arch_To_DB_SQL = true;
  p.UseWebServer = true, p.Port_WebServ = 8081, p.Arch_TI_Ed_period = 1, p.Arch_TI_Zn_period = 5;
  // 9 and 13 differ from 8 and 12, the values the loader puts in when these are absent, so a
  // substituted value cannot pass for a read one.
  p.IEC_104_Slave_W = 9, p.IEC_104_Slave_K = 13;
  p.time_Archiv_file_format = "fmt_old", p.time_Archiv_file_format_new = "fmt_new";
  p.Is_Tray_Icon = true, p.Razresh_from_IP_Is = true;
  p.Razresh_from_IP = {{"ip_allowed", "ip_comment"}};
  p.TS_without_time = true;
  T_arrays arr;
  arr.Name = "array_name", arr.comment = "array_comment", arr.Count = 3;
  p.arrays_v.push_back(arr);
  testproj::ReportSpec rep;
  rep.Name = "report_name", rep.comment = "report_comment", rep.FileXLT = "report_xlt";
  rep.Col_Count = 2, rep.Row_conut = 2;
  // The outer list runs over columns and the inner one over rows, so cell_12 is column 1, row 2.
  rep.cells = {{"cell_11", "cell_12"}, {"cell_21", "cell_22"}};
  p.reports_v.push_back(rep);

  p.Active2 = true, p.COM_Port2 = "com2", p.Skorost2_ = 19200, p.Parity_Bits2 = "parity2";
  p.Use_MB_TCP2 = true, p.RTU_over_TCP = true, p.RTU_over_TCP2 = false, p.MB_TCP_Port2 = 503;
  p.MBslave_client = true, p.MBslave_client2 = false;
  p.MBslave_client_IP_v = "link1_host", p.MBslave_client_IP2_v = "link2_host";
  p.MBslave_client_port = 5020, p.MBslave_client_port2 = 5021;
  p.iec104_client_v = true, p.iec104_client_IP = "link3_host", p.iec104_client_port = 2405;
  // The SVG lines contain quotes and leading spaces, which must come back unchanged for the round
  // trip to match.
  testproj::SchemeSpec& s = p.AddScheme("scheme_main", {"<svg xmlns=\"http://www.w3.org/2000/svg\">",
                                                        "  <text id=\"perem_1\">0</text>", "</svg>"},
                                        "scheme_title");
  s.Type_of = 1, s.x = 800, s.y = 600, s.BackGroundColor = "#102030";
  s.change_gr_prim.push_back({"prim_id", "prim_prop", "css", "#", "prim_eval", 2});
  // A scheme with no SVG lines and an empty title covers the zero-length case of a nested list.
  testproj::SchemeSpec& s2 = p.AddScheme("scheme_hidden", {}, "");
  s2.DonNtShowLink = true;
  p.UseWebServer_svg = true, p.Port_WebServ_svg = 8082;
  TList_users_schemes us;
  us.Name_sh = "extra_link", us.comment = "extra_label", us.Type_of = 1, us.x = 1, us.y = 2;
  us.DonNtShowLink = true;
  p.users_schemes.push_back(us);
  TUser_scripts usc;
  usc.Name_s = "uscript_name", usc.comment = "uscript_comment", usc.str_sc = {"x = 1", "y = 2"};
  usc.Enable_s = 1, usc.Sposob_zapusk = 2, usc.Name_json = "uscript_json";
  p.user_scripts.push_back(usc);
  TDatabase_connections& db = p.AddDatabase("db_name", "db_driver", {"Server=localhost", "Password=db_secret"});
  db.comment = "db_comment", db.Type_of = 1, db.Type_str = 2;
  TUsers_prof& u1 = p.AddUser("user_1", "user_secret_1", true, true);
  // The name already ends in .html because the loader appends that to a name without it, and the
  // round trip would then differ.
  u1.comment = "user_comment_1", u1.Sheme_permission = {"scheme_hidden.html"};
  TUsers_prof& u2 = p.AddUser("user_2", "user_secret_2", false, false);
  u2.comment = "user_comment_2";
  p.OPC_UA_use = true, p.OPC_UA_writable = true, p.OPC_UA_by_pwd = true, p.OPC_UA_Port = 4840;
  p.OPC_UA_username = "ua_user", p.OPC_UA_password = "ua_secret";
  p.OPC_UA_Control_podkl = true, p.OPC_UA_Timeout_of_control = 30;
  testproj::LuaScriptSpec& l = p.AddLuaScript("lua_name", {"local a = 1", "return a"}, 4);
  l.comment = "lua_comment", l.Name_json = "lua_json";
  TOPCUA_clienst_drivers& ua = p.AddUaClient("ua_client", "opc.tcp://ua_endpoint");
  ua.user1 = "ua_client_user", ua.pwd1 = "ua_client_secret", ua.IS_PWD = true;
  ua.Type_of_server_insat_or_not = 1;
  // 31, 16 and 11 are each one above the loader's replacement values 30, 15 and 10, so a wrongly
  // applied replacement is visible.
  p.IEC_104_Slave_T0 = 31, p.IEC_104_Slave_T1 = 16, p.IEC_104_Slave_T2 = 11, p.IEC_104_Slave_T3 = 21;
  p.IEC_104_Slave_log_min = true, p.IEC_104_Slave_log_max = false, p.TI_without_time = true;
  p.Password_for_upload_conf = "upload_secret";
  return p;
}

}  // namespace projtest
