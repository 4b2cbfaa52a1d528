// The real daemon refusing commands it does not take: 400 (403 for a missing right), one
// service-log line a minute per address with the reason, nothing written to the device or the
// journal; a form post as the mimic pages send it still switches the device.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "tests/polling/modbus_cfg_writer.h"
#include "tests/polling/peers.h"
#include "tests/support/daemon_fixture.h"
#include "tests/support/project_writer.h"
#include "tests/support/test_util.h"

namespace {

struct RefusedCommands : testutil::DaemonTest {
  testutil::TempDir scratch;
  int web = 0;
  // One POST of control.php by curl from `from` with `type` ("" sends no Content-Type).
  int Post(const std::string& from, const std::string& type, const std::string& body, const std::string& user = "op:pw") {
    std::vector<std::string> args = {"--max-time", "20", "--interface", from, "-u", user, "--data-binary", body};
    args.push_back("-H");
    args.push_back("Content-Type:" + (type.empty() ? std::string() : " " + type));
    args.push_back("http://127.0.0.1:" + std::to_string(web) + "/control.php");
    return testutil::Curl(scratch.path(), args).status;
  }
  std::string Journal() {
    std::string all;
    for (const auto& e : std::filesystem::recursive_directory_iterator(app + "/history"))
      if (e.path().filename() == "reg.txt") all += testutil::ReadFile(e.path().string());
    return all;
  }
};

size_t Count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

TEST_F(RefusedCommands, AreAnsweredLoggedOnceAndNeverReachTheDevice) {
  polltest::PyModbusSlave slave;
  ASSERT_TRUE(slave.Start("tcp", "1"));
  web = testutil::FreeTcpPort();
  testproj::ProjectSpec p;
  for (const auto& [tag, reg, name] : {std::tuple{"Pump", "Coil1", "Насос"}, std::tuple{"Valve", "Coil2", "Задвижка"}}) {
    testproj::TagSpec& t = p.AddModbusTag(tag, "PLC1", reg);
    t.Arch_Izmen = true;
    t.Rus_name = name;
  }
  p.UseWebServer_svg = true;
  p.Port_WebServ_svg = web;
  p.AddUser("op", "pw", true);
  p.AddUser("view", "pw", false);
  testproj::WriteProject(p, app + "/main.gprutf8");
  // Both coils in one group: a reading of the valve shows the pump as it is at that moment.
  const polltest::CfgDevice d = polltest::TcpDevice(
      "PLC1", slave.Port(), {polltest::Group(1, 2, 0, {polltest::Tag("Coil1", 1), polltest::Tag("Coil2", 2)})});
  testutil::WriteFile(app + "/Modbus.cfg", polltest::ModbusCfgText({d}));
  ASSERT_GT(StartDaemon(), 0);
  ASSERT_TRUE(ArchivedIs("Pump", 0));
  ASSERT_TRUE(ArchivedIs("Valve", 0));

  // From one address: every refusal answered, one line for them all within the minute.
  EXPECT_EQ(Post("127.0.0.1", "text/plain", "Pump&1"), 400);
  EXPECT_EQ(Post("127.0.0.1", "", "Pump&1"), 400);
  EXPECT_EQ(Post("127.0.0.1", "text/plain;charset=UTF-8", "Pump&1"), 400);  // a browser fetch() with a text body
  EXPECT_EQ(Post("127.0.0.1", "application/x-www-form-urlencoded", ""), 400);
  EXPECT_EQ(Post("127.0.0.1", "application/x-www-form-urlencoded", "Pump1"), 400);
  // Each other address gets its own line with its reason.
  EXPECT_EQ(Post("127.0.0.2", "application/x-www-form-urlencoded", ""), 400);
  EXPECT_EQ(Post("127.0.0.3", "application/x-www-form-urlencoded", "Pump1"), 400);
  EXPECT_EQ(Post("127.0.0.4", "application/x-www-form-urlencoded", "&1"), 400);
  EXPECT_EQ(Post("127.0.0.5", "application/x-www-form-urlencoded", "Pump&1", "view:pw"), 403);

  // The form post the mimic pages send goes through; the device, read back in the group that
  // also holds the pump, shows the valve switched and the pump untouched.
  EXPECT_EQ(Post("127.0.0.1", "application/x-www-form-urlencoded; charset=UTF-8", "Valve&1"), 200);
  ASSERT_TRUE(ArchivedIs("Valve", 1));
  EXPECT_EQ(testutil::LastArchived(app, "Pump"), 0.0);
  EXPECT_EQ(StopDaemon(), 0);

  const std::string journal = Journal();
  EXPECT_EQ(Count(journal, "Команда"), 1u) << journal;
  EXPECT_NE(journal.find(" Задвижка Команда Включить\n"), std::string::npos) << journal;
  EXPECT_EQ(journal.find("Насос"), std::string::npos) << journal;

  const std::string svc = ServiceLog();
  EXPECT_EQ(Count(svc, "Команда отклонена"), 5u) << svc;
  EXPECT_EQ(Count(svc, "Команда отклонена (тело типа \"text/plain\", а не application/x-www-form-urlencoded): "
                       "/control.php от 127.0.0.1, пользователь \"op\""),
            1u)
      << svc;
  EXPECT_EQ(Count(svc, "Команда отклонена (пустое тело): /control.php от 127.0.0.2"), 1u) << svc;
  EXPECT_EQ(Count(svc, "Команда отклонена (в теле нет '&'): /control.php от 127.0.0.3"), 1u) << svc;
  EXPECT_EQ(Count(svc, "Команда отклонена (тело начинается с '&'): /control.php от 127.0.0.4"), 1u) << svc;
  EXPECT_EQ(Count(svc, "Команда отклонена (нет права управления): /control.php от 127.0.0.5, пользователь \"view\""), 1u)
      << svc;
}
