// The project's database connections at run time: per connection its connection object, its
// queue of statements with the queue lock, the connection lock, and the writer thread that
// executes the queued statements in order.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "platform/owned_thread.h"
#include "scripting/db_connection.h"

// Timing of the writer threads; tests may shorten them in-process, the product never does.
struct TDatabaseTimings {
  int64_t turn_pause_ms = 50;       // pause after a turn that left nothing to do at once
  int connect_timeout_ms = 5000;    // every connect attempt
  int64_t backoff_first_ms = 1000;  // wait after a failed connect, doubling ...
  int64_t backoff_max_ms = 30000;   // ... up to this
  int64_t stop_cancel_ms = 3000;    // the stop cancels the calls under way for this long, then waits
};
extern TDatabaseTimings Database_timings;

// The overflow rule: a queue of at least kOverflowDown statements is emptied when the connection
// is down, one of at least kOverflowUp statements in any case. A queue never grows past kQueueCap.
constexpr size_t kOverflowDown = 1000;
constexpr size_t kOverflowUp = 2000;
constexpr size_t kQueueCap = 100000;

class TDB_thread;

struct TDatabaseRuntime {
  std::unique_ptr<db::Connection> FDConnection_t;
  std::mutex section_t;  // the connection lock: whoever uses FDConnection_t holds it
  // The queue lock, taken after section_t and only for one list operation at a time.
  std::mutex section_t_for_SQLScrpts_list;
  std::deque<std::string> SQLScrpts;  // oldest first
  size_t dropped_at_cap = 0;          // statements refused by the full queue, not yet logged
  std::string log_name;               // "log_DB<name>.txt"; empty when no log can be kept
  // Reconnection, under section_t: a connection that was up and is lost is opened again at
  // once and then with a growing pause between failed attempts.
  bool lost = false;
  std::chrono::steady_clock::time_point next_connect{};
  int64_t backoff_ms = 0;
  std::unique_ptr<TDB_thread> DB_Thread;
};

class TDB_thread : public platform::OwnedThread {
 public:
  explicit TDB_thread(int32_t index) : Number_of_DB_Con(index) {}
  ~TDB_thread() override { Stop(); }
  // One turn of the writer: while the service runs, the oldest statement (opening the
  // connection first when it is down), then the overflow rule. True when it executed a
  // statement on a live connection and more statements wait (the next turn follows at once).
  bool polling();

  bool Is_connect_to_db = false;  // whether the connection was up after the last statement
  const int32_t Number_of_DB_Con;

 protected:
  void Execute() override;
};

// Makes the runtime of every connection (connection object, queue, locks) and publishes the
// table to the script functions; no thread is started. Connect_to_all_bd does this and then
// starts the writers; tests drive the turns themselves.
void Create_database_runtimes();
// The runtime of connection `index` (1-based), null while the table is not published.
TDatabaseRuntime* Database_runtime(int32_t index);
// Opens connection `index` on its writer's start; a failure is logged and the thread goes on.
void Start_DB(int32_t index);
// Appends a statement to the queue (refused and logged once the queue holds kQueueCap).
void Queue_statement(TDatabaseRuntime& rt, const std::string& statement);
// Runs a query on a connection that is up, under its connection lock held by the caller; a
// connection found lost under the query is opened again once and the query repeated. Errors
// go to the caller.
void Run_query(TDatabaseRuntime& rt, const std::string& query, db::ResultSet& out);
size_t Queue_count(TDatabaseRuntime& rt);

// The connection's log (application directory); failures are ignored.
void DELETELogFileSQL(const std::string& name);
void LogToFileSQL(const std::string& text, const std::string& name);
