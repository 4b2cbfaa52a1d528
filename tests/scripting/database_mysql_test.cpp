// The MySQL back-end against a real MariaDB server started by the test.
#include "tests/scripting/database_fixture.h"
#include "tests/support/mariadb_server.h"

namespace dbtest {
namespace {

using testutil::MariadbServer;
using testutil::WaitFor;

// Runs queries and queued statements through the MySQL driver and compares the results with what
// the server itself reports. my.Sql reaches the server apart from the connection under test, to
// prepare tables and to check what arrived. Tests of query results open the connection with
// OpenDriven, without a writer thread; tests of queueing, stopping and logging start the real
// writer with Connect_to_all_bd and wait for its effects.
class DatabaseMysqlTest : public ServerDatabaseTest<MariadbServer> {
 protected:
  MariadbServer& my = server;
};

TEST_F(DatabaseMysqlTest, FixtureTableGivesTheSharedJson) {
  // Two layers of escaping apply: four backslashes in the C++ text reach the server as two and are
  // stored as one, and \\n arrives as \n, which the server reads as a line feed.
  ASSERT_EQ(my.Sql("CREATE TABLE fx (i INT, n DECIMAL(10,2), d DOUBLE, t TEXT, dt DATE, ts DATETIME(3), b BOOLEAN, "
                   "z TEXT) CHARACTER SET utf8mb4;"
                   "INSERT INTO fx VALUES (-7, 12.50, 0.1, 'a\"b\\\\c\\nЖук', '2024-05-06', '2024-05-06 07:08:09.125', "
                   "TRUE, NULL), (0, -0.05, 1e20, '', '1999-12-31', '2000-01-01 00:00:00', FALSE, NULL);"),
            "");
  Add("my", "MySQL", my.Params());
  OpenDriven();
  EXPECT_EQ(SQLQueryToJSON_Extracted("my", "SELECT * FROM fx ORDER BY i"), kFixtureJson);
}

TEST_F(DatabaseMysqlTest, TextFormsOfOtherTypes) {
  Add("my", "MySQL", my.Params());
  OpenDriven();
  ASSERT_EQ(my.Sql("CREATE TABLE o (bits BIT(3)); INSERT INTO o VALUES (b'101')"), "");
  // Trailing zeros of a fraction go, and a zero fraction goes with its point: 07:08:09.500 gives
  // 07:08:09.5 and 3.000 gives 3. The bits 101 read as the number 5, and binary bytes come out as
  // hex.
  EXPECT_EQ(SQLQueryToJSON_Extracted("my", "SELECT CAST('07:08:09.500' AS TIME(3)) AS t, bits, "
                                           "CAST(x'00ff' AS BINARY) AS bin, CAST(3.000 AS DECIMAL(6,3)) AS n, "
                                           "CAST('2024-01-02 03:04:05.000000' AS DATETIME(6)) AS ts FROM o"),
            "[\n{\n\"t\": \"07:08:09.5\",\n\"bits\": \"5\",\n\"bin\": \"00ff\",\n\"n\": \"3\",\n"
            "\"ts\": \"2024-01-02 03:04:05\"\n}\n]\n");
}

TEST_F(DatabaseMysqlTest, WriterRunsInOrderAndDropsARejectedStatement) {
  const int i = Add("my", "MySQL", my.Params());
  Connect_to_all_bd();
  QueueRowsAroundARejectedStatement("my", "CREATE TABLE t (id INT AUTO_INCREMENT PRIMARY KEY, v VARCHAR(20))");
  ASSERT_TRUE(Drained(i));
  // Ordering by the auto-increment id shows the order in which the rows were inserted.
  EXPECT_EQ(my.Sql("SELECT GROUP_CONCAT(v ORDER BY id) FROM t"), "один,два\n");
  ExpectRejectedStatementLogged("my");
}

TEST_F(DatabaseMysqlTest, StatementsWaitingWhileTheServerIsDownRunInOrderAfterItsRestart) {
  ASSERT_EQ(my.Sql("CREATE TABLE r (id INT AUTO_INCREMENT PRIMARY KEY, seq INT)"), "");
  const int i = Add("my", "MySQL", my.Params());
  const std::string want = RowsAcrossAServerRestart(my, i, "my", 100);
  // GROUP_CONCAT cuts its result at this session limit, so it is set in the same call as the
  // query. The numbers 0 to 100 with their commas take 293 characters.
  EXPECT_EQ(my.Sql("SET SESSION group_concat_max_len = 100000; SELECT GROUP_CONCAT(seq ORDER BY id) FROM r"), want + "\n");
}

TEST_F(DatabaseMysqlTest, StopDuringALongStatementEndsTheWriter) {
  const int i = Add("my", "MySQL", my.Params());
  Connect_to_all_bd();
  ExecSQL_Extracted("my", "SELECT SLEEP(600)");
  // The stop must meet a running statement, so wait until the server lists it. The comparison is
  // with the whole text, so this counting query does not count itself.
  ASSERT_TRUE(WaitFor([&] {
    return my.Sql("SELECT COUNT(*) FROM information_schema.processlist WHERE info = 'SELECT SLEEP(600)'") == "1\n";
  }));
  EXPECT_LT(StopDatabases(), std::chrono::seconds(60));
  EXPECT_EQ(Database_runtime(i), nullptr);
  // The server gave the statement up too.
  EXPECT_TRUE(WaitFor([&] {
    return my.Sql("SELECT COUNT(*) FROM information_schema.processlist WHERE info = 'SELECT SLEEP(600)'") == "0\n";
  }));
}

TEST_F(DatabaseMysqlTest, ThePasswordNeverReachesTheLog) {
  std::vector<std::string> params = my.Params();
  // Relies on Params() giving the database entry third.
  params[2] = std::string("Database=") + MariadbServer::kPassword;  // the server names the unknown database
  Add("my", "MySQL", params);
  Connect_to_all_bd();
  ASSERT_TRUE(WaitFor([&] { return !Log("my").empty(); }));
  EXPECT_EQ(Log("my").find(MariadbServer::kPassword), std::string::npos) << Log("my");
  // The mask shows that the message did hold the password; without this check a log that never
  // mentioned it would pass too.
  EXPECT_NE(Log("my").find("***"), std::string::npos) << Log("my");
}

}  // namespace
}  // namespace dbtest
