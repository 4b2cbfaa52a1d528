// Start-up conditions that leave the daemon with little to do are reported, and the start
// goes on: a missing application directory, a missing, empty or partly read project file, a
// web-server port that is no port or is held by another process, an OPC UA port another
// process holds, a transparent channel's port another process holds. Each such cause writes one warning to the system log naming its path or port,
// and the start-up's last service-log line, after "Полный запуск ", says the start is degraded
// and why; a full start writes neither. A command for a tag that no tag bears is refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/tcp_client.h"
#include "tests/polling/modbus_cfg_writer.h"
#include "tests/support/daemon_fixture.h"
#include "tests/support/project_writer.h"
#include "tests/support/test_util.h"

namespace {

constexpr int kDaemonWarning = 3 * 8 + 4;  // facility daemon, level warning
const std::string kDegraded = "Запуск неполный: ";

struct StartupReports : testutil::DaemonTest {
  // The daemon runs and stops as usual; the service log of this run then holds `line` once.
  void ExpectReportedStart(const std::string& line) {
    const size_t before = ServiceLog().size();
    ASSERT_GT(StartDaemon(), 0);
    ASSERT_TRUE(testutil::WaitFor([&] { return ServiceLog().find("Полный запуск ", before) != std::string::npos; }))
        << ServiceLog();
    EXPECT_EQ(StopDaemon(), 0);
    run = ServiceLog().substr(before);
    EXPECT_NE(run.find(line), std::string::npos) << run;
    EXPECT_EQ(run.find(line), run.rfind(line)) << run;
  }
  // The warnings of the system log since the test began, in order.
  std::vector<std::string> Warnings() {
    std::vector<std::string> w;
    for (const auto& m : log.Messages())
      if (m.priority == kDaemonWarning) w.push_back(m.text);
    return w;
  }
  bool SyslogWarning(const std::string& text) {
    testutil::SyslogMessage m;
    return log.WaitForText(text, &m) && m.priority == kDaemonWarning;
  }
  // The run's degraded-start line: one, after "Полный запуск ", holding every reason.
  void ExpectDegradedLine(const std::vector<std::string>& reasons) {
    const size_t full = run.find("Полный запуск ");
    const size_t at = run.find(kDegraded);
    ASSERT_NE(at, std::string::npos) << run;
    EXPECT_GT(at, full) << run;
    EXPECT_EQ(at, run.rfind(kDegraded)) << run;
    const std::string line = run.substr(at, run.find('\n', at) - at);
    for (const auto& r : reasons) EXPECT_NE(line.find(r), std::string::npos) << line << "\n  lacks: " << r;
  }
  std::string run;  // the service log of the last ExpectReportedStart
};

}  // namespace

TEST_F(StartupReports, MissingOrEmptyProjectFile) {
  const std::string project = app + "/main.gprutf8";
  ExpectReportedStart("Файл проекта не найден: " + project);
  EXPECT_TRUE(SyslogWarning("Warning: project file " + project + " not found"));
  ExpectDegradedLine({"файл проекта не найден: " + project});

  testutil::WriteFile(project, "");
  ExpectReportedStart("Файл проекта пуст: " + project);
  EXPECT_TRUE(SyslogWarning("Warning: project file " + project + " is empty"));
  ExpectDegradedLine({"файл проекта пуст: " + project});
  EXPECT_EQ(Warnings().size(), 2u) << "one warning per cause and start";
}

TEST_F(StartupReports, ProjectCutInALaterPart) {
  // The file ends at 60 % of a project whose tags lie wholly before the cut.
  testproj::ProjectSpec p;
  p.AddTag("T", "1");
  p.AddUser("op", "pw", true);
  p.UseWebServer_svg = true, p.Port_WebServ_svg = testutil::FreeTcpPort();
  std::string text = testproj::ProjectText(p);
  text.resize(text.rfind('\n', text.size() * 6 / 10) + 1);
  const std::string project = app + "/main.gprutf8";
  testutil::WriteFile(project, text);
  ExpectReportedStart(" Project file: part ");  // the loader's own line, after the time
  const size_t from = run.find("Project file: part ");
  const std::string loaderLine = run.substr(from, run.find('\n', from) - from);
  EXPECT_TRUE(SyslogWarning("Warning: project file " + project + " read only in part: " + loaderLine)) << loaderLine;
  ExpectDegradedLine({"файл проекта прочитан не полностью: " + project + " (" + loaderLine + ")"});
}

TEST_F(StartupReports, MissingApplicationDirectory) {
  if (std::filesystem::exists("/etc/varevazad")) GTEST_SKIP() << "/etc/varevazad exists on this machine";
  ASSERT_EQ(::rmdir(app.c_str()), 0);
  ASSERT_GT(StartDaemon(), 0);
  // Both places looked at are named: a wrong HOME is the usual cause.
  EXPECT_TRUE(SyslogWarning("Warning: application directory /etc/varevazad not found; looked at " + app +
                            " ($HOME/varevazad) and /etc/varevazad"));
  EXPECT_TRUE(SyslogWarning("Warning: project file /etc/varevazad/main.gprutf8 not found"));
  EXPECT_EQ(StopDaemon(), 0);  // it ran on, with nothing to do
  EXPECT_EQ(Warnings().size(), 2u);
}

