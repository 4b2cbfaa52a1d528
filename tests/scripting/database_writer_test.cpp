// The writer of a connection: order, the rejected-statement and no-connection rules, the
// overflow thresholds, the service flag, the back-off of connect attempts, the queue cap, the
// log file and the stop. SQLite is the live connection here (a file of the test); an unknown
// driver stands for a connection that cannot be opened.
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/scripting/database_fixture.h"

namespace dbtest {
namespace {

using testutil::ReadFile;
using testutil::WaitFor;

class DatabaseWriterTest : public DatabaseTest {
 protected:
  int AddSqlite(const std::string& name = "main") { return Add(name, "SQLite", {"Database=" + name + ".db"}); }

  // Queues `n` copies of a statement straight into the queue.
  void Fill(int i, size_t n, const std::string& statement = "SELECT 1") {
    std::lock_guard<std::mutex> q(Rt(i).section_t_for_SQLScrpts_list);
    for (size_t k = 0; k < n; ++k) Rt(i).SQLScrpts.push_back(statement);
  }

  std::string Query(const std::string& name, const std::string& sql) { return SQLQueryToJSON_Extracted(name, sql); }
};

TEST_F(DatabaseWriterTest, QueuedStatementsRunInQueueOrderAndTheQueueEndsEmpty) {
  const int i = AddSqlite();
  Connect_to_all_bd();
  ExecSQL_Extracted("main", "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
  for (const char* v : {"first", "second", "third"}) ExecSQL_Extracted("main", std::string("INSERT INTO t (v) VALUES ('") + v + "')");
  ASSERT_TRUE(Drained(i));
  EXPECT_EQ(Query("main", "SELECT v FROM t ORDER BY id"),
            "[\n{\n\"v\": \"first\"\n},\n{\n\"v\": \"second\"\n},\n{\n\"v\": \"third\"\n}\n]\n");
  EXPECT_EQ(Log("main"), "");
}

TEST_F(DatabaseWriterTest, AStatementTheDatabaseRejectsIsLoggedAsConnectedAndDropped) {
  const int i = AddSqlite();
  OpenDriven();
  TDB_thread w(i);
  ExecSQL_Extracted("main", "CREATE TABLE t (v INTEGER)");
  ExecSQL_Extracted("main", "INSERT INTO nowhere VALUES (1)");
  ExecSQL_Extracted("main", "INSERT INTO t VALUES (7)");
  EXPECT_TRUE(w.polling());  // executed, more waiting: the next turn follows at once
  EXPECT_TRUE(w.polling());  // rejected and dropped
  EXPECT_TRUE(w.Is_connect_to_db);
  const std::string log = Log("main");
  EXPECT_TRUE(std::regex_search(log, FailureLine("Есть соединение", 1, "INSERT INTO nowhere VALUES (1)"))) << log;
  EXPECT_NE(log.find("no such table: nowhere"), std::string::npos) << log;
  EXPECT_EQ(CountOf(log, "\n"), 2u);
  EXPECT_FALSE(w.polling());  // the last one: nothing more waits
  EXPECT_EQ(Queue_count(Rt(i)), 0u);
  EXPECT_EQ(Query("main", "SELECT v FROM t"), "[\n{\n\"v\": \"7\"\n}\n]\n");
}

TEST_F(DatabaseWriterTest, LogLinesKeepTheStatementAndErrorOnOneLineEach) {
  const int i = AddSqlite();
  OpenDriven();
  TDB_thread w(i);
  ExecSQL_Extracted("main", "SELEC\r\n1\x01");
  w.polling();
  const std::string log = Log("main");
  EXPECT_TRUE(std::regex_search(log, FailureLine("Есть соединение", 0, "SELEC  1 "))) << log;
}

TEST_F(DatabaseWriterTest, WithTheConnectionUpAQueueOf2000AfterTheTurnIsEmptiedAnd1999Kept) {
  const int i = AddSqlite();
  OpenDriven();
  TDB_thread w(i);
  Fill(i, 2001);
  w.polling();
  EXPECT_EQ(Queue_count(Rt(i)), 0u);
  EXPECT_NE(Log("main").find("Очередь очищена, удалено запросов: 2000"), std::string::npos) << Log("main");

  Fill(i, 2000);
  w.polling();
  EXPECT_EQ(Queue_count(Rt(i)), 1999u);
  EXPECT_EQ(CountOf(Log("main"), "Очередь очищена"), 1u);
}

TEST_F(DatabaseWriterTest, WithTheConnectionDownAQueueOf1000IsEmptiedAnd999Kept) {
  const int i = Add("down", "NoSuchDriver", {});
  OpenDriven();
  TDB_thread w(i);
  Fill(i, 999);
  w.polling();
  EXPECT_EQ(Queue_count(Rt(i)), 999u);
  Fill(i, 1);
  w.polling();
  EXPECT_EQ(Queue_count(Rt(i)), 0u);
  EXPECT_NE(Log("down").find("Очередь очищена, удалено запросов: 1000"), std::string::npos) << Log("down");
}

TEST_F(DatabaseWriterTest, NothingRunsWhileTheServiceIsStopped) {
  const int i = AddSqlite();
  OpenDriven();
  TDB_thread w(i);
  ExecSQL_Extracted("main", "CREATE TABLE t (v INTEGER)");
  pusk = false;
  Fill(i, 2500);
  EXPECT_FALSE(w.polling());
  EXPECT_EQ(Queue_count(Rt(i)), 2501u);  // neither executed nor emptied
  pusk = true;
  w.polling();
  EXPECT_EQ(Query("main", "SELECT count(*) AS n FROM sqlite_master"), "[\n{\n\"n\": \"1\"\n}\n]\n");
}

TEST_F(DatabaseWriterTest, AConnectionThatCannotOpenLogsOneLineAtStartAndRetriesOnlyWhenDue) {
  Database_timings.backoff_first_ms = 3600 * 1000;  // no retry falls due by itself in this test
  const int i = Add("bad", "Oracle", {"Password=secret"});
  Connect_to_all_bd();
  ASSERT_TRUE(WaitFor([&] { return !Log("bad").empty(); }));
  const std::string first = Log("bad");
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9]{2}:[0-9]{2}:[0-9]{2}   0 Script= \n   Error = "
                                                 "Неизвестный драйвер БД \"Oracle\"[^\n]*\n")))
      << first;
  Free_database_connections();

  // Driven: a statement waits; while the back-off runs no attempt is made and nothing is logged.
  OpenDriven();
  TDB_thread w(i);
  ExecSQL_Extracted("bad", "INSERT INTO t VALUES (1)");
  for (int k = 0; k < 20; ++k) EXPECT_FALSE(w.polling());
  EXPECT_EQ(CountOf(Log("bad"), "Error ="), 2u);  // the two openings at the two starts
  // Once an attempt is due it fails with one line, and the statement stays at the head.
  {
    std::lock_guard<std::mutex> g(Rt(i).section_t);
    Rt(i).next_connect = {};
  }
  w.polling();
  const std::string log = Log("bad");
  EXPECT_TRUE(std::regex_search(log, FailureLine("Нет соединения", 1, "INSERT INTO t VALUES (1)"))) << log;
  EXPECT_EQ(Queue_count(Rt(i)), 1u);
  EXPECT_FALSE(w.Is_connect_to_db);
  w.polling();
  EXPECT_EQ(CountOf(Log("bad"), "Нет соединения"), 1u);
}

