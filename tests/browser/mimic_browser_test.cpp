// The mimic pages in a real browser: the dedirar daemon on a written project, the demo plant as
// its Modbus TCP device, Debian's chromium driven by tests/browser/mimic_page.js: live values,
// commands, rights (a refused acknowledgement is shown with the server's reason), alarms, and
// the page greyed out without data once the daemon is gone.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/browser/browser_fixture.h"
#include "tests/polling/peers.h"
#include "tests/support/daemon_fixture.h"
#include "tests/support/project_writer.h"
#include "tests/support/test_util.h"

namespace {

using browsertest::kSource;


// The demo's device file with the plant's port in place of the demo's.
std::string ModbusCfgFor(int port) {
  // The search text includes both newlines, so a line holding nothing but 1502 is matched and not
  // the same digits inside a longer number. The result is empty when there is no such line, and
  // the test stops on that.
  std::string cfg = testutil::ReadFile(kSource + "/demo/varevazad/Modbus.cfg");
  size_t p = cfg.find("\n1502\n");
  if (p == std::string::npos) return "";
  // p is the newline before the number, so p + 1 with length 4 covers just the digits. With port
  // 40123, "\n1502\n" becomes "\n40123\n", and a port of another length fits as well.
  return cfg.replace(p + 1, 4, std::to_string(port));
}

// Builds the smallest project that gives the browser script something to read, to command and to
// raise an alarm on. Level and the two pump tags go through PLC1, Mode and Temp have no device,
// and no tag depends on a formula or a script.
testproj::ProjectSpec Project(int webPort) {
  testproj::ProjectSpec p;
  p.AddModbusTag("Level", "PLC1", "LEVEL").Rus_name = "Уровень";
  p.AddModbusTag("Pump_Cmd", "PLC1", "P1_CMD").Upravlenie = 1;
  p.AddModbusTag("Pump_Run", "PLC1", "P1_RUN").diskr_perem = true;
  testproj::TagSpec& mode = p.AddTag("Mode", "0");
  mode.Upravlenie = 1;
  // The quotation marks are deliberate: the name has to pass through the project file and the
  // journal unchanged, and the test looks for it in reg.txt with the quotes in place.
  mode.Rus_name = "Режим \"авто\"";
  // The last use of mode comes before this AddTag call, so nothing here relies on a reference
  // staying valid while the tag list grows.
  testproj::TagSpec& temp = p.AddTag("Temp", "120");
  temp.Rus_name = "Температура";
  // The value 120 is above both upper limits, 90 and 100, so this tag supplies the alarm without
  // help from the plant.
  temp.HiHiLevel = 100;
  temp.HiLevel = 90;
  temp.LoLevel = 10;
  temp.LoLoLevel = 5;
  // Each _off and _on pair shares one rectangle of the picture, with off opaque and on
  // transparent, so the untouched drawing shows both as off. The ids join a tag name and a suffix,
  // so renaming a tag means changing them too.
  p.AddScheme("main",
              {"<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"600\" height=\"300\" viewBox=\"0 0 600 300\">",
               "<text id=\"Level\" x=\"20\" y=\"40\" font-size=\"24\">{{val.Level}}</text>",
               "<rect id=\"Pump_Cmd_off\" x=\"20\" y=\"80\" width=\"80\" height=\"40\" fill=\"#888\" style=\"opacity:1;\"/>",
               "<rect id=\"Pump_Cmd_on\" x=\"20\" y=\"80\" width=\"80\" height=\"40\" fill=\"#1976d2\" style=\"opacity:0;\"/>",
               "<rect id=\"Mode_off\" x=\"140\" y=\"80\" width=\"80\" height=\"40\" fill=\"#888\" style=\"opacity:1;\"/>",
               "<rect id=\"Mode_on\" x=\"140\" y=\"80\" width=\"80\" height=\"40\" fill=\"#43a047\" style=\"opacity:0;\"/>",
               "<text id=\"Temp\" x=\"20\" y=\"200\">{{val.Temp}}</text>", "</svg>"},
              "Насосная");
  // Two users with opposite rights let one run cover both an accepted and a refused action. Both
  // passwords contain "Pass-", which the log check at the end of the test relies on.
  p.AddUser("oper", "Oper-Pass-1", true, true).comment = "Оператор";
  p.AddUser("view", "View-Pass-2", false, false);
  p.UseWebServer_svg = true;
  p.Port_WebServ_svg = webPort;
  return p;
}

using BrowserMimic = browsertest::BrowserDaemonTest;

// The order of the set-up matters: the plant must report its port before Modbus.cfg can be
// written, and the project, the device file and the web files must be in place before the daemon
// starts.
TEST_F(BrowserMimic, LiveValuesCommandsRightsAlarmsAndLostConnection) {
  polltest::ChildProcess plant;
  ASSERT_TRUE(plant.Start({"/usr/bin/python3", kSource + "/demo/plant/plant.py", "--port", "0", "--stdin", "--frozen"}));
  std::string first = plant.ReadLine(std::chrono::seconds(30));
  // rfind with position 0 is a prefix test, and substr(5) below then skips "PORT ". Without the
  // check, stoi could throw on an unexpected first line instead of failing with that line shown.
  ASSERT_EQ(first.rfind("PORT ", 0), 0u) << first;
  const int plantPort = std::stoi(first.substr(5));
  ASSERT_TRUE(plant.Send("set hr 0 250"));
  // Reading the reply makes sure the plant has taken the value before the daemon begins to poll
  // it.
  ASSERT_EQ(plant.ReadLine(), "OK");

  const int webPort = testutil::FreeTcpPort();
  testproj::WriteProject(Project(webPort), app + "/main.gprutf8");
  const std::string cfg = ModbusCfgFor(plantPort);
  ASSERT_FALSE(cfg.empty());
  testutil::WriteFile(app + "/Modbus.cfg", cfg);
  ASSERT_TRUE(InstallWebFiles());
  // The demo's page scripts and their style sheet.
  for (const char* file : {"js/scada.js", "js/no_tu.js", "js/station.js", "js/readings_chart.js", "css/station.css"})
    std::filesystem::copy_file(kSource + "/demo/varevazad/web_main/" + file, app + "/web_main/" + file);

  ASSERT_GT(StartDaemon(), 0);
  ASSERT_TRUE(WaitForFullStart());

  const std::string result = RunBrowserScript(
      "mimic_page.js",
      {"MIMIC_URL=http://127.0.0.1:" + std::to_string(webPort) + "/", "OPER_USER=oper", "OPER_PASS=Oper-Pass-1",
       "VIEW_USER=view", "VIEW_PASS=View-Pass-2", "PLANT_PORT=" + std::to_string(plantPort)},
      [&](const std::string& line, polltest::ChildProcess& node) {
        // Lines other than STOP_DAEMON need no answer here. GO is sent after StopDaemon has
        // returned, and the exit code is checked with EXPECT because a failed ASSERT would leave
        // the lambda before GO was sent.
        if (line != "STOP_DAEMON") return;
        EXPECT_EQ(StopDaemon(std::chrono::seconds(30)), 0);
        node.Send("GO");
      });
  EXPECT_EQ(result, "PASS");
  EXPECT_TRUE(std::filesystem::exists(ShotDir() + "/mimic_page.png"));
  // The journal holds the operator's commands; no password reaches the service log.
  std::string journal;
  // With the error code given, a missing history folder yields an empty range instead of an
  // exception, and the journal checks below then fail with an empty text.
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(app + "/history", ec))
    if (e.path().filename() == "reg.txt") journal += testutil::ReadFile(e.path().string());
  // Mode is journaled under its display name, while Pump_Cmd, which was given none, appears under
  // its tag name.
  EXPECT_NE(journal.find("Режим \"авто\" Команда Включить"), std::string::npos) << journal;
  EXPECT_NE(journal.find("Pump_Cmd Команда Включить"), std::string::npos) << journal;
  // One search covers both users, as "Pass-" is part of each password.
  EXPECT_EQ(testutil::ReadFile(app + "/log_service.txt").find("Pass-"), std::string::npos);
}

}  // namespace
