// The PostgreSQL back-end against a real server started by the test: the fixture table, the
// writer across a server that is killed and started again, the stop during a long statement,
// time-outs, refused connections and the password kept out of every log and error.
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

class DatabasePostgresTest : public DatabaseTest {
 protected:
  PostgresServer pg;

  void SetUp() override {
    std::string why;
    if (!PostgresServer::Available(&why)) GTEST_SKIP() << why;
    DatabaseTest::SetUp();
    pg.Start();
  }

  void TearDown() override {
    DatabaseTest::TearDown();
    pg.Stop();
  }
};

TEST_F(DatabasePostgresTest, FixtureTableGivesTheSharedJson) {
  ASSERT_EQ(pg.Psql("CREATE TABLE fx (i integer, n numeric(10,2), d double precision, t text, dt date, "
                    "ts timestamp(3), b boolean, z text);"
                    "INSERT INTO fx VALUES (-7, 12.50, 0.1, E'a\"b\\\\c\\nЖук', '2024-05-06', "
                    "'2024-05-06 07:08:09.125', true, NULL), (0, -0.05, 1e20, '', '1999-12-31', "
                    "'2000-01-01 00:00:00', false, NULL);"),
            "");
  Add("pg", "PG", pg.Params());
  OpenDriven();
  EXPECT_EQ(SQLQueryToJSON_Extracted("pg", "SELECT * FROM fx ORDER BY i"), kFixtureJson);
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

TEST_F(DatabasePostgresTest, StatementsWaitingWhileTheServerIsDownRunInOrderAfterItsRestart) {
  Database_timings.backoff_first_ms = 100;
  Database_timings.backoff_max_ms = 400;
  ASSERT_EQ(pg.Psql("CREATE TABLE r (id serial PRIMARY KEY, seq integer)"), "");
  const int i = Add("pg", "PG", pg.Params());
  Connect_to_all_bd();
  ExecSQL_Extracted("pg", "INSERT INTO r (seq) VALUES (0)");
  ASSERT_TRUE(Drained(i));

  pg.Kill();
  const int n = 300;
  {
    // Queued while the writer waits for the connection lock, so that it finds all of them.
    std::lock_guard<std::mutex> g(Rt(i).section_t);
    for (int k = 1; k <= n; ++k) ExecSQL_Extracted("pg", "INSERT INTO r (seq) VALUES (" + std::to_string(k) + ")");
  }
  ASSERT_TRUE(WaitFor([&] { return CountOf(Log("pg"), "Нет соединения") >= 3; }));
  EXPECT_GT(Queue_count(Rt(i)), 0u);
  pg.Restart();
  ASSERT_TRUE(Drained(i));
  // Every statement once, in the order queued (the one that met the dead server was kept).
  std::string want = "0";
  for (int k = 1; k <= n; ++k) want += "," + std::to_string(k);
  EXPECT_EQ(pg.Psql("SELECT string_agg(seq::text, ',' ORDER BY id) FROM r"), want + "\n");
  const std::string log = Log("pg");
  EXPECT_TRUE(std::regex_search(log, FailureLine("Нет соединения", n, "INSERT INTO r (seq) VALUES (1)"))) << log;
  EXPECT_EQ(CountOf(log, "Есть соединение"), 0u);
}

TEST_F(DatabasePostgresTest, ARejectedStatementIsDroppedAndTheRestRun) {
  const int i = Add("pg", "PG", pg.Params());
  Connect_to_all_bd();
  ExecSQL_Extracted("pg", "CREATE TABLE t (v integer)");
  ExecSQL_Extracted("pg", "INSERT INTO t VALUES ('not a number')");
  ExecSQL_Extracted("pg", "INSERT INTO t VALUES (5)");
  ASSERT_TRUE(Drained(i));
  EXPECT_EQ(pg.Psql("SELECT v FROM t"), "5\n");
  EXPECT_TRUE(std::regex_search(Log("pg"), FailureLine("Есть соединение", 1, "INSERT INTO t VALUES ('not a number')")))
      << Log("pg");
}

TEST_F(DatabasePostgresTest, StopDuringALongStatementCancelsItAndJoinsTheWriter) {
  const int i = Add("pg", "PG", pg.Params());
  Connect_to_all_bd();
  ExecSQL_Extracted("pg", "SELECT pg_sleep(600)");
  ASSERT_TRUE(WaitFor([&] {
    return pg.Psql("SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(600)'") == "1\n";
  }));
  const auto t0 = std::chrono::steady_clock::now();
  pusk = false;
  Cancel_database_calls();
  Free_database_connections();
  // The sleep lasts ten minutes; the stop's own bound is three seconds, this one is generous.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
  // The server gave the statement up too.
  EXPECT_TRUE(WaitFor([&] {
    return pg.Psql("SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(600)' AND state = 'active'") ==
           "0\n";
  }));
  EXPECT_EQ(Database_runtime(i), nullptr);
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
