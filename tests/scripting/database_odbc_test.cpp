// The MS SQL back-end's ODBC path. No MS SQL server runs here: the path is driven through
// Debian's PostgreSQL ODBC driver against a real PostgreSQL server, and FreeTDS (the default
// driver) only meets a refused connection.
#include "tests/scripting/database_fixture.h"
#include "tests/support/postgres_server.h"

namespace dbtest {
namespace {

using testutil::PostgresServer;
using testutil::WaitFor;

class DatabaseOdbcTest : public DatabaseTest {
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

  std::vector<std::string> OdbcParams() {
    std::vector<std::string> p = pg.Params();
    p.push_back("ODBCDriver=PostgreSQL Unicode");
    p.push_back("ODBCAdvanced=BoolsAsChar=0");
    return p;
  }
};

TEST_F(DatabaseOdbcTest, FixtureTableGivesTheSharedJson) {
  ASSERT_EQ(pg.Psql("CREATE TABLE fx (i integer, n numeric(10,2), d double precision, t text, dt date, "
                    "ts timestamp(3), b boolean, z text);"
                    "INSERT INTO fx VALUES (-7, 12.50, 0.1, E'a\"b\\\\c\\nЖук', '2024-05-06', "
                    "'2024-05-06 07:08:09.125', true, NULL), (0, -0.05, 1e20, '', '1999-12-31', "
                    "'2000-01-01 00:00:00', false, NULL);"),
            "");
  Add("odbc", "MSSQL", OdbcParams());
  OpenDriven();
  EXPECT_EQ(Log("odbc"), "");
  EXPECT_EQ(SQLQueryToJSON_Extracted("odbc", "SELECT * FROM fx ORDER BY i"), kFixtureJson);
}

TEST_F(DatabaseOdbcTest, WriterRunsInOrderAndDropsARejectedStatement) {
  const int i = Add("odbc", "MSSQL", OdbcParams());
  Connect_to_all_bd();
  ExecSQL_Extracted("odbc", "CREATE TABLE t (id serial PRIMARY KEY, v text)");
  ExecSQL_Extracted("odbc", "INSERT INTO t (v) VALUES ('один')");
  ExecSQL_Extracted("odbc", "INSERT INTO missing VALUES (1)");
  ExecSQL_Extracted("odbc", "INSERT INTO t (v) VALUES ('два')");
  ASSERT_TRUE(Drained(i));
  EXPECT_EQ(pg.Psql("SELECT string_agg(v, ',' ORDER BY id) FROM t"), "один,два\n");
  EXPECT_TRUE(std::regex_search(Log("odbc"), FailureLine("Есть соединение", 1, "INSERT INTO missing VALUES (1)")))
      << Log("odbc");
}

TEST_F(DatabaseOdbcTest, StopDuringALongStatementCancelsIt) {
  const int i = Add("odbc", "MSSQL", OdbcParams());
  Connect_to_all_bd();
  ExecSQL_Extracted("odbc", "SELECT pg_sleep(600)");
  ASSERT_TRUE(WaitFor([&] {
    return pg.Psql("SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(600)' AND state = 'active'") ==
           "1\n";
  }));
  const auto t0 = std::chrono::steady_clock::now();
  pusk = false;
  Cancel_database_calls();
  Free_database_connections();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
  EXPECT_EQ(Database_runtime(i), nullptr);
}

TEST_F(DatabaseOdbcTest, MsSqlThroughFreeTdsToARefusedPortGivesOneLine) {
  const int port = testutil::FreeLoopbackPort();
  Add("mssql", "MSSQL", {"Server=127.0.0.1", "Port=" + std::to_string(port), "Database=plant", "User_Name=sa",
                         "Password=Secret-123"});
  Connect_to_all_bd();
  ASSERT_TRUE(WaitFor([&] { return !Log("mssql").empty(); }));
  const std::string log = Log("mssql");
  EXPECT_TRUE(std::regex_match(log, std::regex("[0-9:]{8}   0 Script= \n   Error = ODBC: [^\n]+\n"))) << log;
  EXPECT_EQ(log.find("Secret-123"), std::string::npos) << log;
}

}  // namespace
}  // namespace dbtest
