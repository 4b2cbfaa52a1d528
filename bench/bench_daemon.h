// Shared pieces of the benchmarks that run the real daemon: the polled plant of its project
// and commands started in the background.
#pragma once
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/polling/modbus_cfg_writer.h"
#include "tests/support/project_writer.h"

namespace benchdaemon {

// One Modbus TCP device "PLC<n>" per port, one group of `registers` holding registers, each
// bound to a tag "PLC<n>_R<r>" (x 0.1) with its change archive and journal on or off. Gives
// the devices for Modbus.cfg.
inline std::vector<polltest::CfgDevice> AddPlcDevices(testproj::ProjectSpec& p, const std::vector<int>& ports,
                                                      int registers, bool files = false) {
  std::vector<polltest::CfgDevice> devices;
  for (size_t d = 1; d <= ports.size(); ++d) {
    polltest::CfgDevice dev;
    dev.Name = "PLC" + std::to_string(d);
    dev.ModBus_Devs_Timeout = 100;
    dev.AdressOfUstr = 1;
    dev.RTU_TCP = 1;
    dev.IP_adress = "127.0.0.1";
    dev.PortTCP = ports[d - 1];
    polltest::CfgGroup g;
    g.NachReg_Xxxx = 1;
    g.DlinaZaprosa_Xxxx = registers;
    g.Type_OF_REG = 4;
    for (int r = 1; r <= registers; ++r) {
      polltest::CfgTag t = polltest::Tag("R" + std::to_string(r), r);
      t.Mnogitel = "0.1";
      g.TagS.push_back(t);
      testproj::TagSpec& tag = p.AddModbusTag(dev.Name + "_R" + std::to_string(r), dev.Name, t.Name_Tag);
      tag.Arch_Izmen = tag.Arch_Ghurnal = files;
    }
    dev.Group_of_REG = {g};
    devices.push_back(dev);
  }
  return devices;
}

// Runs a command line in the background, in a process group of its own, with its output in
// `out`; gives its pid.
inline int Background(const std::string& cmd, const std::string& out) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::execl("/bin/sh", "sh", "-c", ("exec " + cmd + " > '" + out + "' 2>&1").c_str(), nullptr);
    ::_exit(127);
  }
  return pid;
}

}  // namespace benchdaemon
