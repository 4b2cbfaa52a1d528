// The real daemon polling a pymodbus slave over Modbus TCP: tags follow the slave's registers
// (seen through the change archive), a killed slave gives the link-status tag "1", and a
// restarted one brings the values back. The product's timings are used throughout.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>

#include "tests/polling/modbus_cfg_writer.h"
#include "tests/polling/peers.h"
#include "tests/support/daemon_fixture.h"
#include "tests/support/project_writer.h"
#include "tests/support/test_util.h"

using namespace std::chrono_literals;

namespace {


struct PollingDaemon : testutil::DaemonTest {};

}  // namespace

TEST_F(PollingDaemon, TagsFollowTheSlaveAndItsLink) {
  polltest::PyModbusSlave slave;
  ASSERT_TRUE(slave.Start("tcp", "1"));
  const int port = slave.Port();
  ASSERT_TRUE(slave.Set(1, "hr", 0, {42, 0xFFFF}));

  testproj::ProjectSpec p;
  p.AddModbusTag("Level", "PLC1", "R1").Arch_Izmen = true;
  p.AddModbusTag("Temp", "PLC1", "R2").Arch_Izmen = true;
  p.AddModbusTag("PLC1_link", "PLC1", "Alarm").Arch_Izmen = true;
  testproj::WriteProject(p, app + "/main.gprutf8");

  polltest::CfgDevice d;
  d.Name = "PLC1";
  d.ModBus_Devs_Timeout = 100;
  d.AdressOfUstr = 1;
  d.RTU_TCP = 1;
  d.IP_adress = "127.0.0.1";
  d.PortTCP = port;
  polltest::CfgGroup g;
  g.NachReg_Xxxx = 1;
  g.DlinaZaprosa_Xxxx = 2;
  g.Type_OF_REG = 4;
  polltest::CfgTag r1 = polltest::Tag("R1", 1);
  r1.Mnogitel = "0.5";
  polltest::CfgTag r2 = polltest::Tag("R2", 2);
  r2.Type_4xxx = 1;
  g.TagS = {r1, r2};
  d.Group_of_REG = {g};
  testutil::WriteFile(app + "/Modbus.cfg", polltest::ModbusCfgText({d}));

  ASSERT_GT(StartDaemon(), 0);

  EXPECT_TRUE(ArchivedIs("Level", 21));
  EXPECT_TRUE(ArchivedIs("Temp", -1));
  EXPECT_TRUE(ArchivedIs("PLC1_link", 0));
  ASSERT_TRUE(slave.Set(1, "hr", 0, {300}));
  EXPECT_TRUE(ArchivedIs("Level", 150));

  slave.Stop();
  EXPECT_TRUE(ArchivedIs("PLC1_link", 1));

  polltest::PyModbusSlave again;
  ASSERT_TRUE(again.Start("tcp", "1", "", port));
  ASSERT_TRUE(again.Set(1, "hr", 0, {1000}));
  EXPECT_TRUE(ArchivedIs("PLC1_link", 0));
  EXPECT_TRUE(ArchivedIs("Level", 500));

  EXPECT_EQ(StopDaemon(), 0);
  const std::string svc = testutil::ReadFile(app + "/log_service.txt");
  EXPECT_EQ(svc.find("Ошибка MB "), std::string::npos) << svc;
  EXPECT_EQ(svc.find("Ошибка 123 Modbus"), std::string::npos) << svc;
  EXPECT_NE(svc.find("Сервис остановлен"), std::string::npos);
  EXPECT_FALSE(platform::FileExists(app + "/Thread1.txt"));  // exchange log off without cnf.ini
}
