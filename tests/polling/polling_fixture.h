// Building device tables and tags directly for the polling tests.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/arrays_vars.h"
#include "core/hand_offs.h"
#include "platform/date_time.h"
#include "polling/device_table.h"
#include "polling/polling_service.h"
#include "polling/polling_thread.h"
#include "tests/support/test_util.h"

namespace polltest {

struct TagSpec {
  std::string name;
  int reg = 0;
  int type4 = 0;
  double mult = 0;
  double offset = 0;
  int bit = 0;
  int words = 0;
  int invers = 0;
};

inline void AddGroup(TModBus_dev& dev, int type, int start, int len, const std::vector<TagSpec>& tags, int period = 1) {
  if (dev.Group_of_REG.size() < static_cast<size_t>(dev.Kol_Groups_REG_MB) + 2) dev.SetGroupCount(dev.Kol_Groups_REG_MB);
  const int g = dev.Kol_Groups_REG_MB + 1;
  std::vector<TREG_MB> groups(dev.Group_of_REG.begin(), dev.Group_of_REG.begin() + g);
  std::vector<int32_t> periods(dev.Takt_Oprosa.begin(), dev.Takt_Oprosa.begin() + g);
  dev.SetGroupCount(g);
  for (int i = 1; i < g; ++i) {
    dev.Group_of_REG[i] = groups[i];
    dev.Takt_Oprosa[i] = periods[i];
  }
  TREG_MB& grp = dev.Group_of_REG[g];
  grp.Name = "g" + std::to_string(g);
  grp.NachReg_Xxxx = start;
  grp.DlinaZaprosa_Xxxx = len;
  grp.Type_OF_REG = type;
  grp.SetTagCount(static_cast<int32_t>(tags.size()));
  for (size_t i = 0; i < tags.size(); ++i) {
    TTAG_REG& t = grp.TagS[i + 1];
    t.Name_Tag = tags[i].name;
    t.Nomer_Regist = tags[i].reg;
    t.Type_4xxx = tags[i].type4;
    t.Mnogitel = tags[i].mult;
    t.Smeshenie = tags[i].offset;
    t.Nomer_bita = static_cast<uint8_t>(tags[i].bit);
    t.Rasp_WORDS_r = tags[i].words;
    t.Invers = tags[i].invers;
  }
  dev.Takt_Oprosa[g] = period;
}

// Appends device d to the table: rtuTcp 0 serial (port = path), 1 Modbus TCP, 2 RTU over TCP.
inline TModBus_dev& AddDevice(const std::string& name, int rtuTcp, const std::string& where, int tcpPort, int unit) {
  const int d = ++Kol_ModBus_dev;
  TModBus_dev& dev = ModBus_dev[d];
  dev = TModBus_dev{};
  dev.Name = name;
  dev.RTU_TCP = rtuTcp;
  if (rtuTcp == 0) {
    dev.Port = where;
    dev.skorost = 9600;
    dev.KolBit = 8;
    dev.EON = "N";
  } else {
    dev.IP_adress = where;
    dev.PortTCP = tcpPort;
  }
  dev.AdressOfUstr = unit;
  dev.SetGroupCount(0);
  return dev;
}

// Appends a tag bound by name to a device register tag (AppName/TopicName).
inline int AddTag(const std::string& perem, const std::string& app, const std::string& topic, uint8_t slot = 123) {
  const int i = ++kolTXT;
  ResetTag(Tx[i]);
  Tx[i].perem = perem;
  Tx[i].AppName = app;
  Tx[i].TopicName = topic;
  Tx[i].slot = slot;
  return i;
}

inline std::string TagText(int i) { return Tx[i].Text.get(); }

// Makes device d of the table the only device of a polling thread that is not started.
inline void ServeDevice(TOpros_device& th, int d) {
  th.Kol_Devices_In_Thread = 1;
  th.SizeDeviceTables(1);
  th.ModBus_dev_Thread[1] = ModBus_dev[d];
  th.ModBus_dev_Thread[1].NomerPC = d;
}

// Shortens the product's waits for in-process tests.
inline void FastTimings() {
  PollingTimings& t = Polling_timings();
  t.startPauseMs = 5;
  t.tcpReadTimeoutMs = 1500;
  t.tcpConnectTimeoutMs = 2000;
  t.reconnectAfterMs = 300;
  t.notConnectedWaitMs = 50;
  t.dropBeforeReconnectMs = 20;
  t.partialReplyExtraMs = 100;
}

// Base of the fixtures that run polling threads: the application folder is a temporary one,
// waits are short, polling and the exchange log are on; the threads are stopped at the end.
class PollingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Application_path = dir.path();
    Application_exename = dir.path() + "/app";
    FastTimings();
    Start_opros = true;
    Use_Indy = true;
    Save_Obmen_v_File = true;
    // As the daemon wires it: write requests reach the write slot, the timer fills it.
    Engine_sinks.write_mb = &Write_To_MB;
    Timer_steps.bufer = &M_Timer_BuferTimer;
  }
  void TearDown() override { Stop_RM4471(); }
  testutil::TempDir dir;
};

}  // namespace polltest
