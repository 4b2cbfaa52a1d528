// The real daemon with database connections in its project: a live PostgreSQL server, a
// SQLite file, a refused server, a server that never answers, an unknown driver and MS SQL
// through FreeTDS. The start neither waits for nor hangs on any of them, each connection that
// cannot open writes one line to its own log, and the stop ends every writer.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>
#include <regex>

#include "tests/support/daemon_fixture.h"
#include "tests/support/postgres_server.h"
#include "tests/support/project_writer.h"
#include "tests/support/test_util.h"

namespace {

struct DatabaseDaemon : testutil::DaemonTest {};

// A port that accepts connections at the kernel's level and never says a word.
struct MuteServer {
  int fd = -1, port = 0;
  MuteServer() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 8);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~MuteServer() { ::close(fd); }
};

TEST_F(DatabaseDaemon, ConnectionsThatCannotOpenLogOneLineEachAndTheServiceStartsAndStops) {
  std::string why;
  if (!testutil::PostgresServer::Available(&why)) GTEST_SKIP() << why;
  testutil::PostgresServer pg;
  pg.Start();
  MuteServer mute;
  const std::string refused = std::to_string(testutil::FreeLoopbackPort());

  testproj::ProjectSpec p;
  p.AddTag("Level", "1");
  p.AddDatabase("live", "PG", pg.Params());
  p.AddDatabase("local", "SQLite", {"Database=plant.db"});
  p.AddDatabase("refused", "PG", {"Server=127.0.0.1", "Port=" + refused, "User_Name=u", "Password=topsecret"});
  p.AddDatabase("mute", "PG", {"Server=127.0.0.1", "Port=" + std::to_string(mute.port), "User_Name=u"});
  p.AddDatabase("odd", "Oracle", {"Password=topsecret"});
  p.AddDatabase("mssql", "MSSQL", {"Server=127.0.0.1", "Port=" + refused, "User_Name=sa", "Password=topsecret"});
  testproj::WriteProject(p, app + "/main.gprutf8");
  // A log of an earlier run: each start begins a new one.
  testutil::WriteFile(app + "/log_DBlive.txt", "line of an earlier run\n");

  StartDaemon();
  ASSERT_TRUE(WaitForFullStart());
  const std::string service = ServiceLog();
  EXPECT_LT(service.find("Cоединение с БД "), service.find("Полный запуск ")) << service;

  const std::regex opening("[0-9:]{8}   0 Script= \n   Error = [^\n]+\n");
  for (const char* name : {"refused", "odd", "mssql"}) {
    const std::string file = app + "/log_DB" + name + ".txt";
    ASSERT_TRUE(testutil::WaitFor([&] { return !testutil::ReadFile(file).empty(); })) << name;
    const std::string log = testutil::ReadFile(file);
    EXPECT_TRUE(std::regex_match(log, opening)) << name << ": " << log;
    EXPECT_EQ(log.find("topsecret"), std::string::npos) << log;
  }
  EXPECT_NE(testutil::ReadFile(app + "/log_DBodd.txt").find("Неизвестный драйвер БД \"Oracle\""), std::string::npos);
  // The live connection and the SQLite file opened without a word; the file lies in the
  // application directory.
  EXPECT_TRUE(testutil::WaitFor([&] {
    return pg.Psql("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'dedirar'") == "1\n";
  }));
  EXPECT_EQ(testutil::ReadFile(app + "/log_DBlive.txt"), "");
  EXPECT_EQ(testutil::ReadFile(app + "/log_DBlocal.txt"), "");
  EXPECT_EQ(::access((app + "/plant.db").c_str(), F_OK), 0);

  // The mute server holds its writer in the open until the stop cancels it.
  EXPECT_EQ(StopDaemon(), 0);
  EXPECT_NE(ServiceLog().find("Сервис остановлен\n"), std::string::npos);
  EXPECT_TRUE(testutil::WaitFor([&] {
    return pg.Psql("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'dedirar'") == "0\n";
  }));
}

}  // namespace
