// Writes Modbus.cfg texts for tests through the loader's own layout (polling/modbus_cfg_layout.h),
// so the records carry the names the loader fills. Numbers are written as given (a test may
// write what the loader cuts or refuses); the scale and offset are written as their texts.
#pragma once
#include <string>
#include <vector>

#include "polling/modbus_cfg_layout.h"
#include "tests/support/layout_writer.h"

namespace polltest {

struct CfgTag {
  std::string Name_Tag;
  std::string Comment_Tag;
  int Nomer_Regist = 0;
  std::string Mnogitel = "1";
  std::string Smeshenie = "0";
  int Nomer_bita = 0;
  int Type_4xxx = 0;
  int Rasp_WORDS_r = 1;
  int Invers = 0;
  std::string Data_for_On, Data_for_Off;
};

inline CfgTag Tag(const std::string& name, int reg = 0) {
  CfgTag t;
  t.Name_Tag = name;
  t.Nomer_Regist = reg;
  return t;
}

struct CfgGroup {
  std::string Name = "grp";
  int NachReg_Xxxx = 1;
  int DlinaZaprosa_Xxxx = 1;
  int Type_OF_REG = 4;
  int Type_of4XXX = 0;
  int Takt_Oprosa = 1;  // the group's polling period
  int Rasp_WORDS = 1;
  std::vector<CfgTag> TagS;
};

struct CfgDevice {
  std::string Name;
  std::string Port;  // serial path
  int Nomer_dev = 0;
  int Adress = 0;
  int ModBus_Devs_Timeout = 100;  // one value for all devices: the last device's wins
  int skorost = 9600;
  int KolBit = 8;
  int OneOrTwo = 0;
  std::string EON = "N";
  int AdressOfUstr = 1;
  std::vector<CfgGroup> Group_of_REG;
  std::string NomerTelefona;
  int ValueREG5_TRUE = 0;
  int ValueREG5_FALSE = 0;
  int RTU_TCP = 0;
  int PortTCP = 0;
  std::string IP_adress;
  int Timeout_Vosstan_Svyaz = 0;
  int tcp_client_mode_c = 0;
  int Download_oscill = 0;
  int Type_device = 0;
  std::string pwd_bzp;
};

// A Modbus TCP device on loopback (unit 1) with its groups.
inline CfgDevice TcpDevice(const std::string& name, int port, std::vector<CfgGroup> groups) {
  CfgDevice d;
  d.Name = name;
  d.AdressOfUstr = 1;
  d.RTU_TCP = 1;
  d.IP_adress = "127.0.0.1";
  d.PortTCP = port;
  d.Group_of_REG = std::move(groups);
  return d;
}

// A group of `len` items of one Modbus type from `start`.
inline CfgGroup Group(int start, int len, int type, std::vector<CfgTag> tags) {
  CfgGroup g;
  g.NachReg_Xxxx = start;
  g.DlinaZaprosa_Xxxx = len;
  g.Type_OF_REG = type;
  g.TagS = std::move(tags);
  return g;
}

struct CfgChannel {
  std::string Name;
  int TCPPort_OUT = 0;
  int TimeOut = 5000;
  std::string Comment;
};

// The whole file as the layout walks it.
struct CfgFile {
  const std::vector<CfgDevice>& devices;
  const std::vector<CfgChannel>& channels;
  int reserved = 0;
  std::string folder_files_sepam = "osc";

  static int FirstGroupCount(const CfgDevice& d) { return static_cast<int>(d.Group_of_REG.size()); }
  static const std::vector<CfgGroup>& Groups(const CfgDevice& d, int) { return d.Group_of_REG; }
  static const std::vector<CfgTag>& Tags(const CfgGroup& g, int, int) { return g.TagS; }
  static int Period(const CfgDevice&, const CfgGroup& g, int) { return g.Takt_Oprosa; }
  static const std::string& Phone(const CfgDevice& d, int) { return d.NomerTelefona; }
  static int DevsTimeout(const CfgDevice& d) { return d.ModBus_Devs_Timeout; }
};

// `blocks` limits the text to the first sections of the layout (of 14: after 8, the register
// tags are the last lines).
inline std::string ModbusCfgText(const std::vector<CfgDevice>& devs, const std::vector<CfgChannel>& chans = {},
                                 int blocks = 14) {
  const CfgFile f{devs, chans};
  testlayout::Writer w(blocks);
  cfg::ModbusCfgLayout(w, f);
  return w.Take();
}

}  // namespace polltest
