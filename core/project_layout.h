// The project file main.gprutf8, line by line: the one description the loader reads through,
// the tests write through and DescribeProjectLayout lists (see core/file_layout.h for the
// words). The file has three parts read one after the other; the marker line at the end of
// part B decides whether part C follows. "Kept" below means stored and acted on by nothing.
#pragma once
#include <cstdint>
#include <vector>

#include "core/file_layout.h"

namespace gpr {

using layout::Line;

// The file's settings that are single values, by name. The loader binds each to the global
// of that name and the tests' records hold a value of each, so both meet the layout under the
// same names. (Where a setting stands in the file is the layout's business below.)
#define GPR_SETTINGS(X)                                                                                  \
  X(kolTXTperemE) X(KolELPerem) X(INTERValOFEXCELM) X(PathdataTofile)                                    \
  X(ComPortMBSlave_Port) X(ComPortMBSlave_BaudRate) X(ComPortMBSlave_StopBits)                           \
  X(ComPortMBSlave_Parity_Bits) X(ModbusSlave_Adress) X(Show_prop_MB_slave_in_runtime) X(Use_ModbusSlave) \
  X(Use_Modbus_TCP_Slave) X(Modbus_TCP_Slave_Port) X(InTERval_m) X(Password_Gpr) X(Use_IEC_104_Slave)    \
  X(IEC_104_Slave_Port) X(Show_alarms_zapusk) X(Zapret_Upravl_if_Not_Reg) X(Use_Demilit_zone)           \
  X(Master_slave_demil_zone) X(TCP_Port_demil_zone) X(IP_Adr_demil_zone) X(Can_Arch_To_DB_SQL)          \
  X(UseWebServer) X(Port_WebServ) X(Arch_TI_Ed_period) X(Arch_TI_Zn_period) X(IEC_104_Slave_W)          \
  X(IEC_104_Slave_K) X(time_Archiv_file_format) X(time_Archiv_file_format_new) X(Is_Tray_Icon)          \
  X(Razresh_from_IP_Is) X(TS_without_time)                                                               \
  X(Active2) X(COM_Port2) X(Skorost2_) X(Parity_Bits2) X(Use_MB_TCP2) X(RTU_over_TCP) X(RTU_over_TCP2)   \
  X(MB_TCP_Port2) X(MBslave_client) X(MBslave_client2) X(MBslave_client_IP_v) X(MBslave_client_IP2_v)   \
  X(MBslave_client_port) X(MBslave_client_port2) X(iec104_client_v) X(iec104_client_IP)                 \
  X(iec104_client_port) X(UseWebServer_svg) X(Port_WebServ_svg) X(OPC_UA_use) X(OPC_UA_writable)        \
  X(OPC_UA_by_pwd) X(OPC_UA_Port) X(OPC_UA_username) X(OPC_UA_password) X(OPC_UA_Control_podkl)         \
  X(OPC_UA_Timeout_of_control) X(IEC_104_Slave_T0) X(IEC_104_Slave_T1) X(IEC_104_Slave_T2)              \
  X(IEC_104_Slave_T3) X(IEC_104_Slave_log_min) X(IEC_104_Slave_log_max) X(TI_without_time)              \
  X(Password_for_upload_conf)

// The marker line's text that opens part C.
inline constexpr const char* kMarker = "VirUzere";

// The lines of one tag in part A.
template <class V, class T>
void TagBlock(V& v, T& t) {
  // These 17 values form one group and are taken through n in exactly this order: both x edges
  // come before both y edges, and the reals come last. The visitor calls follow the file, so a
  // call moved, added or dropped here shifts whatever is read after it.
  v.Numbers({"tag_numbers", "14 integers, then 3 reals"}, [&](auto& n) {
    n.Int(t.x1, {"x1", "left edge in the editor; kept"});
    n.Int(t.x2, {"x2", "right edge in the editor; kept"});
    n.Int(t.y1, {"y1", "top edge in the editor; kept"});
    n.Int(t.y2, {"y2", "bottom edge in the editor; kept"});
    n.Int(t.maxLength, {"maxLength", "kept"});
    n.Int(t.Index, {"Index", "kept"});
    n.Int(t.min, {"min", "kept"});
    n.Int(t.max, {"max", "kept"});
    n.Int(t.Napravl_retrans_IEC_or_ModBus, {"Napravl_retrans_IEC_or_ModBus", "direction 0 to 3; any other is 0"});
    // A correction, not a value of the file, which is why it goes through v while the group is
    // read through n. Directions 0 and 3 stay as they are; -1 and 4 both become 0.
    v.OnLoad(t.Napravl_retrans_IEC_or_ModBus, [](auto& d) {
      if (d < 0 || d > 3) d = 0;
    });
    n.Int(t.Rezerv2, {"Rezerv2", "kept"});
    n.Int(t.Rezerv3, {"Rezerv3", "kept"});
    n.Int(t.Rezerv4, {"Rezerv4", "kept"});
    n.Int(t.Rezerv5, {"Rezerv5", "kept"});
    n.Int(t.Rezerv6, {"Rezerv6", "kept"});
    n.Real(t.Rezervfloat1, {"Rezervfloat1", "kept"});
    n.Real(t.Rezervfloat2, {"Rezervfloat2", "kept"});
    n.Real(t.Rezervfloat3, {"Rezervfloat3", "kept"});
  });
  v.Text(t.Text, {"Text", "the value text the tag starts with"});
  v.Flag(t.here, {"here", "kept"});
  // Colour, size and name of the font stand here, but its style comes later, in the tag_kind
  // group. The calls follow the file and not the grouping of the fields.
  v.Int(t.font.color, {"font.color", "display colour; kept"});
  v.Int(t.font.size, {"font.size", "display font size; kept"});
  v.Text(t.font.Name, {"font.Name", "display font name; kept"});
  v.Text(t.AppName, {"AppName", "the source the tag is bound to: a Modbus device, an OPC UA client connection or a settings file"});
  v.Text(t.TopicName, {"TopicName", "within the source: a register tag's name (\"Alarm\" for the link status), a node id or a section"});
  v.Text(t.ItemName, {"ItemName", "the tag's formula; for a settings-file tag also its key"});
  // Formula has no line of its own in the file; it starts as a copy of ItemName. The hook takes
  // the whole tag because it touches two fields, and it must stay below the ItemName line, or it
  // would copy the text from before that line was read.
  v.OnLoad(t, [](auto& tag) { tag.Formula = tag.ItemName; });
  v.Numbers({"tag_kind", "3 integers"}, [&](auto& n) {
    n.Int(t.font.styleV, {"font.styleV", "display font style; kept"});
    n.Int(t.StrINFILE, {"StrINFILE", "kept"});
    // Since only the low 8 bits count, 379 (256 + 123) names the same source kind as 123.
    n.Int(t.slot, {"slot", "the source kind (123 a Modbus device, 124 an OPC UA client, 20 a settings file, ...); its low 8 bits count"});
  });
  v.Text(t.Path, {"Path", "for an OPC UA client tag the node's namespace index; else kept"});
  v.Text(t.perem, {"perem", "the tag's name, by which formulas, scripts, schemes and clients address it"});
  v.Text(t.StrRezerv1, {"StrRezerv1", "kept"});
  v.Text(t.StrRezerv2, {"StrRezerv2", "kept"});
  v.Text(t.StrRezerv3, {"StrRezerv3", "kept"});
  // Only the name stands here. The Lua scripts themselves come in part C, so at this point there
  // is nothing yet to match the name against.
  v.Text(t.Script, {"Script", "name of the Lua script that computes the tag, if any"});
}

// Part A: the tags, the alarm types and older device settings.
template <class V, class P>
void LayoutPartA(V& v, P& p) {
  v.Section("A", "the tags, the alarm types and older device settings");
  // Dropped lines must still be walked, because their count alone tells where the next table
  // begins. A count of 3 makes four lines here: the count and three texts.
  v.Table(p.old_texts, {"old_texts", "a count, then that many text lines an older editor wrote; read and dropped"},
          "text", [&](auto& s) { v.Text(s, {"old_text", "read and dropped"}); });
  v.Table(p.old_entries, {"old_entries", "a count of older entries; read and dropped"}, "entry", [&](auto& e) {
    v.Text(e.text, {"old_entry_text", "read and dropped"});
    // An entry is one line long when its text is empty and three lines otherwise, so the text has
    // to be read before the test. Two entries, the first of them empty, take 1 + 3 lines after the
    // count.
    v.When(!e.text.empty(), "when that text is not empty", [&] {
      v.Int(e.number, {"old_entry_number", "read and dropped"});
      v.Text(e.text2, {"old_entry_text2", "read and dropped"});
    });
  });
  // Unlike the two tables above, this block has no count in the file. The number of lines is the
  // size p.old_lines already has, so that size is part of the file format.
  v.Each(p.old_lines, "old line", [&](auto& s) { v.Text(s, {"old_line", "read and dropped"}); });

  // Devices past the ninth go through the same calls as the kept ones, which keeps the reading
  // position right for the table that follows.
  v.Table(p.ModBus_Prop,
          {"KolModBus", "number of Modbus devices of the older form; the first 9 are kept, the rest read and dropped"},
          "older Modbus device", [&](auto& m) {
            v.Text(m.Name, {"Name", "kept"});
            v.Text(m.port, {"port", "kept"});
            v.Text(m.EON, {"EON", "parity; kept"});
            v.Numbers({"device_numbers", "13 integers"}, [&](auto& n) {
              n.Int(m.Skorost, {"Skorost", "baud rate; kept", nullptr, "baud"});
              n.Int(m.KolBit, {"KolBit", "data bits; kept"});
              // With the low 8 bits kept, a line holding 258 would be stored as 2.
              n.Int(m.OneOrTwo, {"OneOrTwo", "stop bits; its low 8 bits are kept"});
              n.Int(m.AdressOfUstr, {"AdressOfUstr", "unit address; kept"});
              n.Int(m.NachReg_1xxx, {"NachReg_1xxx", "first discrete input; kept"});
              n.Int(m.DlinaZprosa_1xxx, {"DlinaZprosa_1xxx", "discrete inputs per request; kept"});
              n.Int(m.NachReg_4xxx, {"NachReg_4xxx", "first holding register; kept"});
              n.Int(m.DlinaZprosa_4xxx, {"DlinaZprosa_4xxx", "holding registers per request; kept"});
              n.Int(m.NachReg_0xxx, {"NachReg_0xxx", "first coil; kept"});
              n.Int(m.DlinaZprosa_0xxx, {"DlinaZprosa_0xxx", "coils per request; kept"});
              // The three flags belong to the group's 13 integers. They come in the order 0xxx,
              // 1xxx, 4xxx, whereas the register ranges above come as 1xxx, 4xxx, 0xxx; copying
              // one order to the other would attach values to the wrong table.
              n.Flag(m.IsOpros_0xxx, {"IsOpros_0xxx", "coils are polled; kept"});
              n.Flag(m.IsOpros_1xxx, {"IsOpros_1xxx", "discrete inputs are polled; kept"});
              n.Flag(m.IsOpros_4xxx, {"IsOpros_4xxx", "holding registers are polled; kept"});
            });
            v.Int(m.TimeOut, {"TimeOut", "reply time-out; kept"});
          });
  // Here the baud rate, address and time-out are text lines, not numbers as for the Modbus devices
  // above. A count of 32 means 160 lines to walk, of which the first 30 devices' 150 are kept.
  v.Table(p.CE6850_Prop,
          {"KolCE6850_Prop", "number of CE6850 devices; the first 30 are kept, the rest read and dropped"},
          "CE6850 device", [&](auto& c) {
            v.Text(c.Name, {"Name", "kept"});
            v.Text(c.port, {"port", "kept"});
            v.Text(c.Skorost, {"Skorost", "baud rate; kept"});
            v.Text(c.Adress, {"Adress", "address; kept"});
            v.Text(c.TimeOut, {"TimeOut", "time-out; kept"});
          });

  // The count is taken apart from the tag lines because it serves far more than the next call:
  // parts B and C go over p.tags many times with no count of their own. A wrong number here would
  // therefore misplace nearly everything below.
  v.Count(p.tags, {"kolTXT", "number of tags, 0 to 15000; more refuses the file"});
  // In this walk all the lines of TagBlock for one tag stand together before the next tag begins.
  // The later walks add a few lines per tag at a time.
  v.Each(p.tags, "tag", [&](auto& t) { TagBlock(v, t); });

  // Carries a count across other lines: it stands third in the number group, but its records begin
  // only after the data folder line.
  int32_t oldRecords = 0;
  v.Numbers({"older_counts", "4 integers"}, [&](auto& n) {
    n.Int(p.kolTXTperemE, {"kolTXTperemE", "kept"});
    n.Int(p.KolELPerem, {"KolELPerem", "kept"});
    oldRecords = n.Count(p.Sl10, {"KolSl10", "number of the older records below; kept"});
    n.Int(p.INTERValOFEXCELM, {"INTERValOFEXCELM", "kept"});
  });
  // Stored in a field of its own, so this line and the later one of the same name are told apart.
  // Both calls are needed, since both lines are in the file.
  v.Text(p.PathdataTofile_first, {"PathdataTofile", "a data folder; replaced by the same line after the records"});
  // Takes its length from oldRecords instead of reading a count here. With KolSl10 at 2, six lines
  // follow: text, number and real, twice.
  v.Entries(p.Sl10, oldRecords, "older record", [&](auto& e) {
    v.Text(e.text, {"Sl10_text", "read and dropped"});
    v.Int(e.number, {"Sl10_number", "read and dropped"});
    v.Real(e.real, {"Sl10_real", "read and dropped"});
  });
  v.Text(p.PathdataTofile, {"PathdataTofile", "the data folder again; this one stays. Kept"});

  v.Table(p.OPC_OBJ_Prop,
          {"KolOPC_Objects", "number of older OPC server objects; the first 30 are kept, the rest read and dropped"},
          "OPC server object", [&](auto& o) {
            v.Text(o.ServerName, {"ServerName", "kept"});
            v.Text(o.ComputerName, {"ComputerName", "kept"});
            v.Int(o.Interval, {"Interval", "update interval; kept"});
            v.Text(o.OBJ_OPC_Name, {"OBJ_OPC_Name", "kept"});
          });
  // The table gets its size here and is visited again in part B, which adds the clearing message
  // and one flag for each type, in the same order and without a new count.
  v.Table(p.Alarms_All, {"Kol_Alarms_All", "number of alarm types"}, "alarm type", [&](auto& a) {
    v.Text(a.Name, {"Name", "kept"});
    v.Text(a.Message_alarm, {"Message_alarm", "kept"});
    v.Text(a.Uslove_if_Logic, {"Uslove_if_Logic", "condition; kept"});
    v.Int(a.Logical_Numeric, {"Logical_Numeric", "kept"});
    v.Int(a.Priority, {"Priority", "kept"});
    v.Text(a.Wave, {"Wave", "sound file; kept"});
    v.Int(a.Color_background, {"Color_background", "kept"});
    v.Int(a.Color_font, {"Color_font", "kept"});
    v.Int(a.Font_Style, {"Font_Style", "kept"});
    v.Int(a.Use_This_Style_font, {"Use_This_Style_font", "kept"});
  });
}

// One entry of the Modbus-slave register tables of part B.
template <class V, class C>
void SlaveConnection(V& v, C& c, bool withType) {
  // Serves all three slave tables. A coil or discrete input takes two lines and a holding register
  // three, so withType must match the table: with the wrong value the next entry's name would be
  // read from the wrong line.
  v.Text(c.Name_Perem, {"Name_Perem", "tag name; kept"});
  v.Int(c.Nomer_Reg, {"Nomer_Reg", "register number; kept"});
  if (withType) v.Int(c.Type4xxx, {"Type4xxx", "data type; kept"});
  // A working flag that the file does not hold. Resetting it on load keeps a result from an
  // earlier load out of the new entry.
  v.OnLoad(c.if_find, [](auto& found) { found = false; });
}

// Part B: display and object names, archive switches, the classic web server, the interval
// archive's period and older settings that are kept; it ends with the marker line.
template <class V, class P>
void LayoutPartB(V& v, P& p) {
  v.Section("B", "display and object names, archive switches, the classic web server and older settings");
  // Baud rate, stop bits and parity are texts here, while the unit address below is a number; the
  // kind of each call has to fit the field it fills.
  v.Text(p.ComPortMBSlave_Port, {"ComPortMBSlave_Port", "serial port of the Modbus slave; kept"});
  v.Text(p.ComPortMBSlave_BaudRate, {"ComPortMBSlave_BaudRate", "its baud rate; kept"});
  v.Text(p.ComPortMBSlave_StopBits, {"ComPortMBSlave_StopBits", "its stop bits; kept"});
  v.Text(p.ComPortMBSlave_Parity_Bits, {"ComPortMBSlave_Parity_Bits", "its parity; kept"});
  v.Int(p.ModbusSlave_Adress, {"ModbusSlave_Adress", "its unit address; kept"});
  v.Flag(p.Show_prop_MB_slave_in_runtime, {"Show_prop_MB_slave_in_runtime", "kept"});
  v.Flag(p.Use_ModbusSlave, {"Use_ModbusSlave", "the Modbus slave is on; kept"});

  // The three slave register tables: their counts first (each table gets 4 spare entries).
  const int32_t coils =
      v.Count(p.MBSlave0xxx, {"Kol_MBSlave0xxx_connectoins", "number of slave coils (below)"});
  // The three counts stand together before any entry, so they are held in locals until the entries
  // come. With 2 coils, 1 input and 3 registers, the three count lines are followed by 4, 2 and 9
  // lines.
  const int32_t inputs =
      v.Count(p.MBSlave1xxx, {"Kol_MBSlave1xxx_connectoins", "number of slave discrete inputs (below)"});
  const int32_t registers =
      v.Count(p.MBSlave4xxx, {"Kol_MBSlave4xxx_connectoins", "number of slave holding registers (below)"});
  // No tag has a slave register until part C gives it one.
  v.OnLoad(p.tags, [](auto& tags) {
    // Slots are counted from 1 to Size() inclusive, as slot 0 holds no tag. If the file ends with
    // part B, these -1 values stay; otherwise part C overwrites them tag by tag.
    for (int32_t i = 1; i <= tags.Size(); ++i) {
      tags.Slot(i).MB_NomerReg = -1;
      tags.Slot(i).MB_TypeReg = -1;
    }
  });
  // The lengths passed are the counts from the file and not the table sizes, which also cover the
  // spare entries. The order coils, inputs, registers is the same as that of the counts.
  v.Entries(p.MBSlave0xxx, coils, "slave coil", [&](auto& c) { SlaveConnection(v, c, false); });
  v.Entries(p.MBSlave1xxx, inputs, "slave discrete input", [&](auto& c) { SlaveConnection(v, c, false); });
  v.Entries(p.MBSlave4xxx, registers, "slave holding register", [&](auto& c) { SlaveConnection(v, c, true); });

  // From here on the file is laid out by kind of line: first this name for all the tags, then
  // other settings, then the next few lines for all the tags again. Each such walk relies on the
  // tag count from part A.
  v.Each(p.tags, "tag", [&](auto& t) {
    v.Text(t.Rus_name, {"Rus_name", "the display name; an empty one becomes the tag's name"});
  });
  v.Flag(p.Use_Modbus_TCP_Slave, {"Use_Modbus_TCP_Slave", "the Modbus TCP slave is on; kept"});
  v.Int(p.Modbus_TCP_Slave_Port, {"Modbus_TCP_Slave_Port", "its TCP port; kept"});
  v.Table(p.Names_Goto, {"Kol_Names_Goto", "number of jump targets (4 spare entries); kept"}, "jump target",
          [&](auto& g) {
            v.Text(g.Name_Param, {"Name_Param", "kept"});
            v.Text(g.Name_Sheme, {"Name_Sheme", "kept"});
          });
  v.Int(p.InTERval_m, {"InTERval_m", "an update period; below 500 means 1000. Kept", nullptr, "ms"});
  // A short period is replaced, not raised to the limit: 499 becomes 1000 while 500 stays 500.
  v.OnLoad(p.InTERval_m, [](auto& ms) {
    if (ms < 500) ms = 1000;
  });
  v.Text(p.Password_Gpr, {"Password_Gpr", "the editor's password; kept, never shown"});
  v.Flag(p.Use_IEC_104_Slave, {"Use_IEC_104_Slave", "the IEC 104 slave is on; kept"});
  v.Int(p.IEC_104_Slave_Port, {"IEC_104_Slave_Port", "its TCP port; kept"});
  // Three lines per tag, kept together: object, English object and register name of tag 1, then
  // those of tag 2. Add_Record_To_Reg puts Obj_Rus_Name right after the time in a journal line.
  v.Each(p.tags, "tag", [&](auto& t) {
    v.Text(t.Obj_Rus_Name, {"Obj_Rus_Name", "name of the plant object, the prefix of the tag's journal lines"});
    v.Text(t.Obj_Eng_Name, {"Obj_Eng_Name", "the object's name in English, shown in the classic tables"});
    v.Text(t.Reg_Name, {"Reg_Name", "register name, shown in the classic tables"});
  });
  // A separate list from the web users of part C, which go to p.users. With a count of 72, the
  // last two users' ten lines are still walked before the next setting is read.
  v.Table(p.Users_old,
          {"Kol_Users_old", "number of users of the older user list; the first 70 are kept, the rest read and dropped"},
          "older user", [&](auto& u) {
            v.Text(u.Login, {"Login", "kept"});
            v.Text(u.Password, {"Password", "kept, never shown"});
            v.Text(u.Full_Name, {"Full_Name", "kept"});
            v.Text(u.Profession, {"Profession", "kept"});
            v.Int(u.User_right, {"User_right", "kept"});
          });
  v.Flag(p.Show_alarms_zapusk, {"Show_alarms_zapusk", "kept"});
  // Another block without a count in the file; its length is the size p.old_numbers_after_alarms
  // already has. The same holds for the block after the demilitarised zone's settings.
  v.Each(p.old_numbers_after_alarms, "old number",
         [&](auto& x) { v.Int(x, {"old_number", "read and dropped"}); });
  v.Flag(p.Zapret_Upravl_if_Not_Reg, {"Zapret_Upravl_if_Not_Reg", "kept"});
  v.Flag(p.Use_Demilit_zone, {"Use_Demilit_zone", "the link to a demilitarised zone is on; kept"});
  v.Int(p.Master_slave_demil_zone, {"Master_slave_demil_zone", "its role; kept"});
  v.Int(p.TCP_Port_demil_zone, {"TCP_Port_demil_zone", "its TCP port; kept"});
  v.Text(p.IP_Adr_demil_zone, {"IP_Adr_demil_zone", "its host; kept"});
  v.Each(p.old_numbers_after_dmz, "old number",
         [&](auto& x) { v.Int(x, {"old_number", "read and dropped"}); });
  // Six lines per tag. Arch_Interval is the switch Archiv_Izmer_by_timer tests: a tag with it on
  // gets a cell in the rows of "archiv.csv", in the order of the tag numbers.
  v.Each(p.tags, "tag", [&](auto& t) {
    v.Flag(t.diskr_perem, {"diskr_perem", "a discrete tag"});
    v.Flag(t.Arch_Ghurnal, {"Arch_Ghurnal", "its changes go to the event journal"});
    v.Flag(t.Arch_Izmen, {"Arch_Izmen", "its changes go to the change archive"});
    v.Flag(t.Arch_Interval, {"Arch_Interval", "it is written to the interval archive"});
    v.Int(t.Ar_Zn_period, {"Ar_Zn_period", "kept"});
    v.Int(t.Ar_Ed_Perid, {"Ar_Ed_Perid", "kept"});
  });
  v.Flag(p.Can_Arch_To_DB_SQL, {"Can_Arch_To_DB_SQL", "the change pipeline records each change's context early"});
  // Second visit to the alarm types, two lines for each. It reads no count, so it depends on the
  // size the table got in part A.
  v.Each(p.Alarms_All, "alarm type", [&](auto& a) {
    v.Text(a.Message_Snyatie, {"Message_Snyatie", "message when the alarm clears; kept"});
    v.Flag(a.Arch_To_Gh, {"Arch_To_Gh", "kept"});
  });
  v.Flag(p.UseWebServer, {"UseWebServer", "the classic web server runs"});
  v.Int(p.Port_WebServ, {"Port_WebServ", "its TCP port"});
  // The unit comes before the value: 1 followed by 15 is a period of 15 minutes, and 2 followed by
  // 1 is one hour.
  v.Int(p.Arch_TI_Ed_period, {"Arch_TI_Ed_period", "unit of the interval archive's period: 0 seconds, 1 minutes, 2 hours"});
  // No load hook changes this value, unlike the windows below: a 0 is stored as 0, and taking it
  // as 10 is left to the code that uses the period.
  v.Int(p.Arch_TI_Zn_period, {"Arch_TI_Zn_period", "the interval archive's period in the unit the line above gives (0 is taken as 10)", nullptr, "s/min/h"});
  v.Int(p.IEC_104_Slave_W, {"IEC_104_Slave_W", "IEC 104 slave window; below 2 means 8. Kept"});
  v.Int(p.IEC_104_Slave_K, {"IEC_104_Slave_K", "IEC 104 slave send window; below 2 means 12. Kept"});
  // The limits are separate for the two windows: a W of 0 or 1 becomes 8 and a K of 0 or 1 becomes
  // 12, while 2 and above are left as read. Negative values are replaced too.
  v.OnLoad(p.IEC_104_Slave_W, [](auto& w) {
    if (w < 2) w = 8;
  });
  v.OnLoad(p.IEC_104_Slave_K, [](auto& k) {
    if (k < 2) k = 12;
  });
  v.Text(p.time_Archiv_file_format, {"time_Archiv_file_format", "kept"});
  v.Text(p.time_Archiv_file_format_new, {"time_Archiv_file_format_new", "kept"});
  // The discrete inputs get their IEC 104 address in this walk, away from their name and register
  // number. The holding registers get theirs only in part C, so a file that ends at the marker
  // gives them none.
  v.Each(p.MBSlave1xxx, "slave discrete input",
         [&](auto& c) { v.Int(c.ADDR_TU_IEC104, {"ADDR_TU_IEC104", "its IEC 104 address; kept"}); });
  v.Flag(p.Is_Tray_Icon, {"Is_Tray_Icon", "kept"});
  v.Flag(p.Razresh_from_IP_Is, {"Razresh_from_IP_Is", "kept"});
  v.Table(p.Razresh_from_IP,
          {"Kol_Razresh_from_IP", "number of allowed addresses; the first 200 are kept, the rest read and dropped"},
          "allowed address", [&](auto& a) {
            v.Text(a.IP_, {"IP_", "kept"});
            v.Text(a.comment, {"comment", "kept"});
          });
  // Two more lines for each discrete input. They cannot be joined to the address walk above,
  // because the tray, address switch and allowed address lines stand between the two.
  v.Each(p.MBSlave1xxx, "slave discrete input", [&](auto& c) {
    v.Int(c.Type_Inf_TS, {"Type_Inf_TS", "kept"});
    v.Text(c.Name_Perem_Invers, {"Name_Perem_Invers", "kept"});
  });
  v.Flag(p.TS_without_time, {"TS_without_time", "kept"});
  v.Table(p.arrays_v, {"Kol_arrays_v", "number of arrays; the first 2 are kept, the rest read and dropped"}, "array",
          [&](auto& a) {
            v.Text(a.Name, {"Name", "kept"});
            v.Text(a.comment, {"comment", "kept"});
            v.Int(a.Count, {"Count", "kept"});
          });
  v.Table(p.reports_v, {"Kol_reports_v", "number of reports; the first 2 are kept, the rest read and dropped"},
          "report", [&](auto& r) {
            v.Text(r.Name, {"Name", "kept"});
            v.Text(r.comment, {"comment", "kept"});
            // Both counts come before the FileXLT line and the cells after it, so the counts are
            // held in locals. A report of 3 columns and 4 rows has 12 cell lines, all rows of the
            // first column first, of which 2 by 2 are kept.
            const int32_t cols = v.CappedCount(r.Col_Count, 2, {"Col_Count", "number of columns; 2 are kept"});
            const int32_t rows = v.CappedCount(r.Row_conut, 2, {"Row_conut", "number of rows; 2 are kept"});
            v.Text(r.FileXLT, {"FileXLT", "kept"});
            v.Cells(r, cols, rows, {"Val", "one text line per cell, column by column; 2 by 2 are kept"});
          });
  // Has to stay the last line of part B: ProjectLayout tests the stored text as soon as
  // LayoutPartB returns, and that decides whether anything more is read.
  v.Text(p.marker, {"marker", "exactly \"VirUzere\" when part C follows; any other text ends the file"});
}

// Part C: per-tag slave registers, control modes and alarm limits, and the configuration of
// the outgoing links, the mimic web server, the web users, scripts, databases and OPC UA.
template <class V, class P>
void LayoutPartC(V& v, P& p) {
  v.Section("C", "slave registers, control and alarm limits of the tags; web, script, database and OPC UA settings");
  // Five lines per tag. The first two replace the -1 that part B gave every tag as "no slave
  // register".
  v.Each(p.tags, "tag", [&](auto& t) {
    v.Int(t.MB_NomerReg, {"MB_NomerReg", "Modbus-slave register number, shown in the classic tables"});
    v.Int(t.MB_TypeReg, {"MB_TypeReg", "Modbus-slave register table; kept"});
    v.Int(t.IEC_Type_Invers, {"IEC_Type_Invers", "kept"});
    v.Int(t.MB_Type4xxxx, {"MB_Type4xxxx", "Modbus-slave register encoding; 0 means 1. Kept"});
    // Only 0 is replaced; other encodings are stored as they were read.
    v.OnLoad(t.MB_Type4xxxx, [](auto& type) {
      if (type == 0) type = 1;
    });
    v.Int(t.IEC_Type_TS, {"IEC_Type_TS", "kept"});
  });

  v.Flag(p.Active2, {"Active2", "kept"});
  v.Text(p.COM_Port2, {"COM_Port2", "kept"});
  v.Int(p.Skorost2_, {"Skorost2_", "kept"});
  v.Text(p.Parity_Bits2, {"Parity_Bits2", "kept"});
  v.Flag(p.Use_MB_TCP2, {"Use_MB_TCP2", "kept"});
  v.Flag(p.RTU_over_TCP, {"RTU_over_TCP", "kept"});
  v.Flag(p.RTU_over_TCP2, {"RTU_over_TCP2", "kept"});
  v.Int(p.MB_TCP_Port2, {"MB_TCP_Port2", "kept"});
  // Links 1 and 2 are interleaved: both switches, then both hosts, then both ports. Link 3 has its
  // three lines together below, so the two patterns must not be mixed up.
  v.Flag(p.MBslave_client, {"MBslave_client", "outgoing link 1 runs"});
  v.Flag(p.MBslave_client2, {"MBslave_client2", "outgoing link 2 runs"});
  v.Text(p.MBslave_client_IP_v, {"MBslave_client_IP_v", "host of outgoing link 1"});
  v.Text(p.MBslave_client_IP2_v, {"MBslave_client_IP2_v", "host of outgoing link 2"});
  v.Int(p.MBslave_client_port, {"MBslave_client_port", "TCP port of outgoing link 1"});
  v.Int(p.MBslave_client_port2, {"MBslave_client_port2", "TCP port of outgoing link 2"});
  v.Flag(p.iec104_client_v, {"iec104_client_v", "outgoing link 3 runs"});
  v.Text(p.iec104_client_IP, {"iec104_client_IP", "host of outgoing link 3"});
  v.Int(p.iec104_client_port, {"iec104_client_port", "TCP port of outgoing link 3"});

  // Sets the number of schemes for the rest of part C, where their documents, link flags, bindings
  // and backgrounds follow in separate walks. Those are matched by position alone, so the order of
  // the schemes must not change in between.
  v.Table(p.schemes, {"Kol_List_schemes", "number of mimic schemes (pages); scheme 1 is the start page"}, "scheme",
          [&](auto& s) {
            v.Text(s.Name_sh, {"Name_sh", "document name: the scheme is served as this name with \".html\""});
            v.Text(s.comment, {"comment", "title on the navigation button and the page; empty shows the name"});
            v.Text(s.Name_svg, {"Name_svg", "kept"});
            v.Int(s.Type_of, {"Type_of", "kept"});
          });
  v.Flag(p.UseWebServer_svg, {"UseWebServer_svg", "the mimic web server runs"});
  v.Int(p.Port_WebServ_svg, {"Port_WebServ_svg", "its TCP port"});
  // The documents come after the web server's two lines, hence a second walk. Each scheme gives
  // its document followed by its x and y before the next one starts.
  v.Each(p.schemes, "scheme", [&](auto& s) {
    v.List(s.SVG, {"SVG", "the scheme's SVG document, one item per line"});
    v.Int(s.x, {"x", "kept"});
    v.Int(s.y, {"y", "kept"});
  });
  v.Each(p.tags, "tag", [&](auto& t) {
    v.Int(t.Upravlenie, {"Upravlenie", "operator control: 0 none, 1 with a confirmation, 2 without"});
  });
  // Kept apart from the walk above on purpose of the format: three tags give three control modes
  // and then three analog flags. Joining the two walks would read the second tag's control mode as
  // the first tag's flag.
  v.Each(p.tags, "tag", [&](auto& t) { v.Flag(t.analog_perem, {"analog_perem", "an analog tag; kept"}); });

  v.Table(p.users_schemes, {"kol_List_users_schemes", "number of extra navigation buttons"}, "extra button",
          [&](auto& u) {
            v.Text(u.Name_sh, {"Name_sh", "the link target, used as it is"});
            // Fills the same field as the label two lines below. The value does not last, but the
            // call must remain, since the line is in the file.
            v.Text(u.comment, {"comment", "a first label; the one below replaces it"});
            v.Int(u.Type_of, {"Type_of", "without a label: 1 labels the button with the journal, 2 with the measurements"});
            // Replaces the first label even when this line is empty; the earlier text does not
            // come back, and Type_of then decides what the button shows.
            v.Text(u.comment, {"comment", "the button's label"});
            v.Int(u.x, {"x", "kept"});
            v.Int(u.y, {"y", "kept"});
          });
  // These records are held apart from the Lua scripts, which come later in p.lua_scripts. Their
  // Name_json is missing here and follows only after the database connections.
  v.Table(p.user_scripts, {"kol_User_scripts", "number of older script records; kept"}, "older script",
          [&](auto& s) {
            v.Text(s.Name_s, {"Name_s", "kept"});
            v.Text(s.comment, {"comment", "kept"});
            v.List(s.str_sc, {"str_sc", "source, one item per line; kept"});
            v.Int(s.Enable_s, {"Enable_s", "kept"});
            v.Int(s.Sposob_zapusk, {"Sposob_zapusk", "kept"});
          });
  v.Table(p.databases, {"kol_Database_connections", "number of SQL database connections"}, "database connection",
          [&](auto& d) {
            v.Text(d.Name_c, {"Name_c", "connection name, by which scripts address it"});
            v.Text(d.comment, {"comment", "kept"});
            v.List(d.Parameters, {"Parameters", "connection parameters, each name=value; secret values are never shown"});
            v.Int(d.Type_of, {"Type_of", "kept"});
            v.Int(d.Type_str, {"Type_str", "kept"});
            v.Text(d.DB_driver, {"DB_driver", "database driver name"});
          });
  // Completes the older scripts and then the extra buttons, one line for each entry. The two
  // tables have their own sizes, so the number of lines in one walk says nothing about the other.
  v.Each(p.user_scripts, "older script", [&](auto& s) { v.Text(s.Name_json, {"Name_json", "kept"}); });
  v.Each(p.users_schemes, "extra button",
         [&](auto& u) { v.Flag(u.DonNtShowLink, {"DonNtShowLink", "the button is not shown"}); });

  v.Table(p.users, {"kol_Users_prof", "number of web users"}, "web user", [&](auto& u) {
    v.Text(u.Name, {"Name", "login name"});
    v.Text(u.passw, {"passw", "password; never shown"});
    v.Text(u.comment, {"comment", "shown beside the name in the page head"});
    // Despite its name this is a list of what is denied: an empty list bars the user from no
    // scheme.
    v.List(u.Sheme_permission, {"Sheme_permission", "scheme documents the user may not open; \".html\" is added where missing"});
    v.OnLoad(u.Sheme_permission, [](auto& denied) {
      // Changes the items in place, so that they match the names under which schemes are served:
      // "pump" becomes "pump.html" and "pump.html" stays. The search covers the whole text and not
      // just its end, and an empty item becomes ".html".
      for (auto& s : denied)
        if (s.find(".html") == std::string::npos) s += ".html";
    });
    v.Flag(u.Use_TU, {"Use_TU", "the user may send commands"});
  });
  // Only a users block read to its end lets requests authenticate.
  v.OnLoad(p, [](auto& g, auto& reader) { g.Users_prof_complete = !reader.ReadPastEnd(); });

  // The order is not that of the levels: upper alarm, upper warning, lower alarm, lower warning.
  // Sorting these calls by height would swap the two lower limits of every tag.
  v.Each(p.tags, "tag", [&](auto& t) {
    v.Real(t.HiHiLevel, {"HiHiLevel", "upper alarm limit", nullptr, "the tag's own"});
    v.Real(t.HiLevel, {"HiLevel", "upper warning limit", nullptr, "the tag's own"});
    v.Real(t.LoLoLevel, {"LoLoLevel", "lower alarm limit", nullptr, "the tag's own"});
    v.Real(t.LoLevel, {"LoLevel", "lower warning limit", nullptr, "the tag's own"});
    v.Int(t.importance, {"importance", "event class: 0 none, 1 event, 2 warning, 3 alarm"});
  });
  // This right stands outside the users block, so it is read after Users_prof_complete has been
  // set and has no influence on it.
  v.Each(p.users, "web user", [&](auto& u) { v.Flag(u.Can_Kvitirov, {"Can_Kvitirov", "the user may acknowledge alarms"}); });
  v.Each(p.schemes, "scheme",
         [&](auto& s) { v.Flag(s.DonNtShowLink, {"DonNtShowLink", "no navigation button leads to the scheme"}); });
  // A table inside a walk: every scheme has its own count line, even with no bindings. Two schemes
  // with 2 and 0 bindings take 1 + 12 and then 1 line. The bindings go where p.ChangesOf points
  // for that scheme.
  v.Each(p.schemes, "scheme", [&](auto& s) {
    v.Table(p.ChangesOf(s), {"Kol_change_gr_prim", "number of the scheme's attribute and style bindings"}, "binding",
            [&](auto& c) {
              v.Text(c.ID, {"ID", "the SVG element's id"});
              v.Text(c.prop, {"prop", "the attribute or style property"});
              v.Text(c.attr_css, {"attr_css", "\"attr\" sets an attribute, \"css\" a style property"});
              v.Text(c.reshetka, {"reshetka", "put in front of a style value, such as \"#\" before a colour"});
              v.Text(c.eval_d, {"eval_d", "the expression over tags that gives the value"});
              // With 2, a value of 4660 is given as 001234, and a "#" in reshetka makes that the
              // CSS colour #001234.
              v.Int(c.dec_hex, {"dec_hex", "2 gives the value as six hexadecimal digits, anything else decimal"});
            });
  });

  v.Flag(p.OPC_UA_use, {"OPC_UA_use", "the OPC UA server runs"});
  v.Flag(p.OPC_UA_writable, {"OPC_UA_writable", "OPC UA clients may write"});
  // This switch decides whether the user name and password below matter; the port line stands
  // between the switch and the two, and has to be read there.
  v.Flag(p.OPC_UA_by_pwd, {"OPC_UA_by_pwd", "OPC UA login by user name and password instead of anonymous"});
  v.Int(p.OPC_UA_Port, {"OPC_UA_Port", "TCP port of the OPC UA server"});
  v.Text(p.OPC_UA_username, {"OPC_UA_username", "the OPC UA login's user name"});
  v.Text(p.OPC_UA_password, {"OPC_UA_password", "its password; never shown"});
  v.Flag(p.OPC_UA_Control_podkl, {"OPC_UA_Control_podkl", "kept"});
  v.Int(p.OPC_UA_Timeout_of_control, {"OPC_UA_Timeout_of_control", "kept"});

  // Here all six fields of a script stand together, Name_json included, unlike the older scripts
  // above. A tag refers to an entry by Name_s, so renaming a script means changing the tags'
  // Script lines in part A too.
  v.Table(p.lua_scripts, {"kol_LUA_scripts", "number of Lua scripts"}, "Lua script", [&](auto& s) {
    v.Text(s.Name_s, {"Name_s", "script name; a tag's Script names it"});
    v.Text(s.comment, {"comment", "description"});
    v.List(s.str_sc, {"str_sc", "the source, one item per line"});
    v.Int(s.Enable_s, {"Enable_s", "kept"});
    // Values without a meaning of their own, such as 1 and 3, fall under the last case: the script
    // runs only for the tags that name it.
    v.Int(s.Sposob_zapusk, {"Sposob_zapusk", "launch: 0 every second, 2 once at start, 4 as a web feed, 5 in its own thread, else as a tag script only"});
    v.Text(s.Name_json, {"Name_json", "for a web feed: the feed's name"});
  });
  // A tag of source kind 124 finds its connection by the name in its AppName and its node by
  // TopicName and Path. Those lines were read in part A, long before this table exists.
  v.Table(p.ua_clients, {"Kol_UA_Clients", "number of OPC UA client connections"}, "OPC UA client connection",
          [&](auto& c) {
            v.Text(c.Name, {"Name", "connection name; client tags name it in their AppName"});
            v.Text(c.ConnectionString1, {"ConnectionString1", "the server's endpoint address"});
            v.Text(c.user1, {"user1", "login user name"});
            v.Text(c.pwd1, {"pwd1", "login password; never shown"});
            v.Flag(c.IS_PWD, {"IS_PWD", "log in with user name and password instead of anonymously"});
            v.Int(c.Interval, {"Interval", "kept"});
          });

  // The holding registers' counterpart of the address walk in part B, again one line for each
  // register in the order of the table.
  v.Each(p.MBSlave4xxx, "slave holding register",
         [&](auto& c) { v.Int(c.ADDR_TU_IEC104, {"ADDR_TU_IEC104", "its IEC 104 address; kept"}); });
  v.Int(p.IEC_104_Slave_T0, {"IEC_104_Slave_T0", "IEC 104 time-out t0; below 2 means 30. Kept"});
  v.Int(p.IEC_104_Slave_T1, {"IEC_104_Slave_T1", "IEC 104 time-out t1; below 2 means 15. Kept"});
  v.Int(p.IEC_104_Slave_T2, {"IEC_104_Slave_T2", "IEC 104 time-out t2; below 2 means 10. Kept"});
  v.Int(p.IEC_104_Slave_T3, {"IEC_104_Slave_T3", "IEC 104 time-out t3; below 2 means 20. Kept"});
  // Each time-out is corrected on its own, without regard to the other three: a t0 of 1 becomes
  // 30, while 2 is kept. All four lines are read before the first correction.
  v.OnLoad(p.IEC_104_Slave_T0, [](auto& t) {
    if (t < 2) t = 30;
  });
  v.OnLoad(p.IEC_104_Slave_T1, [](auto& t) {
    if (t < 2) t = 15;
  });
  v.OnLoad(p.IEC_104_Slave_T2, [](auto& t) {
    if (t < 2) t = 10;
  });
  v.OnLoad(p.IEC_104_Slave_T3, [](auto& t) {
    if (t < 2) t = 20;
  });
  v.Flag(p.IEC_104_Slave_log_min, {"IEC_104_Slave_log_min", "kept"});
  v.Flag(p.IEC_104_Slave_log_max, {"IEC_104_Slave_log_max", "kept"});
  v.Flag(p.TI_without_time, {"TI_without_time", "kept"});
  v.Each(p.schemes, "scheme", [&](auto& s) {
    v.Text(s.BackGroundColor, {"BackGroundColor", "the page's background as a CSS colour; empty or \"0\" means \"#FFFFFF\""});
    // Only an empty text and "0" are replaced, so a page has a white background unless the file
    // names another. Any other text is kept as it is, with no test that it is a colour.
    v.OnLoad(s.BackGroundColor, [](auto& c) {
      if (c.empty() || c == "0") c = "#FFFFFF";
    });
  });
  v.Text(p.Password_for_upload_conf, {"Password_for_upload_conf", "password for downloading and uploading configuration files; never shown"});
  // The discrete inputs come first and the holding registers next; the coils have no such line.
  // Both walks use the table sizes set in part B.
  v.Each(p.MBSlave1xxx, "slave discrete input", [&](auto& c) { v.Flag(c.Not_USE_104, {"Not_USE_104", "kept"}); });
  v.Each(p.MBSlave4xxx, "slave holding register", [&](auto& c) { v.Flag(c.Not_USE_104, {"Not_USE_104", "kept"}); });
  // The last lines of the file. A line added after these moves none of the present ones, whereas
  // one added anywhere above shifts all that follow it, for the loader and the tests alike.
  v.Each(p.ua_clients, "OPC UA client connection",
         [&](auto& c) { v.Int(c.Type_of_server_insat_or_not, {"Type_of_server_insat_or_not", "kept"}); });
}

// The whole file.
template <class V, class P>
void ProjectLayout(V& v, P& p) {
  // Part A has to run first, since it gives the tags and alarm types the sizes that the later
  // walks depend on. Part B does the same for the slave tables.
  LayoutPartA(v, p);
  LayoutPartB(v, p);
  // The text is compared exactly, so a different case or a trailing space also leaves part C out.
  // The test must come after part B, which fills p.marker.
  v.When(p.marker == kMarker, "when the marker line holds exactly \"VirUzere\"", [&] { LayoutPartC(v, p); });
}

// The project file's lines as the layout gives them, for people (a docs page or its check).
std::vector<layout::LayoutLine> DescribeProjectLayout();

}  // namespace gpr
