// The PostgreSQL back-end (and the MS SQL driver's ODBC path) against a real server started by
// the test: the fixture table, the writer across a server that is killed and started again,
// the stop during a long statement, time-outs, refused connections and the password kept out
// of every log and error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/scripting/database_fixture.h"
#include "tests/support/postgres_server.h"

namespace dbtest {
namespace {

using testutil::PostgresServer;
using testutil::WaitFor;

class DatabasePostgresTest : public ServerDatabaseTest<PostgresServer> {
 protected:
  PostgresServer& pg = server;
};

// The same server through the PostgreSQL driver and through the MS SQL driver's ODBC path
// (Debian's PostgreSQL ODBC driver in place of FreeTDS: no MS SQL server runs here).
class PostgresPathsTest : public DatabasePostgresTest, public ::testing::WithParamInterface<const char*> {
 protected:
  int AddPath(const std::string& name) {
    if (std::string(GetParam()) == "PG") return Add(name, "PG", pg.Params());
    std::vector<std::string> p = pg.Params();
    p.push_back("ODBCDriver=PostgreSQL Unicode");
    p.push_back("ODBCAdvanced=BoolsAsChar=0");
    return Add(name, "MSSQL", p);
  }
};
INSTANTIATE_TEST_SUITE_P(Drivers, PostgresPathsTest, ::testing::Values("PG", "ODBC"),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(PostgresPathsTest, FixtureTableGivesTheSharedJson) {
  ASSERT_EQ(pg.Psql("CREATE TABLE fx (i integer, n numeric(10,2), d double precision, t text, dt date, "
                    "ts timestamp(3), b boolean, z text);"
                    "INSERT INTO fx VALUES (-7, 12.50, 0.1, E'a\"b\\\\c\\nЖук', '2024-05-06', "
                    "'2024-05-06 07:08:09.125', true, NULL), (0, -0.05, 1e20, '', '1999-12-31', "
                    "'2000-01-01 00:00:00', false, NULL);"),
            "");
  AddPath("pg");
  OpenDriven();
  EXPECT_EQ(Log("pg"), "");
  EXPECT_EQ(SQLQueryToJSON_Extracted("pg", "SELECT * FROM fx ORDER BY i"), kFixtureJson);
}

TEST_P(PostgresPathsTest, ARejectedStatementIsDroppedAndTheRestRun) {
  const int i = AddPath("pg");
  Connect_to_all_bd();
  QueueRowsAroundARejectedStatement("pg", "CREATE TABLE t (id serial PRIMARY KEY, v text)");
  ASSERT_TRUE(Drained(i));
  EXPECT_EQ(pg.Psql("SELECT string_agg(v, ',' ORDER BY id) FROM t"), "один,два\n");
  ExpectRejectedStatementLogged("pg");
}

TEST_P(PostgresPathsTest, StopDuringALongStatementCancelsItAndJoinsTheWriter) {
  const int i = AddPath("pg");
  Connect_to_all_bd();
  ExecSQL_Extracted("pg", "SELECT pg_sleep(600)");
  const std::string running =
      "SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(600)' AND state = 'active'";
  ASSERT_TRUE(WaitFor([&] { return pg.Psql(running) == "1\n"; }));
  // The sleep lasts ten minutes; the stop's own bound is three seconds, this one is generous.
  EXPECT_LT(StopDatabases(), std::chrono::seconds(60));
  // The server gave the statement up too.
  EXPECT_TRUE(WaitFor([&] { return pg.Psql(running) == "0\n"; }));
  EXPECT_EQ(Database_runtime(i), nullptr);
}

TEST_F(DatabasePostgresTest, TextFormsOfOtherTypes) {
  Add("pg", "PG", pg.Params());
  OpenDriven();
  EXPECT_EQ(SQLQueryToJSON_Extracted(
                "pg", "SELECT '\\x00ff'::bytea AS b, 'ab'::char(4) AS c, 'Infinity'::float8 AS inf, "
                      "'NaN'::float8 AS nan, 0.1::real AS r, 3.000::numeric AS n, '07:08:09.5'::time AS t"),
            "[\n{\n\"b\": \"00ff\",\n\"c\": \"ab\",\n\"inf\": \"INF\",\n\"nan\": \"NAN\",\n\"r\": \"0.1\",\n"
            "\"n\": \"3\",\n\"t\": \"07:08:09.5\"\n}\n]\n");
}

TEST_F(DatabasePostgresTest, ASingleByteCharacterSetStillGivesUtf8BothWays) {
  std::vector<std::string> params = pg.Params();
  params.push_back("CharacterSet=WIN1251");
  const int i = Add("pg", "PG", params);
  Connect_to_all_bd();
  ExecSQL_Extracted("pg", "CREATE TABLE t (v text)");
  ExecSQL_Extracted("pg", "INSERT INTO t VALUES ('Жук')");
  ASSERT_TRUE(Drained(i));
  EXPECT_EQ(pg.Psql("SELECT v FROM t"), "Жук\n");  // stored as the letters, not as their bytes
  EXPECT_EQ(SQLQueryToJSON_Extracted("pg", "SELECT v AS \"Имя\" FROM t"), "[\n{\n\"Имя\": \"Жук\"\n}\n]\n");
}

TEST_F(DatabasePostgresTest, StatementsWaitingWhileTheServerIsDownRunInOrderAfterItsRestart) {
  ASSERT_EQ(pg.Psql("CREATE TABLE r (id serial PRIMARY KEY, seq integer)"), "");
  const int i = Add("pg", "PG", pg.Params());
  const std::string want = RowsAcrossAServerRestart(pg, i, "pg", 300);
  EXPECT_EQ(pg.Psql("SELECT string_agg(seq::text, ',' ORDER BY id) FROM r"), want + "\n");
}

TEST_F(DatabasePostgresTest, AQueryReopensAConnectionTheServerLostMeanwhile) {
  Add("pg", "PG", pg.Params());
  OpenDriven();
  EXPECT_EQ(SQLQueryToJSON_Extracted("pg", "SELECT 1 AS a"), "[\n{\n\"a\": \"1\"\n}\n]\n");
  pg.Kill();
  pg.Restart();
  EXPECT_EQ(SQLQueryToJSON_Extracted("pg", "SELECT 2 AS a"), "[\n{\n\"a\": \"2\"\n}\n]\n");
}

TEST_F(DatabasePostgresTest, ALostConnectionIsOpenedAgainInTheBackgroundForQueries) {
  Database_timings.backoff_first_ms = 100;
  Database_timings.backoff_max_ms = 200;
  Add("pg", "PG", pg.Params());
  Connect_to_all_bd();
  ASSERT_TRUE(WaitFor([&] { return SQLQueryToJSON_Extracted("pg", "SELECT 1 AS a") != ""; }));
  pg.Kill();
  // The query finds the connection gone and cannot open it again.
  EXPECT_THROW(SQLQueryToJSON_Extracted("pg", "SELECT 2 AS a"), db::DbError);
  EXPECT_EQ(SQLQueryToJSON_Extracted("pg", "SELECT 2 AS a"), "");  // skipped: not connected
  pg.Restart();
  // No statement waits; the writer opens the connection again by itself.
  EXPECT_TRUE(WaitFor([&] { return SQLQueryToJSON_Extracted("pg", "SELECT 3 AS a") == "[\n{\n\"a\": \"3\"\n}\n]\n"; }));
}

TEST_F(DatabasePostgresTest, ThePasswordNeverReachesTheLogOrAnError) {
  // The database is named like the password, so the server's message holds it.
  std::vector<std::string> params = pg.Params(PostgresServer::kPassword);
  Add("pg", "PG", params);
  Connect_to_all_bd();
  ASSERT_TRUE(WaitFor([&] { return !Log("pg").empty(); }));
  const std::string log = Log("pg");
  EXPECT_EQ(log.find(PostgresServer::kPassword), std::string::npos) << log;
  EXPECT_NE(log.find("database \"***\" does not exist"), std::string::npos) << log;

  // A query error carries no password either.
  Free_database_connections();
  ResetProjectRecords();
  Add("ok", "PG", pg.Params());
  OpenDriven();
  try {
    SQLQueryToJSON_Extracted("ok", std::string("SELECT * FROM \"") + PostgresServer::kPassword + "\"");
    ADD_FAILURE() << "no error";
  } catch (const db::DbError& e) {
    EXPECT_EQ(std::string(e.what()).find(PostgresServer::kPassword), std::string::npos) << e.what();
  }
}

TEST_F(DatabasePostgresTest, ARefusedServerGivesOneLineAndTheStartGoesOn) {
  const int port = testutil::FreeLoopbackPort();
  Add("gone", "PG", {"Server=127.0.0.1", "Port=" + std::to_string(port), "User_Name=x", "Password=y"});
  Connect_to_all_bd();
  ASSERT_TRUE(WaitFor([&] { return !Log("gone").empty(); }));
  const std::string log = Log("gone");
  EXPECT_TRUE(std::regex_match(log, std::regex("[0-9:]{8}   0 Script= \n   Error = PG: [^\n]*refused[^\n]*\n"))) << log;
}

TEST_F(DatabasePostgresTest, AServerThatNeverAnswersTimesOutTheOpen) {
  Database_timings.connect_timeout_ms = 300;
  // A listening socket that accepts at the kernel's level and never says a word.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 8), 0);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  Add("mute", "PG", {"Server=127.0.0.1", "Port=" + std::to_string(ntohs(a.sin_port)), "User_Name=x"});
  OpenDriven();
  EXPECT_NE(Log("mute").find("PG: время ожидания соединения истекло"), std::string::npos) << Log("mute");
  close(fd);
}

}  // namespace
}  // namespace dbtest
