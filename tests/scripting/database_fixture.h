// Shared set-up of the database tests: a temporary application directory, the connection
// table, the writer's timing shortened where a test waits for a retry, and helpers to drive
// the writer's turns or its real thread.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "core/arrays_vars.h"
#include "core/project_records.h"
#include "platform/date_time.h"
#include "scripting/database_api.h"
#include "scripting/database_connections.h"
#include "scripting/scripting_service.h"
#include "tests/support/server_process.h"
#include "tests/support/test_util.h"

namespace dbtest {

// The fixture table every back-end holds (integer, exact numeric, double, text with a quote,
// a backslash, a line feed and Cyrillic letters, date, timestamp, Boolean, NULL) and the JSON
// text its query "... ORDER BY i" must give on each of them, byte for byte.
inline const char* const kFixtureJson =
    "[\n"
    "{\n"
    "\"i\": \"-7\",\n"
    "\"n\": \"12.5\",\n"
    "\"d\": \"0.1\",\n"
    "\"t\": \"a\\\"b\\\\c\\nЖук\",\n"
    "\"dt\": \"2024-05-06\",\n"
    "\"ts\": \"2024-05-06 07:08:09.125\",\n"
    "\"b\": \"1\",\n"
    "\"z\": \"\"\n"
    "},\n"
    "{\n"
    "\"i\": \"0\",\n"
    "\"n\": \"-0.05\",\n"
    "\"d\": \"1E20\",\n"
    "\"t\": \"\",\n"
    "\"dt\": \"1999-12-31\",\n"
    "\"ts\": \"2000-01-01 00:00:00\",\n"
    "\"b\": \"0\",\n"
    "\"z\": \"\"\n"
    "}\n"
    "]\n";

// A failed statement's line in a connection log: the time, the status, two blanks, the queue
// length, the statement, then the error on the next line.
inline std::regex FailureLine(const std::string& status, size_t count, const std::string& statement) {
  std::string s;
  for (char c : statement) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) s += '\\';
    s += c;
  }
  return std::regex("(^|\n)[0-9]{2}:[0-9]{2}:[0-9]{2} " + status + "  " + std::to_string(count) + " Script= " + s +
                    "\n   Error = [^\n]+\n");
}

inline size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
  return n;
}

class DatabaseTest : public ::testing::Test {
 protected:
  testutil::TempDir app;

  void SetUp() override {
    ResetProjectRecords();
    Application_path = app.path();
    Application_exename = app.file("dedirar");
    platform::SetDefaultFormatSettings(platform::FormatSettings());
    Database_timings = TDatabaseTimings();
    pusk = true;
  }

  void TearDown() override {
    pusk = false;
    Cancel_database_calls();
    Free_database_connections();
    ResetProjectRecords();
  }

  // Adds a connection to the table; gives its index.
  int Add(const std::string& name, const std::string& driver, const std::vector<std::string>& params) {
    if (Database_connections.empty()) Database_connections.resize(1);
    TDatabase_connections d;
    d.Name_c = name;
    d.DB_driver = driver;
    d.Parameters = params;
    Database_connections.push_back(d);
    kol_Database_connections = static_cast<int32_t>(Database_connections.size()) - 1;
    return kol_Database_connections;
  }

  // The runtimes without writer threads; each connection opened as its writer would.
  void OpenDriven() {
    Create_database_runtimes();
    for (int32_t i = 1; i <= kol_Database_connections; ++i) Start_DB(i);
  }

  TDatabaseRuntime& Rt(int i) { return *Database_runtime(i); }

  std::string Log(const std::string& name) { return testutil::ReadFile(app.file("log_DB" + name + ".txt")); }

  // The database side of the service stop as the stop sequence runs it; gives how long it took.
  std::chrono::steady_clock::duration StopDatabases() {
    const auto t0 = std::chrono::steady_clock::now();
    pusk = false;
    Cancel_database_calls();
    Free_database_connections();
    return std::chrono::steady_clock::now() - t0;
  }

  // Whether the writer of connection i holds the connection lock (it does while it executes).
  bool WriterBusy(int i) {
    std::unique_lock<std::mutex> g(Rt(i).section_t, std::try_to_lock);
    return !g.owns_lock();
  }

  // Queues the creation of table t (id, v) and two rows with a statement the database rejects
  // between them; `createTable` is the database's own form of the creation.
  void QueueRowsAroundARejectedStatement(const std::string& name, const std::string& createTable) {
    ExecSQL_Extracted(name, createTable);
    ExecSQL_Extracted(name, "INSERT INTO t (v) VALUES ('один')");
    ExecSQL_Extracted(name, "INSERT INTO missing VALUES (1)");
    ExecSQL_Extracted(name, "INSERT INTO t (v) VALUES ('два')");
  }
  void ExpectRejectedStatementLogged(const std::string& name) {
    EXPECT_TRUE(std::regex_search(Log(name), FailureLine("Есть соединение", 1, "INSERT INTO missing VALUES (1)")))
        << Log(name);
  }

  // Connection i (`name`, its table r (id, seq) made) under its writer thread: a first row,
  // then the server is killed, `n` rows are queued (the writer finds them all at its next
  // turn), the failures are logged, the server starts again and the queue drains. Checks the
  // log; gives the seq column the rows must show, in id order: "0,1,...,n".
  std::string RowsAcrossAServerRestart(testutil::DatabaseServer& server, int i, const std::string& name, int n) {
    Database_timings.backoff_first_ms = 100;
    Database_timings.backoff_max_ms = 400;
    Connect_to_all_bd();
    ExecSQL_Extracted(name, "INSERT INTO r (seq) VALUES (0)");
    EXPECT_TRUE(Drained(i));
    server.Kill();
    {
      std::lock_guard<std::mutex> g(Rt(i).section_t);
      for (int k = 1; k <= n; ++k) ExecSQL_Extracted(name, "INSERT INTO r (seq) VALUES (" + std::to_string(k) + ")");
    }
    EXPECT_TRUE(testutil::WaitFor([&] { return CountOf(Log(name), "Нет соединения") >= 3; }));
    EXPECT_GT(Queue_count(Rt(i)), 0u);
    server.Restart();
    EXPECT_TRUE(Drained(i));
    const std::string log = Log(name);
    // The statement that met the dead server was kept, and none was dropped as rejected.
    EXPECT_TRUE(std::regex_search(log, FailureLine("Нет соединения", n, "INSERT INTO r (seq) VALUES (1)"))) << log;
    EXPECT_EQ(CountOf(log, "Есть соединение"), 0u) << log;
    std::string want = "0";
    for (int k = 1; k <= n; ++k) want += "," + std::to_string(k);
    return want;
  }

  // Waits until the writer of connection i has emptied its queue.
  bool Drained(int i) {
    return testutil::WaitFor([&] { return Queue_count(Rt(i)) == 0; }, std::chrono::seconds(60));
  }
};

// A database test with a server of its own, started for each test and stopped after it; the
// test is skipped when the server's programs are not installed.
template <class Server>
class ServerDatabaseTest : public DatabaseTest {
 protected:
  Server server;

  void SetUp() override {
    std::string why;
    if (!Server::Available(&why)) GTEST_SKIP() << why;
    DatabaseTest::SetUp();
    server.Start();
  }

  void TearDown() override {
    DatabaseTest::TearDown();
    server.Stop();
  }
};

}  // namespace dbtest
