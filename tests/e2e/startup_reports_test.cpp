// Start-up conditions that leave the daemon with little to do are reported, and the start
// goes on: a missing application directory, a missing or empty project file, a web-server
// port that is no port, an OPC UA port another process holds; a command for a tag that no
// tag bears is refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/tcp_client.h"
#include "tests/support/daemon_fixture.h"
#include "tests/support/project_writer.h"
#include "tests/support/test_util.h"

namespace {

struct StartupReports : testutil::DaemonTest {
  // The daemon runs and stops as usual; the service log then holds `line` once.
  void ExpectReportedStart(const std::string& line) {
    const size_t before = ServiceLog().size();
    ASSERT_GT(StartDaemon(), 0);
    ASSERT_TRUE(testutil::WaitFor([&] { return ServiceLog().find("Полный запуск ", before) != std::string::npos; }))
        << ServiceLog();
    EXPECT_EQ(StopDaemon(), 0);
    const std::string svc = ServiceLog().substr(before);
    EXPECT_NE(svc.find(line), std::string::npos) << svc;
    EXPECT_EQ(svc.find(line), svc.rfind(line)) << svc;
  }
  bool SyslogWarning(const std::string& text) {
    testutil::SyslogMessage m;
    return log.WaitForText(text, &m) && m.priority == 3 * 8 + 4;
  }
};

}  // namespace

TEST_F(StartupReports, MissingOrEmptyProjectFile) {
  const std::string project = app + "/main.gprutf8";
  ExpectReportedStart("Файл проекта не найден: " + project);
  EXPECT_TRUE(SyslogWarning("Warning: project file " + project + " not found"));

  testutil::WriteFile(project, "");
  ExpectReportedStart("Файл проекта пуст: " + project);
  EXPECT_TRUE(SyslogWarning("Warning: project file " + project + " is empty"));
}

TEST_F(StartupReports, MissingApplicationDirectory) {
  if (std::filesystem::exists("/etc/varevazad")) GTEST_SKIP() << "/etc/varevazad exists on this machine";
  ASSERT_EQ(::rmdir(app.c_str()), 0);
  ASSERT_GT(StartDaemon(), 0);
  ASSERT_TRUE(log.WaitForText("Warning: application directory /etc/varevazad not found"));
  EXPECT_TRUE(SyslogWarning("Warning: project file /etc/varevazad/main.gprutf8 not found"));
  EXPECT_EQ(StopDaemon(), 0);  // it ran on, with nothing to do
}

TEST_F(StartupReports, WebPortThatIsNoPortKeepsThatServerDown) {
  // A port line that does not read as a number ends the project there, leaving the port 0.
  const int classic = testutil::FreeTcpPort();
  testproj::ProjectSpec p;
  p.AddTag("T", "1");
  p.AddUser("op", "pw", true);
  p.UseWebServer = true, p.Port_WebServ = classic;
  p.UseWebServer_svg = true, p.Port_WebServ_svg = 48217;
  std::string text = testproj::ProjectText(p);
  const size_t at = text.find("\n48217\n");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 7, "\nabc\n");
  testutil::WriteFile(app + "/main.gprutf8", text);
  ExpectReportedStart("Веб-сервер не запущен: Port_WebServ_svg = 0 не номер порта (1..65535)");
}

TEST_F(StartupReports, OpcUaPortHeldByAnotherListener) {
  platform::TcpServer holder;
  holder.Listen("0.0.0.0", 0);
  for (const char* lib : {"libopcua.so", "libopcua3.so"})
    std::filesystem::create_symlink(std::string(DEDIRAR_BINARY_DIR) + "/lib/" + lib, app + "/" + lib);
  testproj::ProjectSpec p;
  p.AddTag("T", "1");
  p.OPC_UA_use = true, p.OPC_UA_Port = holder.Port();
  testproj::WriteProject(p, app + "/main.gprutf8");
  ASSERT_GT(StartDaemon(), 0);
  ASSERT_TRUE(WaitForFullStart());
  EXPECT_TRUE(testutil::WaitFor([&] {
    return ServiceLog().find("Ошибка OPC UA сервера: порт " + std::to_string(holder.Port()) + " не открыт") !=
           std::string::npos;
  })) << ServiceLog();
  EXPECT_EQ(StopDaemon(), 0);
}

TEST_F(StartupReports, CommandForAnUnknownTagIsRefused) {
  const int web = testutil::FreeTcpPort();
  testproj::ProjectSpec p;
  p.AddTag("T", "0").Arch_Ghurnal = true;
  p.AddUser("op", "pw", true);
  p.UseWebServer_svg = true, p.Port_WebServ_svg = web;
  testproj::WriteProject(p, app + "/main.gprutf8");
  ASSERT_GT(StartDaemon(), 0);
  ASSERT_TRUE(WaitForFullStart());
  EXPECT_EQ(testutil::PostForm(web, "/control.php", "NOTAG&1"), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(testutil::PostForm(web, "/recontrol.php", "NOTAG"), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(testutil::PostForm(web, "/control.php", "T&1"), "HTTP/1.1 200 OK");
  EXPECT_EQ(StopDaemon(), 0);
  std::string journal;
  for (auto& e : std::filesystem::recursive_directory_iterator(app + "/history"))
    if (e.path().filename() == "reg.txt") journal += testutil::ReadFile(e.path().string());
  EXPECT_EQ(journal.find("NOTAG"), std::string::npos);
  EXPECT_NE(journal.find("Команда Включить"), std::string::npos) << journal;  // the known tag's command
  EXPECT_NE(ServiceLog().find("Команда для неизвестного тэга \"NOTAG\" от 127.0.0.1"), std::string::npos);
}