TEST_F(DatabaseWriterTest, TheBackOffDoublesUpToItsLimit) {
  Database_timings.backoff_first_ms = 1000;
  Database_timings.backoff_max_ms = 30000;
  const int i = Add("bad", "Nope", {});
  OpenDriven();
  TDB_thread w(i);
  ExecSQL_Extracted("bad", "SELECT 1");
  std::vector<int64_t> seen;
  for (int k = 0; k < 7; ++k) {
    {
      std::lock_guard<std::mutex> g(Rt(i).section_t);
      Rt(i).next_connect = {};
    }
    w.polling();
    seen.push_back(Rt(i).backoff_ms);
  }
  // The opening at start was the first failure (1 s).
  EXPECT_EQ(seen, (std::vector<int64_t>{2000, 4000, 8000, 16000, 30000, 30000, 30000}));
}

TEST_F(DatabaseWriterTest, AFullQueueRefusesStatementsAndSaysSoOnce) {
  const int i = AddSqlite();
  OpenDriven();
  TDB_thread w(i);
  Fill(i, kQueueCap - 1);
  ExecSQL_Extracted("main", "SELECT 2");
  ExecSQL_Extracted("main", "SELECT 3");
  ExecSQL_Extracted("main", "SELECT 4");
  EXPECT_EQ(Queue_count(Rt(i)), kQueueCap);
  EXPECT_EQ(CountOf(Log("main"), "Очередь заполнена (100000 запросов)"), 1u);
  w.polling();  // the overflow rule empties it; the refusals are counted in the log
  EXPECT_EQ(Queue_count(Rt(i)), 0u);
  const std::string log = Log("main");
  EXPECT_NE(log.find("Отброшено запросов при заполненной очереди: 2"), std::string::npos) << log;
  EXPECT_NE(log.find("Очередь очищена, удалено запросов: 99999"), std::string::npos) << log;
}

