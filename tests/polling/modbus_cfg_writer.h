// Writes Modbus.cfg texts for tests, block by block in the file's order.
#pragma once
#include <string>
#include <vector>

namespace polltest {

struct CfgTag {
  std::string name;
  std::string comment;
  int reg = 0;
  std::string mult = "1";
  std::string offset = "0";
  int bit = 0;
  int type4 = 0;
  int words = 1;
  int invers = 0;
  std::string on, off;
};

inline CfgTag Tag(const std::string& name, int reg = 0) {
  CfgTag t;
  t.name = name;
  t.reg = reg;
  return t;
}

struct CfgGroup {
  std::string name = "grp";
  int start = 1;
  int len = 1;
  int type = 4;
  int type4 = 0;
  int period = 1;
  int words = 1;
  std::vector<CfgTag> tags;
};

struct CfgDevice {
  std::string name;
  std::string port;  // serial path
  int nomer = 0;
  int adress = 0;
  int timeout = 100;
  int baud = 9600;
  int bits = 8;
  int stop = 0;
  std::string parity = "N";
  int unit = 1;
  std::vector<CfgGroup> groups;
  std::string phone;
  int rtuTcp = 0;
  int tcpPort = 0;
  std::string ip;
  int retry = 0;
  int clientMode = 0;
  int oscill = 0;
  int typeDevice = 0;
  std::string pwd;
};

// A Modbus TCP device on loopback (unit 1) with its groups.
inline CfgDevice TcpDevice(const std::string& name, int port, std::vector<CfgGroup> groups) {
  CfgDevice d;
  d.name = name;
  d.unit = 1;
  d.rtuTcp = 1;
  d.ip = "127.0.0.1";
  d.tcpPort = port;
  d.groups = std::move(groups);
  return d;
}

// A group of `len` items of one Modbus type from `start`.
inline CfgGroup Group(int start, int len, int type, std::vector<CfgTag> tags) {
  CfgGroup g;
  g.start = start;
  g.len = len;
  g.type = type;
  g.tags = std::move(tags);
  return g;
}

struct CfgChannel {
  std::string name;
  int port = 0;
  int timeout = 5000;
  std::string comment;
};

// `blocks` limits the text to the first blocks (1..14) of the file.
inline std::string ModbusCfgText(const std::vector<CfgDevice>& devs, const std::vector<CfgChannel>& chans = {},
                                 int blocks = 14) {
  std::string s;
  auto line = [&](const std::string& v) { s += v + "\n"; };
  auto num = [&](long long v) { line(std::to_string(v)); };
  num(static_cast<long long>(devs.size()));
  if (blocks < 2) return s;
  for (const auto& d : devs) {
    line(d.name);
    num(static_cast<long long>(d.groups.size()));
    line(d.port);
    num(d.nomer);
    num(d.adress);
    num(d.timeout);
    num(d.baud);
    num(d.bits);
    num(d.stop);
    line(d.parity);
    num(d.unit);
    num(static_cast<long long>(d.groups.size()));
    for (const auto& g : d.groups) {
      line(g.name);
      num(g.start);
      num(g.len);
      num(g.type);
      num(g.type4);
    }
  }
  if (blocks < 3) return s;
  for (const auto& d : devs) {
    line(d.phone);
    num(0);
    num(0);
    num(d.rtuTcp);
    num(d.tcpPort);
    line(d.ip);
  }
  if (blocks < 4) return s;
  for (const auto& d : devs) num(d.retry);
  if (blocks < 5) return s;
  num(0);
  if (blocks < 6) return s;
  for (const auto& d : devs)
    for (const auto& g : d.groups) num(g.period);
  if (blocks < 7) return s;
  for (const auto& d : devs)
    for (const auto& g : d.groups) num(g.words);
  if (blocks < 8) return s;
  for (const auto& d : devs)
    for (const auto& g : d.groups) {
      num(static_cast<long long>(g.tags.size()));
      for (const auto& t : g.tags) {
        line(t.name);
        line(t.comment);
        num(t.reg);
        line(t.mult);
        line(t.offset);
        num(t.bit);
        num(t.type4);
        num(t.words);
        num(t.invers);
      }
    }
  if (blocks < 9) return s;
  for (const auto& d : devs) num(d.clientMode);
  if (blocks < 10) return s;
  for (const auto& d : devs) {
    num(d.oscill);
    num(d.typeDevice);
  }
  if (blocks < 11) return s;
  line("osc");
  if (blocks < 12) return s;
  for (const auto& d : devs)
    for (const auto& g : d.groups)
      for (const auto& t : g.tags) {
        line(t.on);
        line(t.off);
      }
  if (blocks < 13) return s;
  for (const auto& d : devs) line(d.pwd);
  if (blocks < 14) return s;
  num(static_cast<long long>(chans.size()));
  for (const auto& c : chans) {
    line(c.name);
    num(c.port);
    num(c.timeout);
    line(c.comment);
  }
  return s;
}

}  // namespace polltest