TEST_F(StartupReports, WebPortThatIsNoPortKeepsThatServerDown) {
  // A port line that does not read as a number ends the project there, leaving the port 0:
  // two causes, two warnings, both reasons in the one line.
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
  EXPECT_TRUE(SyslogWarning("Warning: mimic web server not started: Port_WebServ_svg = 0 is no port (1..65535)"));
  const auto w = Warnings();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].rfind("Warning: project file " + app + "/main.gprutf8 read only in part: Project file: part C", 0), 0u)
      << w[0];
  ExpectDegradedLine({"файл проекта прочитан не полностью", "веб-сервер мнемосхем не запущен: Port_WebServ_svg = 0"});
}

TEST_F(StartupReports, WebPortsHeldByOthers) {
  platform::TcpServer classicHolder, mimicHolder;
  classicHolder.Listen("0.0.0.0", 0);
  mimicHolder.Listen("0.0.0.0", 0);
  const std::string classic = std::to_string(classicHolder.Port()), mimic = std::to_string(mimicHolder.Port());
  testproj::ProjectSpec p;
  p.AddTag("T", "1");
  p.AddUser("op", "pw", true);
  p.UseWebServer = true, p.Port_WebServ = classicHolder.Port();
  p.UseWebServer_svg = true, p.Port_WebServ_svg = mimicHolder.Port();
  testproj::WriteProject(p, app + "/main.gprutf8");
  ExpectReportedStart("Ошибка Start_WebServ_main ");
  EXPECT_TRUE(SyslogWarning("Warning: classic web server not started: Could not bind socket on port " + classic +
                            ": Address already in use"));
  EXPECT_TRUE(SyslogWarning("Warning: mimic web server not started: Could not bind socket on port " + mimic +
                            ": Address already in use"));
  EXPECT_EQ(Warnings().size(), 2u);
  ExpectDegradedLine({"классический веб-сервер не запущен: Could not bind socket on port " + classic,
                      "веб-сервер мнемосхем не запущен: Could not bind socket on port " + mimic});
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
  const std::string port = std::to_string(holder.Port());
  ASSERT_GT(StartDaemon(), 0);
  ASSERT_TRUE(WaitForFullStart());
  EXPECT_TRUE(testutil::WaitFor([&] {
    return ServiceLog().find("Ошибка OPC UA сервера: порт " + port + " не открыт") != std::string::npos;
  })) << ServiceLog();
  EXPECT_TRUE(SyslogWarning("Warning: OPC UA server not running: port " + port +
                            " not opened (in use by another process or not permitted)"));
  EXPECT_TRUE(testutil::WaitFor([&] { return ServiceLog().find(kDegraded) != std::string::npos; })) << ServiceLog();
  EXPECT_EQ(StopDaemon(), 0);
  run = ServiceLog();
  ExpectDegradedLine({"OPC UA сервер не работает: порт " + port + " не открыт"});
}

TEST_F(StartupReports, OpcUaLibraryMissing) {
  testproj::ProjectSpec p;
  p.AddTag("T", "1");
  p.OPC_UA_use = true, p.OPC_UA_Port = testutil::FreeTcpPort();
  testproj::WriteProject(p, app + "/main.gprutf8");
  ExpectReportedStart(kDegraded);
  EXPECT_TRUE(SyslogWarning("Warning: OPC UA server not started: library " + app + "/libopcua3.so not loaded"));
  ExpectDegradedLine({"OPC UA сервер не запущен: библиотека " + app + "/libopcua3.so не загружена"});
}

TEST_F(StartupReports, TransparentChannelPortHeldAndAFullStart) {
  // A device on a line nobody answers, and its transparent channel on a port given by `channel`.
  auto write = [&](int channel) {
    testproj::ProjectSpec p;
    p.AddTag("T", "1");
    testproj::WriteProject(p, app + "/main.gprutf8");
    polltest::CfgChannel c;
    c.Name = "127.0.0.1:" + std::to_string(testutil::FreeTcpPort());
    c.TCPPort_OUT = channel;
    polltest::CfgDevice d =
        polltest::TcpDevice("PLC1", testutil::FreeTcpPort(), {polltest::Group(1, 1, 4, {polltest::Tag("T", 1)})});
    d.Port = c.Name;
    testutil::WriteFile(app + "/Modbus.cfg", polltest::ModbusCfgText({d}, {c}));
  };
  // With the channel's port free the start is full: no warning, no degraded line.
  write(testutil::FreeTcpPort());
  ExpectReportedStart("Полный запуск ");
  EXPECT_EQ(run.find(kDegraded), std::string::npos) << run;
  EXPECT_TRUE(Warnings().empty());

  platform::TcpServer holder;
  holder.Listen("0.0.0.0", 0);
  const std::string port = std::to_string(holder.Port());
  write(holder.Port());
  ExpectReportedStart("Ошибка прозрачных каналов: ");
  const auto w = Warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].rfind("Warning: transparent channels not all started: ", 0), 0u) << w[0];
  EXPECT_EQ(w[0].substr(w[0].size() - (" port = " + port).size()), " port = " + port) << w[0];
  ExpectDegradedLine({"прозрачные каналы запущены не все: ", " port = " + port});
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
  // A full start: no warning, no degraded line.
  EXPECT_EQ(ServiceLog().find(kDegraded), std::string::npos) << ServiceLog();
  EXPECT_TRUE(Warnings().empty());
}