TEST_F(DatabaseWriterTest, EachStartBeginsANewLogAndAnUnsafeNameKeepsNone) {
  testutil::WriteFile(app.file("log_DBmain.txt"), "old line\n");
  AddSqlite();
  const int bad = Add("../escape", "Nope", {});
  Connect_to_all_bd();
  ASSERT_TRUE(WaitFor([&] { return ReadFile(app.file("log_DBmain.txt")).empty(); }));
  Free_database_connections();
  EXPECT_NE(ReadFile(app.file("log_service.txt")).find("Соединение с БД без журнала"), std::string::npos);
  EXPECT_EQ(access((app.path() + "/../escape.txt").c_str(), F_OK), -1);
  (void)bad;
}

TEST_F(DatabaseWriterTest, ARelativeDatabaseFileLiesInTheApplicationDirectory) {
  const int i = AddSqlite("rel");
  OpenDriven();
  ExecSQL_Extracted("rel", "CREATE TABLE t (v INTEGER)");
  TDB_thread w(i);
  w.polling();
  EXPECT_EQ(access(app.file("rel.db").c_str(), F_OK), 0);
}

TEST_F(DatabaseWriterTest, StopCancelsALongStatementAndJoinsTheWriter) {
  const int i = AddSqlite();
  Connect_to_all_bd();
  // Counts for ever; only a cancel ends it.
  ExecSQL_Extracted("main", "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c");
  ASSERT_TRUE(WaitFor([&] { return WriterBusy(i); }));
  // Without the cancel the statement would never end; the bound here is only generous.
  EXPECT_LT(StopDatabases(), std::chrono::seconds(60));
  EXPECT_EQ(Database_runtime(i), nullptr);
}

TEST_F(DatabaseWriterTest, AQueryThatFailsReleasesTheConnectionLockAndTheErrorReachesTheCaller) {
  const int i = AddSqlite();
  OpenDriven();
  EXPECT_THROW(Query("main", "SELECT * FROM missing"), db::DbError);
  std::unique_lock<std::mutex> g(Rt(i).section_t, std::try_to_lock);
  EXPECT_TRUE(g.owns_lock());
  g.unlock();
  EXPECT_EQ(Query("main", "SELECT 1 AS one"), "[\n{\n\"one\": \"1\"\n}\n]\n");
}

}  // namespace
}  // namespace dbtest
