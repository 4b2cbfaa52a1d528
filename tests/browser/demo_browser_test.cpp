// The demo project's mimic page in a real browser: the daemon on an application directory made
// as scripts/demo makes it (scripts/demo-template with this test's ports, scripts/demo-setup),
// the demo plant as its device, Debian's chromium driven by tests/browser/demo_page.js: the
// tank and the pressure follow the plant (also as read back over OPC UA), the summary and the
// readings chart, the alarm list with the siren and an acknowledgement that says what it
// acknowledged, the plant's auto mode holding the level, and the page's states without data:
// the plant gone (no-data layer, link alarm, chart gap, commands refused) and the daemon gone
// (the page greys out until the daemon answers again). The report page "arch.php" is styled and
// links only to pages the mimic server has.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "tests/browser/browser_fixture.h"
#include "tests/polling/peers.h"
#include "tests/support/daemon_fixture.h"
#include "tests/support/test_util.h"

namespace {

using browsertest::kSource;
using DemoMimic = browsertest::BrowserDaemonTest;

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

}  // namespace

TEST_F(DemoMimic, OperatorsDayOnTheDemoPlant) {
  polltest::ChildProcess plant;
  ASSERT_TRUE(plant.Start({"/usr/bin/python3", kSource + "/demo/plant/plant.py", "--port", "0", "--stdin", "--frozen"}));
  const std::string first = plant.ReadLine(std::chrono::seconds(30));
  ASSERT_EQ(first.rfind("PORT ", 0), 0u) << first;
  const std::string plantPort = first.substr(5);
  ASSERT_TRUE(plant.Send("set hr 0 500 300 180"));
  ASSERT_EQ(plant.ReadLine(), "OK");

  // The application directory as scripts/demo makes it, on this test's ports.
  const std::string web = std::to_string(testutil::FreeTcpPort());
  const std::string env = "DEMO_MIMIC_PORT=" + web + " DEMO_CLASSIC_PORT=" + std::to_string(testutil::FreeTcpPort()) +
                          " DEMO_OPCUA_PORT=" + std::to_string(testutil::FreeTcpPort()) + " DEMO_PLANT_PORT=" + plantPort;
  ASSERT_EQ(std::system((env + " " + Quoted(kSource + "/scripts/demo-template") + " " + Quoted(app)).c_str()), 0);
  ASSERT_TRUE(InstallWebFiles());
  ASSERT_EQ(std::system((env + " " + Quoted(kSource + "/scripts/demo-setup") + " " + Quoted(app) + " " +
                         Quoted(DEDIRAR_BINARY_DIR) + " >/dev/null")
                            .c_str()),
            0);
  std::string password = testutil::ReadFile(home.path() + "/.demo-password");
  password.resize(password.find('\n'));

  ASSERT_GT(StartDaemon(), 0);
  ASSERT_TRUE(WaitForFullStart());
  // The two kind-124 tags read the level and the pump's state back from the daemon's own
  // OPC UA server.
  std::string last;
  EXPECT_TRUE(testutil::WaitFor(
      [&] {
        auto r = testutil::Curl(home.path(), {"-u", "operator:" + password, "http://127.0.0.1:" + web + "/all.json"});
        last = r.body;
        if (last.rfind("\xEF\xBB\xBF", 0) == 0) last.erase(0, 3);
        const auto j = nlohmann::json::parse(last, nullptr, false);
        if (!j.is_object() || !j.contains("val")) return false;
        const auto& v = j["val"];
        return v.value("Tank_Level", "??") != "??" && v.value("UA_Tank_Level", "") == v.value("Tank_Level", "") &&
               v.value("Pump1_Run", "??") != "??" && v.value("UA_Pump1_Run", "") == v.value("Pump1_Run", "");
      },
      std::chrono::seconds(60), std::chrono::milliseconds(200)))
      << last;

  const std::string result = RunBrowserScript(
      "demo_page.js", {"MIMIC_URL=http://127.0.0.1:" + web + "/", "DEMO_USER=operator", "DEMO_PASS=" + password},
      [&](const std::string& line, polltest::ChildProcess& node) {
        if (line.rfind("PLANT ", 0) == 0) {
          ASSERT_TRUE(plant.Send(line.substr(6)));
          node.Send(plant.ReadLine());
        } else if (line == "KILL_PLANT") {
          plant.Kill();
          node.Send("GO");
        } else if (line == "STOP_DAEMON") {
          EXPECT_EQ(StopDaemon(), 0);
          node.Send("GO");
        } else if (line == "START_DAEMON") {
          EXPECT_GT(StartDaemon(), 0);
          node.Send("GO");
        }
      });
  EXPECT_EQ(result, "PASS");
  EXPECT_EQ(StopDaemon(), 0);
  EXPECT_EQ(ServiceLog().find(password), std::string::npos);
  // The acknowledgement and the operator's set-point reached the journal.
  std::string journal;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(app + "/history", ec))
    if (e.path().filename() == "reg.txt") journal += testutil::ReadFile(e.path().string());
  EXPECT_NE(journal.find("Уставка уровня, %"), std::string::npos) << journal;
}
