// Modbus.cfg, line by line: the one description the loader reads through, the tests write
// through and DescribeModbusCfgLayout lists (see core/file_layout.h for the words). One value a
// line, blocks in a fixed order, each block going over all devices (and their groups and
// register tags) before the next. A number's label names it in the loader's error messages.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/file_layout.h"

namespace cfg {

using layout::Line;

// "Com1:" to "Com9:" name the serial ports "\\.\COM1" to "\\.\COM9".
inline std::string PortText(std::string port) {
  // The length must be exactly five, so "Com10:", "Com0:" and "COM1:" pass through unchanged, as
  // does a path already in the long form.
  if (port.size() == 5 && port.compare(0, 3, "Com") == 0 && port[3] >= '1' && port[3] <= '9' && port[4] == ':')
    return std::string("\\\\.\\COM") + port[3];
  return port;
}

// `f` holds the devices, the reserved number, the folder and the channels, and gives what sits
// apart from a device's own record: FirstGroupCount(d), Groups(d, device), Tags(g, device,
// group), Period(d, g, group), Phone(d, device) and DevsTimeout(d).
template <class V, class F>
void ModbusCfgLayout(V& v, F& f) {
  // The order of the calls below is the file format itself: lines carry no names, so adding,
  // dropping or moving a call shifts each value after it. The visitor decides what a call does;
  // LoadVisitor reads the next value into the referenced field, while a describing visitor only
  // lists the line.
  v.Section("device count", "the number of devices");
  // When loading, Count checks the number and stores it in the table before any device is visited.
  // The later blocks use Each, which takes the stored size, so they go over the same devices,
  // numbered from 1.
  const int32_t n = v.Count(f.devices, {"Kol_ModBus_dev", "number of devices, at most 160", "число устройств"});

  v.Section("devices", "each device's serial settings and register groups");
  v.Entries(f.devices, n, "device", [&](auto& d, int32_t di) {
    v.Text(d.Name, {"Name", "device name: tags bind to the device by it, the polling log names it"});
    // With 3 here and 5 in the second count, the device gets 5 groups. This line must still hold a
    // valid number, or the reading stops.
    v.Int(f.FirstGroupCount(d), {"Kol_Groups_REG_MB", "number of groups; read, the count below decides", "число групп"});
    v.Text(d.Port, {"Port", "serial device path; devices with equal paths share a polling thread; \"Com1:\" to \"Com9:\" become \"\\\\.\\COM1\" to \"\\\\.\\COM9\""});
    // Runs right after the text is stored, so the table holds the converted path and not the text
    // of the file.
    v.OnLoad(d.Port, [](auto& port) { port = PortText(port); });
    v.Int(d.Nomer_dev, {"Nomer_dev", "kept", "Nomer_dev"});
    v.Int(d.Adress, {"Adress", "its low 16 bits are kept", "Adress"});
    // Each device writes the same shared value: lines of 200 and then 50 leave 50. The default
    // TLineLink::AdjustReplyWait turns a value below 5 into 10.
    v.Int(f.DevsTimeout(d), {"ModBus_Devs_Timeout", "time waited after a request before its reply is read; one value for all devices, the last device's line wins", "таймаут", "ms"});
    v.Int(d.skorost, {"skorost", "serial line speed", "скорость", "baud"});
    v.Int(d.KolBit, {"KolBit", "data bits per character, 5 to 8", "биты данных", "bits"});
    // Only the low 8 bits count, so 256 is kept as 0 and means one stop bit.
    v.Int(d.OneOrTwo, {"OneOrTwo", "stop bits: 0 one, any other value two; its low 8 bits count", "стоповые биты"});
    v.Text(d.EON, {"EON", "parity by its first letter: N none, E even, O odd, M mark, S space"});
    v.Int(d.AdressOfUstr, {"AdressOfUstr", "Modbus unit id placed in every request to the device", "адрес устройства"});
    // Accepting this count sizes the device's group table, which the later blocks walk through
    // f.Groups; they must therefore come after it. The loader's upper limit applies to the sum of
    // groups over all devices, not to one device.
    v.Table(f.Groups(d, di), {"Kol_Groups_REG_MB", "number of register groups", "число групп"}, "register group",
            [&](auto& g) {
              v.Text(g.Name, {"Name", "group name; kept"});
              v.Int(g.NachReg_Xxxx, {"NachReg_Xxxx", "first register, numbered from 1", "начальный регистр"});
              v.Int(g.DlinaZaprosa_Xxxx, {"DlinaZaprosa_Xxxx", "registers or bits read by one request", "длина запроса"});
              v.Int(g.Type_OF_REG, {"Type_OF_REG", "register kind: 0 coils, 1 discrete inputs, 3 input registers, 4 holding registers, 5 bits of holding registers", "тип регистров"});
              v.Int(g.Type_of4XXX, {"Type_of4XXX", "group data type; kept", "тип данных группы"});
            });
  });

  v.Section("links", "each device's link");
  // The device number is passed along because the phone text lives in a separate table under the
  // same number.
  v.Each(f.devices, "device", [&](auto& d, int32_t di) {
    v.Text(f.Phone(d, di), {"NomerTelefona", "a phone number; kept"});
    v.Int(d.ValueREG5_TRUE, {"ValueREG5_TRUE", "kept", "ValueREG5_TRUE"});
    v.Int(d.ValueREG5_FALSE, {"ValueREG5_FALSE", "kept", "ValueREG5_FALSE"});
    // The loader accepts any integer here; DeviceOnSerialLine treats only 0 as serial.
    v.Int(d.RTU_TCP, {"RTU_TCP", "link kind: 0 Modbus RTU on the serial port, 1 Modbus TCP, 2 Modbus RTU frames over TCP", "RTU_TCP"});
    v.Int(d.PortTCP, {"PortTCP", "TCP port of the device; devices with equal host and port share a polling thread", "порт TCP"});
    v.Text(d.IP_adress, {"IP_adress", "host of the device"});
  });

  v.Section("retry delays", "how long a device in alarm is left alone");
  v.Each(f.devices, "device", [&](auto& d) {
    v.Int(d.Timeout_Vosstan_Svyaz, {"Timeout_Vosstan_Svyaz", "time before a device in alarm is polled again", "время восстановления связи", "s"});
  });

  v.Section("reserved", "one number, read and not used");
  // The number is parsed and dropped. The call has to stay, or the first group period would be
  // read from this line.
  v.Int(f.reserved, {"reserved", "read and not used", "резерв"});

  v.Section("group periods", "how often each group is polled");
  v.Each(f.devices, "device", [&](auto& d, int32_t di) {
    v.Each(f.Groups(d, di), "register group", [&](auto& g, int32_t gi) {
      // The period is kept in an array of the device, not in the group, so the group number gi
      // selects its place.
      v.Int(f.Period(d, g, gi), {"Takt_Oprosa", "the group is polled on every n-th polling cycle of the device", "период опроса", "polling cycles"});
    });
  });

  // A separate pass, because the file gives all periods before the first word order: two devices
  // with two groups each have four period lines, then four word order lines.
  v.Section("group word orders", "a word order per group, kept");
  v.Each(f.devices, "device", [&](auto& d, int32_t di) {
    v.Each(f.Groups(d, di), "register group", [&](auto& g) {
      v.Int(g.Rasp_WORDS, {"Rasp_WORDS", "group word order; kept (each register tag has its own)", "порядок слов группы"});
    });
  });

  v.Section("register tags", "the register tags of each group");
  v.Each(f.devices, "device", [&](auto& d, int32_t di) {
    v.Each(f.Groups(d, di), "register group", [&](auto& g, int32_t gi) {
      // Sizes the tag table of one group, so it must precede the command frames, which walk the
      // same tags. The limit here is per group; di and gi only serve the loader's error message.
      v.Table(f.Tags(g, di, gi), {"Kol_TagS", "number of register tags of the group, at most 128", "число тегов"},
              "register tag", [&](auto& t) {
                v.Text(t.Name_Tag, {"Name_Tag", "register tag name: a tag binds to it by its device's name and this name"});
                v.Text(t.Comment_Tag, {"Comment_Tag", "free comment; kept"});
                v.Int(t.Nomer_Regist, {"Nomer_Regist", "register number, numbered as the group's first register", "номер регистра"});
                // A 0 is stored as it stands, with no OnLoad step to make it 1. It is also what a
                // file ending before this line leaves here.
                v.Real(t.Mnogitel, {"Mnogitel", "scale factor; 0 is taken as 1", "множитель"});
                v.Real(t.Smeshenie, {"Smeshenie", "offset added after scaling", "смещение"});
                v.Int(t.Nomer_bita, {"Nomer_bita", "bit number in a bit group, 1 the most significant; its low 8 bits count", "номер бита"});
                v.Int(t.Type_4xxx, {"Type_4xxx", "data type: 0 unsigned 16-bit, 1 signed 16-bit, 2 unsigned 32-bit, 3 signed 32-bit, 5 32-bit float", "тип данных"});
                v.Int(t.Rasp_WORDS_r, {"Rasp_WORDS_r", "word order of a two-register value: 0 or 1 low word first, 2 high word first", "порядок слов"});
                v.Int(t.Invers, {"Invers", "2 inverts a bit value", "инверсия"});
              });
    });
  });

  v.Section("client mode", "a switch per device");
  v.Each(f.devices, "device", [&](auto& d) {
    // The loader takes only 1 as true: 0 and 2 both give false, while a text that is no number
    // stops the reading.
    v.Flag(d.tcp_client_mode_c, {"tcp_client_mode_c", "1: the device never joins a polling thread made for an earlier device", "режим клиента"});
  });

  v.Section("protection units", "disturbance records and device model");
  v.Each(f.devices, "device", [&](auto& d) {
    v.Flag(d.Download_oscill, {"Download_oscill", "1: the unit's parameter file is loaded for its disturbance records", "загрузка осциллограмм"});
    v.Int(d.Type_device, {"Type_device", "device model: 5 a relay-protection unit whose clock is set and whose command frames need its password", "тип устройства"});
  });

  v.Section("folder", "one text");
  // A text is the whole line, blanks included. An empty folder still needs its empty line, or the
  // next line would be taken as the folder.
  v.Text(f.folder_files_sepam, {"folder_files_sepam", "a folder; kept"});

  v.Section("command frames", "each register tag's prepared command frames");
  v.Each(f.devices, "device", [&](auto& d, int32_t di) {
    v.Each(f.Groups(d, di), "register group", [&](auto& g, int32_t gi) {
      // Two lines per tag, the one for non-zero first: a group of three tags takes six lines, a
      // group without tags none. Frames stay as text here; nothing is decoded or counted.
      v.Each(f.Tags(g, di, gi), "register tag", [&](auto& t) {
        v.Text(t.Data_for_On, {"Data_for_On", "frames sent when the tag is written non-zero: up to 10 in hexadecimal, separated by \";\""});
        v.Text(t.Data_for_Off, {"Data_for_Off", "the same for a written 0"});
      });
    });
  });

  v.Section("passwords", "each device's write password");
  v.Each(f.devices, "device", [&](auto& d) {
    // Read as text although it is a number, so leading zeros are kept and an empty line does not
    // stop the reading.
    v.Text(d.pwd_bzp, {"pwd_bzp", "a relay-protection unit's write password, a decimal number; never shown"});
  });

  v.Section("transparent channels", "TCP ports through which an outside client talks to the devices of a polling thread");
  // The devices are already filled at this point. A count out of range stops the reading before it
  // is stored, so LoadRM4471_From_File logs the stop and leaves the devices loaded with no
  // channels.
  v.Table(f.channels, {"Kol_List_Of_Sootv", "number of transparent channels, at most 900", "число прозрачных каналов"},
          "channel", [&](auto& c) {
            v.Text(c.Name, {"Name", "the polling thread the channel joins, by its port name"});
            v.Int(c.TCPPort_OUT, {"TCPPort_OUT", "TCP port on which the channel listens", "порт канала"});
            v.Int(c.TimeOut, {"TimeOut", "time waited for the device's answer; at least 5000", "таймаут канала", "ms"});
            v.OnLoad(c.TimeOut, [](auto& ms) {
              // 1200 becomes 5000 and 8000 stays. A value missing at the end of the file reads as
              // 0 and also becomes 5000.
              if (ms < 5000) ms = 5000;
            });
            v.Text(c.Comment, {"Comment", "free comment; kept"});
          });
}

// The lines of Modbus.cfg as the layout gives them, for people (a docs page or its check).
std::vector<layout::LayoutLine> DescribeModbusCfgLayout();

}  // namespace cfg
