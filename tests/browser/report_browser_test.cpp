// The report pages in a real browser: the dedirar daemon with both HTTP servers on a day of
// archive rows written by the core's own writer; Debian's chromium, driven by
// tests/browser/report_pages.js, draws the chart feed with the pinned Chart.js 2.9.4 from a page
// of this test's web_main and renders classic pages with their style sheets.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/arrays_vars.h"
#include "core/engine.h"
#include "platform/date_time.h"
#include "tests/polling/peers.h"
#include "tests/support/daemon_fixture.h"
#include "tests/support/project_writer.h"
#include "tests/support/test_util.h"

namespace {

const std::string kSource = DEDIRAR_SOURCE_DIR;

// 2023-07-05, a row every ten minutes: a rising level and a pressure with lost readings.
void WriteArchiveDay(const std::string& app) {
  OpenF_GPR = app + "/main.gpr";
  kolTXT = 2;
  Tx[1].perem = "Level";
  Tx[1].Rus_name = "Уровень";
  Tx[2].perem = "Press";
  Tx[2].Rus_name = "Давление";
  Tx[1].Arch_Interval = Tx[2].Arch_Interval = true;
  for (int k = 0; k < 144; ++k) {
    Tx[1].Text = std::to_string(1.5 + k * 0.05);
    Tx[2].Text = k % 11 == 5 ? std::string("??") : std::to_string(4 + (k % 24) * 0.125);
    const platform::TDateTime t = platform::EncodeDateTime(2023, 7, 5, k / 6, k % 6 * 10, 0, 0);
    platform::SetNowForTests([t] { return t; });
    Archiv_Izmer_by_timer();
  }
  platform::SetNowForTests(nullptr);
}

struct BrowserReports : testutil::DaemonTest {
  void SetUp() override {
    testutil::DaemonTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(std::filesystem::exists(kSource + "/tests/browser/node_modules/playwright-core"))
        << "run scripts/install-deps (npm ci in tests/browser)";
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium"));
  }
};

TEST_F(BrowserReports, ChartFeedAndClassicPagesRender) {
  const int mimic = testutil::FreeLoopbackPort(), classic = testutil::FreeLoopbackPort();
  testproj::ProjectSpec p;
  p.AddTag("Level", "12.3456").Rus_name = "Уровень";
  p.tags.back().Arch_Interval = true;
  p.AddTag("Press", "4").Rus_name = "Давление";
  p.tags.back().Arch_Interval = true;
  p.UseWebServer_svg = true;
  p.Port_WebServ_svg = mimic;
  p.UseWebServer = true;
  p.Port_WebServ = classic;
  testproj::WriteProject(p, app + "/main.gprutf8");
  WriteArchiveDay(app);

  ASSERT_EQ(std::system(("'" + kSource + "/demo/install-web-files' '" + app + "/web_main' >/dev/null").c_str()), 0);
  std::filesystem::copy_file(kSource + "/tests/browser/chart_page.html", app + "/web_main/chart_page.html");
  std::filesystem::create_directories(app + "/web");
  std::filesystem::copy(kSource + "/tests/browser/classic_web", app + "/web", std::filesystem::copy_options::recursive);

  ASSERT_GT(StartDaemon(), 0);
  ASSERT_TRUE(WaitForFullStart());

  const std::string shots = std::string(DEDIRAR_BINARY_DIR) + "/tests/browser";
  std::filesystem::create_directories(shots);
  const std::string chartUrl = "http://127.0.0.1:" + std::to_string(mimic) +
                               "/chart_page.html?p_year=2023&p_mounth=7&p_day=5&rh[]=Level&rh[]=Press";
  polltest::ChildProcess node;
  ASSERT_TRUE(node.Start({"/usr/bin/env", "CHART_URL=" + chartUrl,
                          "CLASSIC_URL=http://127.0.0.1:" + std::to_string(classic) + "/", "SHOT_DIR=" + shots,
                          "HOME=" + home.path(), "/usr/bin/node", kSource + "/tests/browser/report_pages.js"}));
  std::string result;
  for (;;) {
    std::string line = node.ReadLine(std::chrono::seconds(60));
    if (line.empty()) {
      result = "FAIL no output from the browser script";
      break;
    }
    std::printf("  browser: %s\n", line.c_str());
    if (line == "PASS" || line.rfind("FAIL", 0) == 0) {
      result = line;
      break;
    }
  }
  EXPECT_EQ(result, "PASS");
  for (const char* shot : {"chart_page.png", "classic_titek.png", "classic_arch.png"})
    EXPECT_TRUE(std::filesystem::exists(shots + "/" + shot)) << shot;
  EXPECT_EQ(StopDaemon(), 0);
}

}  // namespace
