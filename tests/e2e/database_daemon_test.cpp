// The real daemon with database connections in its project: a live PostgreSQL server, a
// SQLite file, a refused server, a server that never answers, an unknown driver and MS SQL
// through FreeTDS. The start neither waits for nor hangs on any of them, each connection that
// cannot open writes one line to its own log, and the stop ends every writer. Scripts queue
// rows every second and script-backed feeds give them back over HTTP.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <regex>

#include "tests/support/daemon_fixture.h"
#include "tests/support/postgres_server.h"
#include "tests/support/project_writer.h"
#include "tests/support/test_util.h"
#include "tests/web/http_client.h"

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

// A per-second script queues a row for a SQLite file through ExecSQL; feeds read the rows back
// with SQLQueryToJSON and SQLQueryToJsonForChartJS on the HTTP threads while the writer goes on.
TEST_F(DatabaseDaemon, ScriptsQueueRowsEverySecondAndFeedsGiveThemBack) {
  const int web = testutil::FreeTcpPort();
  testproj::ProjectSpec p;
  p.UseWebServer_svg = true;
  p.Port_WebServ_svg = web;
  p.AddUser("op", "pw", true);
  p.AddTag("N", "0");
  p.AddDatabase("hist", "SQLite", {"Database=hist.db"});
  p.AddLuaScript("Write",
                 {"local n = GetFloatValue('N') + 1",
                  "SetNewValue('N', n)",
                  "ExecSQL('hist', 'CREATE TABLE IF NOT EXISTS r (n INTEGER, level REAL, note TEXT)')",
                  "ExecSQL('hist', string.format(\"INSERT INTO r VALUES (%d, %.1f, 'ряд \\\"%d\\\"')\", n, n * 1.5, n))"},
                 0);
  // Feeds named apart from the server's own (chart.json is the day's archive chart).
  auto feed = [&](const std::string& name, const std::string& code) {
    p.AddLuaScript(name, {code}, 4).Name_json = name + ".json";
  };
  feed("rows", "print(SQLQueryToJSON('hist', 'SELECT n, level, note FROM r WHERE n <= 2 ORDER BY n'))");
  feed("count", "print(SQLQueryToJSON('hist', 'SELECT count(*) AS c, max(n) AS m FROM r'))");
  feed("levels", "print(SQLQueryToJsonForChartJS('hist', 'SELECT level, n FROM r WHERE n <= 3 ORDER BY n', 'n'))");
  feed("empty", "print(SQLQueryToJSON('hist', 'SELECT n FROM r WHERE n < 0'))");
  feed("other", "print(SQLQueryToJSON('nodb', 'SELECT 1'))");
  feed("bad", "print(SQLQueryToJSON('hist', 'SELECT nothing FROM r'))");
  testproj::WriteProject(p, app + "/main.gprutf8");
  LinkLua();

  ASSERT_GT(StartDaemon(), 0);
  ASSERT_TRUE(WaitForFullStart());
  auto get = [&](const std::string& doc) {
    webtest::HttpReply r =
        webtest::Exchange(web, webtest::Request("GET", "/" + doc, webtest::BasicAuth("op", "pw")));
    EXPECT_EQ(r.status, 200) << doc;
    const std::string bom = "\xEF\xBB\xBF";
    EXPECT_EQ(r.body.rfind(bom, 0), 0u) << doc << ": " << r.body;
    return r.body.substr(std::min(r.body.size(), bom.size()));
  };
  // Rows come in every second, none lost and in order: their count is the last number.
  int count = 0;
  ASSERT_TRUE(testutil::WaitFor([&] {
    const std::string body = get("count.json");
    if (body.rfind("[", 0) != 0) return false;
    const nlohmann::json j = nlohmann::json::parse(body);
    count = std::stoi(j[0]["c"].get<std::string>());
    // The table exists a moment before its first row: no rows, no maximum (NULL, "").
    if (count > 0) EXPECT_EQ(j[0]["c"], j[0]["m"]) << body;
    else EXPECT_EQ(j[0]["m"], "") << body;
    return count >= 4;
  }, std::chrono::seconds(60))) << get("count.json");

  EXPECT_EQ(get("rows.json"),
            "[\n{\n\"n\": \"1\",\n\"level\": \"1.5\",\n\"note\": \"ряд \\\"1\\\"\"\n},\n"
            "{\n\"n\": \"2\",\n\"level\": \"3\",\n\"note\": \"ряд \\\"2\\\"\"\n}\n]\n\n");
  const std::string chart = get("levels.json");
  // The renderer's CR LF line ends reach the browser as the text reply's line feeds.
  EXPECT_EQ(chart,
            "{\n  \"type\":\"line\",\n  \"data\":{\"labels\":[\"1\",\"2\",\"3\"],\n"
            "\"datasets\":[{\"data\":\n[1.5,3,4.5],\"label\": \"level\",\"fill\":false,"
            "\"backgroundColor\": \"rgb(54, 162, 235)\", \"borderColor\": \"rgb(54, 162, 235)\"}  ]\n}\n}\n");
  EXPECT_NO_THROW(nlohmann::json::parse(chart)) << chart;
  EXPECT_EQ(get("empty.json"), "[NULL]\n");
  EXPECT_EQ(get("other.json"), "NULL\n");
  // A query the database rejects ends the feed's run with the error; the connection goes on.
  EXPECT_NE(get("bad.json").find("nothing"), std::string::npos);
  EXPECT_TRUE(testutil::WaitFor([&] {
    const nlohmann::json j = nlohmann::json::parse(get("count.json"));
    return std::stoi(j[0]["c"].get<std::string>()) > count;
  }, std::chrono::seconds(30)));

  EXPECT_EQ(StopDaemon(), 0);
  EXPECT_EQ(testutil::ReadFile(app + "/log_DBhist.txt"), "");
}

}  // namespace
