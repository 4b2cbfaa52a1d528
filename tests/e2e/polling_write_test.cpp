// The real daemon writing to a pymodbus slave: operator commands posted to the mimic server
// reach a holding register, a coil and a coil switched by the tag's command frame (seen back
// through the polled values in the change archive); a value that is not a number is refused
// with a log line; the outgoing client link connects to its peer once the server runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include "platform/tcp_client.h"
#include "tests/polling/modbus_cfg_writer.h"
#include "tests/polling/peers.h"
#include "tests/support/daemon_fixture.h"
#include "tests/support/project_writer.h"
#include "tests/support/test_util.h"

using namespace std::chrono_literals;

namespace {




struct PollingWriteDaemon : testutil::DaemonTest {};

}  // namespace

TEST_F(PollingWriteDaemon, OperatorCommandsReachTheSlaveAndTheLinkConnects) {
  polltest::PyModbusSlave slave;
  ASSERT_TRUE(slave.Start("tcp", "1"));
  ASSERT_TRUE(slave.Set(1, "hr", 0, {5}));

  // The outgoing link's peer: counts the connections it is given.
  platform::StopSignal stop;
  platform::TcpServer peer(&stop);
  peer.Listen("127.0.0.1", 0);
  std::atomic<int> linked{0};
  std::thread peerThread([&] {
    std::vector<std::unique_ptr<platform::TcpClient>> open;
    while (!stop.Requested())
      if (auto c = peer.Accept(50)) {
        ++linked;
        open.push_back(std::move(c));
      }
  });

  const int web = testutil::FreeTcpPort();
  testproj::ProjectSpec p;
  p.AddModbusTag("Level", "PLC1", "R1").Arch_Izmen = true;
  p.AddModbusTag("Pump", "PLC1", "Coil1").Arch_Izmen = true;
  p.AddModbusTag("Valve", "PLC1", "Coil2").Arch_Izmen = true;
  p.UseWebServer_svg = true;
  p.Port_WebServ_svg = web;
  p.AddUser("op", "pw", true);
  p.MBslave_client = true;
  p.MBslave_client_IP_v = "127.0.0.1";
  p.MBslave_client_port = peer.Port();
  testproj::WriteProject(p, app + "/main.gprutf8");

  polltest::CfgTag valve = polltest::Tag("Coil2", 2);
  valve.Data_for_On = "050001FF00";
  valve.Data_for_Off = "0500010000";
  const polltest::CfgDevice d = polltest::TcpDevice(
      "PLC1", slave.Port(),
      {polltest::Group(1, 1, 4, {polltest::Tag("R1", 1)}), polltest::Group(1, 2, 0, {polltest::Tag("Coil1", 1), valve})});
  testutil::WriteFile(app + "/Modbus.cfg", polltest::ModbusCfgText({d}));

  ASSERT_GT(StartDaemon(), 0);
  ASSERT_TRUE(ArchivedIs("Level", 5));
  ASSERT_TRUE(ArchivedIs("Pump", 0));

  EXPECT_NE(testutil::PostForm(web, "/control.php", "Level&123").find(" 200"), std::string::npos);
  EXPECT_TRUE(ArchivedIs("Level", 123));
  EXPECT_NE(testutil::PostForm(web, "/control.php", "Pump&1").find(" 200"), std::string::npos);
  EXPECT_TRUE(ArchivedIs("Pump", 1));
  EXPECT_NE(testutil::PostForm(web, "/control.php", "Valve&1").find(" 200"), std::string::npos);
  EXPECT_TRUE(ArchivedIs("Valve", 1));
  EXPECT_NE(testutil::PostForm(web, "/control.php", "Level&abc").find(" 200"), std::string::npos);
  EXPECT_TRUE(testutil::WaitFor([&] { return linked.load() >= 1; }));

  EXPECT_EQ(StopDaemon(), 0);
  stop.Request();
  peerThread.join();
  const std::string svc = testutil::ReadFile(app + "/log_service.txt");
  EXPECT_NE(svc.find("Запись Modbus отброшена (тэг Level, устройство PLC1, регистр 1): значение \"abc\" не число"),
            std::string::npos)
      << svc;
  EXPECT_EQ(svc.find("Запись Modbus не выполнена"), std::string::npos) << svc;
  EXPECT_TRUE(testutil::LastArchived(app, "Level") == 123.0) << "the refused value was never written";
}
