// The SQLite back-end and the script functions' rules on connection names, connection state
// and several connections of one name.
#include <atomic>
#include <thread>

#include "tests/scripting/database_fixture.h"

namespace dbtest {
namespace {

using testutil::WaitFor;

// Each case registers connections with Add, opens them with OpenDriven, then calls the script
// functions and compares the returned JSON text byte for byte, line breaks included. Direct
// prepares and changes tables through a separate connection to the same file, so its rows are
// there at once and never pass through a queue. A statement given to ExecSQL_Extracted, by
// contrast, only waits in the queue here, and the cases count on that. Cases that need no table of
// their own mostly use :memory:, a database private to its connection, which Direct could not
// reach.
class DatabaseSqliteTest : public DatabaseTest {
 protected:
  // Runs statements at once on a connection of its own (set-up and checks).
  void Direct(const std::string& file, const std::string& sql) {
    auto c = db::MakeConnection("SQLite", {"Database=" + file}, app.path());
    c->Open(1000);
    c->Execute(sql);
  }
};

TEST_F(DatabaseSqliteTest, FixtureTableGivesTheSharedJson) {
  Direct("fx.db",
         "CREATE TABLE fx (i INTEGER, n NUMERIC(10,2), d DOUBLE, t TEXT, dt DATE, ts TIMESTAMP, b BOOLEAN, z TEXT);"
         "INSERT INTO fx VALUES (0, -0.05, 1e20, '', '1999-12-31', '2000-01-01 00:00:00', 0, NULL);"
         "INSERT INTO fx VALUES (-7, 12.50, 0.1, 'a\"b\\c' || char(10) || 'Жук', '2024-05-06', "
         "'2024-05-06 07:08:09.125', 1, NULL);");
  Add("fx", "SQLite", {"Database=fx.db"});
  OpenDriven();
  // The row inserted second has i = -7 and so comes first; ORDER BY fixes the order that the
  // shared JSON expects.
  EXPECT_EQ(SQLQueryToJSON_Extracted("fx", "SELECT * FROM fx ORDER BY i"), kFixtureJson);
}

TEST_F(DatabaseSqliteTest, TextFormsOfBlobsRealsAndIntegers) {
  Add("m", "SQLite", {"Database=:memory:"});
  OpenDriven();
  // 9007199254740993 is 2^53 + 1, which a double cannot hold: a detour through floating point
  // would give ...992. Blobs come out as lower-case hex, and the exponent is a capital E without
  // padding.
  EXPECT_EQ(SQLQueryToJSON_Extracted("m", "SELECT x'00ff10' AS b, 0.5 AS r, 9007199254740993 AS big, 1.5e-7 AS small"),
            "[\n{\n\"b\": \"00ff10\",\n\"r\": \"0.5\",\n\"big\": \"9007199254740993\",\n\"small\": \"1.5E-7\"\n}\n]\n");
}

TEST_F(DatabaseSqliteTest, AConnectedQueryWithoutRowsGivesNullAndAnUnknownNameGivesNothing) {
  Add("m", "SQLite", {"Database=:memory:"});
  OpenDriven();
  // "[NULL]" means a connected query found no rows; the empty string below means no connection
  // answered.
  EXPECT_EQ(SQLQueryToJSON_Extracted("m", "SELECT 1 WHERE 0"), "[NULL]");
  EXPECT_EQ(SQLQueryToJSON_Extracted("M", "SELECT 1"), "");  // names compare exactly
  EXPECT_EQ(SQLQueryToJsonForChartJS_Extracted("other", "SELECT 1", "x"), "");
  ExecSQL_Extracted("other", "SELECT 1");  // dropped silently
  EXPECT_EQ(Queue_count(Rt(1)), 0u);
}

TEST_F(DatabaseSqliteTest, AConnectionThatIsNotConnectedIsSkippedWithoutAnAttempt) {
  // ReadOnly keeps SQLite from creating the missing file, so the opening fails and the connection
  // stays down.
  Add("ro", "SQLite", {"Database=missing.db", "OpenMode=ReadOnly"});
  OpenDriven();
  EXPECT_FALSE(Rt(1).FDConnection_t->Connected());
  // Taken after the failed opening; an unchanged log after both queries shows that neither tried
  // to connect again.
  const std::string before = Log("ro");
  EXPECT_EQ(SQLQueryToJSON_Extracted("ro", "SELECT 1"), "");
  EXPECT_EQ(SQLQueryToJsonForChartJS_Extracted("ro", "SELECT 1", "x"), "");
  EXPECT_EQ(Log("ro"), before);
  EXPECT_EQ(CountOf(before, "Error = SQLite: unable to open database file"), 1u) << before;
}

TEST_F(DatabaseSqliteTest, TwoConnectionsOfOneNameQueueOnTheFirstAndQueryBothInOrder) {
  Direct("a.db", "CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('from a')");
  Direct("b.db", "CREATE TABLE t (v TEXT)");
  const int a = Add("same", "SQLite", {"Database=a.db"});
  const int b = Add("same", "SQLite", {"Database=b.db"});
  OpenDriven();
  // Nothing drains the queue in this case, so 'queued' never reaches a.db and the query below sees
  // only 'from a'.
  ExecSQL_Extracted("same", "INSERT INTO t VALUES ('queued')");
  EXPECT_EQ(Queue_count(Rt(a)), 1u);
  EXPECT_EQ(Queue_count(Rt(b)), 0u);
  // b answers without rows: the rows of a stand.
  EXPECT_EQ(SQLQueryToJSON_Extracted("same", "SELECT v FROM t"), "[\n{\n\"v\": \"from a\"\n}\n]\n");
  Direct("b.db", "INSERT INTO t VALUES ('from b')");
  // Now both connections return rows, and the later one in order of registration replaces the
  // earlier.
  EXPECT_EQ(SQLQueryToJSON_Extracted("same", "SELECT v FROM t"), "[\n{\n\"v\": \"from b\"\n}\n]\n");
  // The chart of the last connection stands, even one without rows.
  Direct("b.db", "DELETE FROM t");
  EXPECT_EQ(SQLQueryToJsonForChartJS_Extracted("same", "SELECT v FROM t", "v"),
            "{\r\n  \"type\":\"line\",\r\n  \"data\":{\"labels\":[\"\"],\r\n\"datasets\":[  ]\r\n}\r\n}");
}

TEST_F(DatabaseSqliteTest, ChartOfAQuery) {
  Direct("c.db", "CREATE TABLE r (ts TEXT, level REAL, flow TEXT);"
                 "INSERT INTO r VALUES ('10:00', 1.5, '12,5'), ('10:01', 2, NULL)");
  Add("c", "SQLite", {"Database=c.db"});
  OpenDriven();
  // The label column gives the labels and no dataset. The colour index is the column's position
  // plus one: level, column 1, takes array_color[2]. The text '12,5' becomes the number 12.5, and
  // NULL becomes null, so that points stay aligned with labels.
  EXPECT_EQ(SQLQueryToJsonForChartJS_Extracted("c", "SELECT ts, level, flow FROM r ORDER BY ts", "ts"),
            "{\r\n  \"type\":\"line\",\r\n  \"data\":{\"labels\":[\"10:00\",\"10:01\"],\r\n\"datasets\":["
            "{\"data\":\r\n[1.5,2],\"label\": \"level\",\"fill\":false,\"backgroundColor\": \"" +
                std::string(array_color[2]) + "\", \"borderColor\": \"" + array_color[2] +
                "\"},\r\n{\"data\":\r\n[12.5,null],\"label\": \"flow\",\"fill\":false,\"backgroundColor\": \"" +
                array_color[3] + "\", \"borderColor\": \"" + array_color[3] + "\"}  ]\r\n}\r\n}");
}

TEST_F(DatabaseSqliteTest, AQueryWaitsForTheStatementTheWriterIsExecuting) {
  const int i = Add("m", "SQLite", {"Database=w.db"});
  OpenDriven();
  // The connection lock held as the writer holds it across a statement.
  std::unique_lock<std::mutex> writer(Rt(i).section_t);
  std::atomic<bool> done{false};
  std::thread script([&] {
    SQLQueryToJSON_Extracted("m", "SELECT 1");
    done = true;
  });
  // Gives the script thread time to reach the lock. On a slow machine the check below may prove
  // less, but it does not fail for that reason.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done.load());
  // Must come before the join, which would otherwise wait for a thread blocked on this lock.
  writer.unlock();
  EXPECT_TRUE(WaitFor([&] { return done.load(); }));
  script.join();
}

TEST_F(DatabaseSqliteTest, PragmasFromParametersAndOnlyKnownValues) {
  // WAL needs a database in a file; an in-memory one cannot switch to it.
  Add("p", "SQLite", {"Database=p.db", "JournalMode=WAL", "Synchronous=Off; DROP TABLE x"});
  OpenDriven();
  EXPECT_EQ(SQLQueryToJSON_Extracted("p", "PRAGMA journal_mode"), "[\n{\n\"journal_mode\": \"wal\"\n}\n]\n");
  // A value that is none of the words is not used.
  EXPECT_EQ(SQLQueryToJSON_Extracted("p", "PRAGMA synchronous"), "[\n{\n\"synchronous\": \"2\"\n}\n]\n");
}

}  // namespace
}  // namespace dbtest
