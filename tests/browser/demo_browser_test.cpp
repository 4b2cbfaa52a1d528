// The demo project's mimic page in a real browser: the daemon on a copy of the demo template
// (set up by scripts/demo-setup), the demo plant as its device, Debian's chromium driven by
// tests/browser/demo_page.js: the tank and the pressure follow the plant, the readings the
// scripts write to the SQLite file are charted under the drawing, number dialogs take only
// numbers, and with the plant gone the page shows "no data" and refuses commands.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/polling/peers.h"
#include "tests/support/daemon_fixture.h"
#include "tests/support/test_util.h"

namespace {

const std::string kSource = DEDIRAR_SOURCE_DIR;

// Replaces the project line holding `from` alone.
bool ReplaceLine(std::string& text, const std::string& from, const std::string& to) {
  const size_t p = text.find("\n" + from + "\n");
  if (p == std::string::npos) return false;
  text.replace(p + 1, from.size(), to);
  return true;
}

struct DemoMimic : testutil::DaemonTest {
  void SetUp() override {
    testutil::DaemonTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(std::filesystem::exists(kSource + "/tests/browser/node_modules/playwright-core"))
        << "run scripts/install-deps (npm ci in tests/browser)";
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium"));
  }
};

}  // namespace

TEST_F(DemoMimic, PlantAtAGlanceAndNoDataWhenTheLinkIsDown) {
  polltest::ChildProcess plant;
  ASSERT_TRUE(plant.Start({"/usr/bin/python3", kSource + "/demo/plant/plant.py", "--port", "0", "--stdin", "--frozen"}));
  const std::string first = plant.ReadLine(std::chrono::seconds(30));
  ASSERT_EQ(first.rfind("PORT ", 0), 0u) << first;
  const int plantPort = std::stoi(first.substr(5));
  ASSERT_TRUE(plant.Send("set hr 0 500 300 180"));
  ASSERT_EQ(plant.ReadLine(), "OK");

  // The template with this test's ports in place of the demo's.
  const int web = testutil::FreeTcpPort();
  std::string project = testutil::ReadFile(kSource + "/demo/varevazad/main.gprutf8");
  ASSERT_TRUE(ReplaceLine(project, "8082", std::to_string(web)));
  ASSERT_TRUE(ReplaceLine(project, "8081", std::to_string(testutil::FreeTcpPort())));
  ASSERT_TRUE(ReplaceLine(project, "4840", std::to_string(testutil::FreeTcpPort())));
  testutil::WriteFile(app + "/main.gprutf8", project);
  std::string cfg = testutil::ReadFile(kSource + "/demo/varevazad/Modbus.cfg");
  ASSERT_TRUE(ReplaceLine(cfg, "1502", std::to_string(plantPort)));
  testutil::WriteFile(app + "/Modbus.cfg", cfg);
  ASSERT_EQ(std::system(("'" + kSource + "/scripts/demo-setup' '" + app + "' '" + DEDIRAR_BINARY_DIR + "'").c_str()), 0);
  ASSERT_EQ(std::system(("'" + kSource + "/demo/install-web-files' '" + app + "/web_main' >/dev/null").c_str()), 0);
  for (const auto& js : std::filesystem::directory_iterator(kSource + "/demo/varevazad/web_main/js"))
    std::filesystem::copy_file(js.path(), app + "/web_main/js/" + js.path().filename().string());
  std::string password = testutil::ReadFile(home.path() + "/.demo-password");
  password.resize(password.find('\n'));

  ASSERT_GT(StartDaemon(), 0);
  ASSERT_TRUE(WaitForFullStart());
  const std::string shots = std::string(DEDIRAR_BINARY_DIR) + "/tests/browser";
  std::filesystem::create_directories(shots);
  polltest::ChildProcess node;
  ASSERT_TRUE(node.Start({"/usr/bin/env", "MIMIC_URL=http://127.0.0.1:" + std::to_string(web) + "/",
                          "DEMO_USER=operator", "DEMO_PASS=" + password, "SHOT_DIR=" + shots,
                          "HOME=" + home.path(), "/usr/bin/node", kSource + "/tests/browser/demo_page.js"}));
  std::string result;
  for (;;) {
    const std::string line = node.ReadLine(std::chrono::seconds(90));
    if (line.empty()) {
      result = "FAIL no output from the browser script";
      break;
    }
    std::printf("  browser: %s\n", line.c_str());
    if (line == "KILL_PLANT") {
      plant.Kill();
      node.Send("GO");
      continue;
    }
    if (line == "PASS" || line.rfind("FAIL", 0) == 0) {
      result = line;
      break;
    }
  }
  EXPECT_EQ(result, "PASS");
  EXPECT_EQ(StopDaemon(), 0);
  EXPECT_EQ(ServiceLog().find(password), std::string::npos);
}
