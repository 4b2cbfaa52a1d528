// The report pages in a real browser: the dedirar daemon with both HTTP servers on a day of
// archive rows written by the core's own writer; Debian's chromium, driven by
// tests/browser/report_pages.js, draws the chart feed with the pinned Chart.js 2.9.4 from a page
// of this test's web_main and renders classic pages with their style sheets.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/arrays_vars.h"
#include "core/engine.h"
#include "platform/date_time.h"
#include "tests/browser/browser_fixture.h"
#include "tests/support/daemon_fixture.h"
#include "tests/support/project_writer.h"
#include "tests/support/test_util.h"

namespace {

using browsertest::kSource;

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

using BrowserReports = browsertest::BrowserDaemonTest;

TEST_F(BrowserReports, ChartFeedAndClassicPagesRender) {
  const int mimic = testutil::FreeTcpPort(), classic = testutil::FreeTcpPort();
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

  ASSERT_TRUE(InstallWebFiles());
  std::filesystem::copy_file(kSource + "/tests/browser/chart_page.html", app + "/web_main/chart_page.html");
  std::filesystem::create_directories(app + "/web");
  // The demo's own style sheets: the page is drawn as the demo serves it.
  std::filesystem::copy(kSource + "/demo/varevazad/web/css", app + "/web/css", std::filesystem::copy_options::recursive);

  ASSERT_GT(StartDaemon(), 0);
  ASSERT_TRUE(WaitForFullStart());

  const std::string chartUrl = "http://127.0.0.1:" + std::to_string(mimic) +
                               "/chart_page.html?p_year=2023&p_mounth=7&p_day=5&rh[]=Level&rh[]=Press";
  const std::string result =
      RunBrowserScript("report_pages.js", {"CHART_URL=" + chartUrl, "CLASSIC_URL=http://127.0.0.1:" + std::to_string(classic) + "/"});
  EXPECT_EQ(result, "PASS");
  for (const char* shot : {"chart_page.png", "classic_titek.png", "classic_arch.png"})
    EXPECT_TRUE(std::filesystem::exists(ShotDir() + "/" + shot)) << shot;
  EXPECT_EQ(StopDaemon(), 0);
}

}  // namespace
