// Part B of the project file: display and object names, archive switches, the classic web
// server and older settings that are kept; ends with the marker line.
#include "core/arrays_vars.h"
#include "core/project_loader_internal.h"
#include "core/project_records.h"

namespace gpr {

namespace {

void ReadConnections(Reader& r, std::vector<TMBConnections>& t, int32_t n, bool withType) {
  for (int32_t i = 1; i <= n && r.More(); ++i) {
    t[i].Name_Perem = r.Text();
    t[i].Nomer_Reg = r.Int();
    if (withType) t[i].Type4xxx = r.Int();
    t[i].if_find = false;
  }
}

}  // namespace

std::string TGprLoad::ReadPartB(Reader& r) {
  // B1 to B3.
  ComPortMBSlave_Port = r.Text();
  ComPortMBSlave_BaudRate = r.Text();
  ComPortMBSlave_StopBits = r.Text();
  ComPortMBSlave_Parity_Bits = r.Text();
  ModbusSlave_Adress = r.Int();
  Show_prop_MB_slave_in_runtime = r.Flag();
  Use_ModbusSlave = r.Flag();

  // B4: three counts, each table with 4 spare entries; no tag has a slave register yet.
  Kol_MBSlave0xxx_connectoins = Count(r);
  SizeTable(MBSlave0xxx_connectoins, Kol_MBSlave0xxx_connectoins, 4);
  Kol_MBSlave1xxx_connectoins = Count(r);
  SizeTable(MBSlave1xxx_connectoins, Kol_MBSlave1xxx_connectoins, 4);
  Kol_MBSlave4xxx_connectoins = Count(r);
  SizeTable(MBSlave4xxx_connectoins, Kol_MBSlave4xxx_connectoins, 4);
  for (int32_t i = 1; i <= kolTXT; ++i) {
    Tx[i].MB_NomerReg = -1;
    Tx[i].MB_TypeReg = -1;
  }

  // B5 to B7.
  ReadConnections(r, MBSlave0xxx_connectoins, Kol_MBSlave0xxx_connectoins, false);
  ReadConnections(r, MBSlave1xxx_connectoins, Kol_MBSlave1xxx_connectoins, false);
  ReadConnections(r, MBSlave4xxx_connectoins, Kol_MBSlave4xxx_connectoins, true);

  // B8: display names.
  for (int32_t i = 1; i <= kolTXT; ++i) Tx[i].Rus_name = r.Text();

  // B9 to B13.
  Use_Modbus_TCP_Slave = r.Flag();
  Modbus_TCP_Slave_Port = r.Int();
  Kol_Names_Goto = Count(r);
  SizeTable(Names_Goto, Kol_Names_Goto, 4);
  for (int32_t i = 1; i <= Kol_Names_Goto && r.More(); ++i) {
    Names_Goto[i].Name_Param = r.Text();
    Names_Goto[i].Name_Sheme = r.Text();
  }
  InTERval_m = r.Int();
  if (InTERval_m < 500) InTERval_m = 1000;
  Password_Gpr = r.Text();
  Use_IEC_104_Slave = r.Flag();
  IEC_104_Slave_Port = r.Int();

  // B14: object and register names.
  for (int32_t i = 1; i <= kolTXT; ++i) {
    Tx[i].Obj_Rus_Name = r.Text();
    Tx[i].Obj_Eng_Name = r.Text();
    Tx[i].Reg_Name = r.Text();
  }

  // B15: old user list (capacity 70; surplus read and dropped).
  int32_t n = Count(r);
  Kol_Users_old = Capped(n, 70);
  for (int32_t i = 1; i <= n && r.More(); ++i) {
    TUsers scratch;
    TUsers& u = i <= 70 ? Users_arr_old[i] : scratch;
    u.Login = r.Text();
    u.Password = r.Text();
    u.Full_Name = r.Text();
    u.Profession = r.Text();
    u.User_right = r.Int();
  }

  // B16 to B19.
  Show_alarms_zapusk = r.Flag();
  for (int k = 0; k < 4; ++k) r.Int();
  Zapret_Upravl_if_Not_Reg = r.Flag();
  Use_Demilit_zone = r.Flag();
  Master_slave_demil_zone = r.Int();
  TCP_Port_demil_zone = r.Int();
  IP_Adr_demil_zone = r.Text();
  for (int k = 0; k < 3; ++k) r.Int();

  // B20: per-tag switches.
  for (int32_t i = 1; i <= kolTXT; ++i) {
    Tx2& t = Tx[i];
    t.diskr_perem = r.Flag();
    t.Arch_Ghurnal = r.Flag();
    t.Arch_Izmen = r.Flag();
    t.Arch_Interval = r.Flag();
    t.Ar_Zn_period = r.Int();
    t.Ar_Ed_Perid = r.Int();
  }

  // B21 to B24.
  Can_Arch_To_DB_SQL = r.Flag();
  for (int32_t i = 1; i <= Kol_Alarms_All; ++i) {
    Alarms_All[i].Message_Snyatie = r.Text();
    Alarms_All[i].Arch_To_Gh = r.Flag();
  }
  UseWebServer = r.Flag();
  Port_WebServ = r.Int();
  Arch_TI_Ed_period = r.Int();
  Arch_TI_Zn_period = r.Int();
  IEC_104_Slave_W = r.Int();
  IEC_104_Slave_K = r.Int();
  if (IEC_104_Slave_W < 2) IEC_104_Slave_W = 8;
  if (IEC_104_Slave_K < 2) IEC_104_Slave_K = 12;
  time_Archiv_file_format = r.Text();
  time_Archiv_file_format_new = r.Text();

  // B25 to B28.
  for (int32_t i = 1; i <= Kol_MBSlave1xxx_connectoins; ++i) MBSlave1xxx_connectoins[i].ADDR_TU_IEC104 = r.Int();
  Is_Tray_Icon = r.Flag();
  Razresh_from_IP_Is = r.Flag();
  n = Count(r);
  Kol_Razresh_from_IP = Capped(n, 200);
  for (int32_t i = 1; i <= n && r.More(); ++i) {
    TRazr_IP scratch;
    TRazr_IP& a = i <= 200 ? Razresh_from_IP_arr[i] : scratch;
    a.IP_ = r.Text();
    a.comment = r.Text();
  }
  for (int32_t i = 1; i <= Kol_MBSlave1xxx_connectoins; ++i) {
    MBSlave1xxx_connectoins[i].Type_Inf_TS = r.Int();
    MBSlave1xxx_connectoins[i].Name_Perem_Invers = r.Text();
  }
  TS_without_time = r.Flag();

  // B29: arrays (capacity 2).
  n = Count(r);
  Kol_arrays_v = Capped(n, 2);
  for (int32_t i = 1; i <= n && r.More(); ++i) {
    T_arrays scratch;
    T_arrays& a = i <= 2 ? t_arrays_v[i] : scratch;
    a.Name = r.Text();
    a.comment = r.Text();
    a.Count = r.Int();
  }

  // B30: reports (capacity 2, cells 2 by 2); every cell line is read, column by column.
  n = Count(r);
  Kol_reports_v = Capped(n, 2);
  for (int32_t i = 1; i <= n && r.More(); ++i) {
    T_reports scratch;
    T_reports& rep = i <= 2 ? t_reports_v[i] : scratch;
    rep.Name = r.Text();
    rep.comment = r.Text();
    int32_t cols = Count(r);
    rep.Col_Count = Capped(cols, 2);
    int32_t rows = Count(r);
    rep.Row_conut = Capped(rows, 2);
    rep.FileXLT = r.Text();
    for (int32_t c = 1; c <= cols && r.More(); ++c)
      for (int32_t w = 1; w <= rows && r.More(); ++w) {
        std::string cell = r.Text();
        if (c <= 2 && w <= 2) rep.Val[c][w] = std::move(cell);
      }
  }

  // B31: the marker.
  return r.Text();
}

}  // namespace gpr
