// The real daemon's classic HTTP server with curl as the peer: pages in windows-1251 showing the
// tag table and the journal the daemon wrote, the configuration transfer behind the project's
// upload password; a port that cannot be bound leaves the rest of the service running.
#include <gtest/gtest.h>

#include "platform/tcp_client.h"
#include "tests/polling/modbus_cfg_writer.h"
#include "tests/support/daemon_fixture.h"
#include "tests/support/project_writer.h"
#include "tests/support/test_util.h"

namespace {

// One string plays three parts: the project's upload password, what curl sends, and what the
// service log is searched for at the end. It has to stay distinctive enough not to turn up in that
// log by chance.
const std::string kPassword = "Xfer-Pass-7";

// The upload body is written to `scratch`, not to `app`, so a Modbus.cfg found in `app` afterwards
// came through the daemon.
struct ClassicDaemon : testutil::DaemonTest {
  testutil::CurlResult Curl(const std::vector<std::string>& args) { return testutil::Curl(scratch.path(), args); }
  std::string Url(int port, const std::string& target) { return "http://127.0.0.1:" + std::to_string(port) + target; }
  testutil::TempDir scratch;
};

TEST_F(ClassicDaemon, PagesJournalAndTransfers) {
  const int classic = testutil::FreeTcpPort(), mimic = testutil::FreeTcpPort();
  testproj::ProjectSpec p;
  p.AddTag("Level", "12.3456").Rus_name = "Уровень";
  p.AddTag("Pump", "0").diskr_perem = true;
  // `back()` is Pump only until another tag is added. The angle brackets in the name make the
  // journal check below prove HTML escaping: `<1>` has to arrive as `&lt;1&gt;`.
  p.tags.back().Rus_name = "Насос <1>";
  p.tags.back().Upravlenie = 1;
  p.UseWebServer = true;
  p.Port_WebServ = classic;
  p.UseWebServer_svg = true;
  p.Port_WebServ_svg = mimic;
  p.Password_for_upload_conf = kPassword;
  testproj::WriteProject(p, app + "/main.gprutf8");
  // Taken before the daemon starts, so the download is compared with the bytes it was given.
  const std::string project = testutil::ReadFile(app + "/main.gprutf8");

  ASSERT_GT(StartDaemon(), 0);
  ASSERT_TRUE(WaitForFullStart());

  const testutil::CurlResult page = Curl({Url(classic, "/titek.php")});
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.headers.find("Content-Type: text/html; charset=windows-1251"), std::string::npos);
  // The literals here are UTF-8 and the page is windows-1251, so a search in the raw body would
  // miss the Cyrillic text.
  const std::string text = testutil::FromCp1251(page.body);
  // Level is the first tag added, hence row 1, and its 12.3456 shows rounded to two decimals as
  // 12.35.
  EXPECT_NE(text.find("<td>1</td><td></td><td>Уровень</td><td>12.35</td><td> - </td></tr>"), std::string::npos) << text;

  // A command on the mimic server writes the journal; the classic journal page shows it.
  ASSERT_EQ(Curl({"--data", "Pump&1", Url(mimic, "/control.php")}).status, 200);
  const testutil::CurlResult journal = Curl({Url(classic, "/reg.php")});
  EXPECT_NE(testutil::FromCp1251(journal.body).find("Насос &lt;1&gt; Команда Включить</td></tr>"), std::string::npos)
      << testutil::FromCp1251(journal.body);
  // Pump started at 0; after the command `Pump&1` the tag table has to show it switched on.
  EXPECT_NE(testutil::FromCp1251(Curl({Url(classic, "/tstek.php")}).body).find("<td>Включен</td>"), std::string::npos);

  // The project the daemon runs comes out behind the password; an upload lands whole.
  EXPECT_EQ(Curl({Url(classic, "/main.gprutf8")}).status, 401);
  EXPECT_EQ(Curl({"-u", "x:nope", Url(classic, "/main.gprutf8")}).status, 401);
  const testutil::CurlResult down = Curl({"-u", "x:" + kPassword, Url(classic, "/main.gprutf8")});
  EXPECT_EQ(down.status, 200);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both project files.
  EXPECT_TRUE(down.body == project);
  const std::string devices = polltest::ModbusCfgText({}, {{"127.0.0.1:502", 5020, 7000, "new channel"}});
  testutil::WriteFile(scratch.path() + "/cfg", devices);
  // `--data-binary` sends the file unchanged, whereas plain `--data` would strip its line ends and
  // break the byte comparison below.
  EXPECT_EQ(Curl({"-u", "x:" + kPassword, "--data-binary", "@" + scratch.path() + "/cfg", "-H",
                  "Content-Type: application/octet-stream", Url(classic, "/Modbus.cfg")})
                .status,
            200);
  EXPECT_EQ(testutil::ReadFile(app + "/Modbus.cfg"), devices);

  EXPECT_EQ(StopDaemon(), 0);
  // Read only after the stop, since the shutdown lines checked next are written during it.
  const std::string svc = ServiceLog();
  EXPECT_NE(svc.find("Остановка Web-сервера "), std::string::npos);
  EXPECT_NE(svc.find("Stop WebServ "), std::string::npos);
  EXPECT_EQ(svc.find("Ошибка 25 "), std::string::npos) << svc;
  EXPECT_NE(svc.find("неверный пароль: GET /main.gprutf8 от 127.0.0.1"), std::string::npos) << svc;
  EXPECT_EQ(svc.find(kPassword), std::string::npos);
}

TEST_F(ClassicDaemon, PortInUseLeavesTheRestRunning) {
  // Port 0 lets the kernel pick a free port. The listener stays in scope to the end of the test,
  // so the port is still occupied when the daemon tries to bind it.
  platform::TcpServer taken;
  taken.Listen("0.0.0.0", 0);
  const int mimic = testutil::FreeTcpPort();
  testproj::ProjectSpec p;
  p.AddTag("Level", "1");
  p.UseWebServer = true;
  p.Port_WebServ = taken.Port();
  p.UseWebServer_svg = true;
  p.Port_WebServ_svg = mimic;
  testproj::WriteProject(p, app + "/main.gprutf8");

  ASSERT_GT(StartDaemon(), 0);
  ASSERT_TRUE(WaitForFullStart());
  // The full start was reached all the same, so the failed bind is logged without ending the
  // start-up.
  EXPECT_NE(ServiceLog().find("Ошибка Start_WebServ "), std::string::npos) << ServiceLog();
  EXPECT_EQ(Curl({Url(mimic, "/all.json")}).status, 200);
  EXPECT_EQ(StopDaemon(), 0);
  const std::string svc = ServiceLog();
  EXPECT_NE(svc.find("Сервис остановлен"), std::string::npos);
  EXPECT_EQ(svc.find("Ошибка 25 "), std::string::npos) << svc;
}

}  // namespace
