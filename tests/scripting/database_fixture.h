// Shared set-up of the database tests: a temporary application directory, the connection
// table, the writer's timing shortened where a test waits for a retry, and helpers to drive
// the writer's turns or its real thread.
#pragma once
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "core/arrays_vars.h"
#include "core/project_records.h"
#include "platform/date_time.h"
#include "scripting/database_api.h"
#include "scripting/database_connections.h"
#include "scripting/scripting_service.h"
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

  // Waits until the writer of connection i has emptied its queue.
  bool Drained(int i) {
    return testutil::WaitFor([&] { return Queue_count(Rt(i)) == 0; }, std::chrono::seconds(60));
  }
};

}  // namespace dbtest
