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
#include "tests/support/daemon_harness.h"
#include "tests/support/project_writer.h"
#include "tests/support/test_util.h"

using namespace std::chrono_literals;

namespace {

// The value of the last record of "<tag>.dtx" anywhere in the history tree (records are 24
// bytes: time, value, validity).
std::optional<double> LastArchived(const std::string& app, const std::string& tag) {
  std::error_code ec;
  std::filesystem::path latest;
  for (auto it = std::filesystem::recursive_directory_iterator(app + "/history", ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename() == tag + ".dtx" && (latest.empty() || it->path() > latest)) latest = it->path();
  }
  if (latest.empty()) return std::nullopt;
  const std::string data = testutil::ReadFile(latest.string());
  if (data.size() < 24) return std::nullopt;
  double v;
  std::memcpy(&v, data.data() + (data.size() / 24 - 1) * 24 + 8, sizeof v);
  return v;
}

struct PollingDaemon : ::testing::Test {
  testutil::SyslogCatcher log;
  testutil::ProcessRunner runner;
  testutil::TempDir home;
  std::string app;
  int pid = 0;

  void SetUp() override {
    if (!log.Available()) GTEST_SKIP() << log.Why();
    app = home.path() + "/varevazad";
    ::mkdir(app.c_str(), 0755);
  }
  void TearDown() override {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      runner.Wait(pid);
    }
  }
  bool ArchivedIs(const std::string& tag, double want) {
    return testutil::WaitFor(
        [&] {
          auto v = LastArchived(app, tag);
          return v && *v == want;
        },
        30s, 50ms);
  }
};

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
  d.name = "PLC1";
  d.timeout = 100;
  d.unit = 1;
  d.rtuTcp = 1;
  d.ip = "127.0.0.1";
  d.tcpPort = port;
  polltest::CfgGroup g;
  g.start = 1;
  g.len = 2;
  g.type = 4;
  polltest::CfgTag r1 = polltest::Tag("R1", 1);
  r1.mult = "0.5";
  polltest::CfgTag r2 = polltest::Tag("R2", 2);
  r2.type4 = 1;
  g.tags = {r1, r2};
  d.groups = {g};
  testutil::WriteFile(app + "/Modbus.cfg", polltest::ModbusCfgText({d}));

  int first = runner.Spawn({testutil::DedirarBinary()}, {"HOME=" + home.path()});
  ASSERT_EQ(runner.Wait(first), 0);
  testutil::SyslogMessage m;
  ASSERT_TRUE(log.WaitForText("daemon started", &m));
  pid = m.pid;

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

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(runner.Wait(pid), 0);
  pid = 0;
  const std::string svc = testutil::ReadFile(app + "/log_service.txt");
  EXPECT_EQ(svc.find("Ошибка MB "), std::string::npos) << svc;
  EXPECT_EQ(svc.find("Ошибка 123 Modbus"), std::string::npos) << svc;
  EXPECT_NE(svc.find("Сервис остановлен"), std::string::npos);
  EXPECT_FALSE(platform::FileExists(app + "/Thread1.txt"));  // exchange log off without cnf.ini
}
