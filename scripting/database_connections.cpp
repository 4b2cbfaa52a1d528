/*
 * Executes queued SQL statements in order on one writer thread per database connection, while
 * queries run at once on the caller's thread over the same connection object. Queue_statement only
 * appends under the queue lock; a turn of polling copies the head, executes it under section_t and
 * removes it once the database has executed or rejected it. The writer and Run_query share the
 * reconnection state, so a loss seen by either is known to both. Database_runtime gives null until
 * the runtimes are published; Free_database_connections withdraws them, ends the writers and then
 * frees them.
 */
#include "scripting/database_connections.h"

#include <unistd.h>

#include <atomic>
#include <vector>

#include "core/arrays_vars.h"
#include "core/project_records.h"
#include "core/service_log.h"
#include "platform/date_time.h"
#include "platform/file_io.h"
#include "platform/json_text.h"
#include "platform/text_encoding.h"
#include "scripting/scripting_service.h"

TDatabaseTimings Database_timings;

namespace {

using Clock = std::chrono::steady_clock;

// Set once every runtime exists, cleared before any is freed.
std::atomic<bool> g_published{false};

const char* const kConnected = "Есть соединение";
const char* const kNotConnected = "Нет соединения";

// A text on one line of the log: line breaks and other control characters as blanks.
std::string OneLine(const std::string& s) {
  std::string out = platform::SanitizeUtf8(s);
  // Byte-wise replacement keeps UTF-8 intact, because the bytes of a multi-byte character are all
  // 0x80 or above.
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return out;
}

// The log line of a failed statement; a failed opening has an empty status and statement.
void Log_failure(const TDatabaseRuntime& rt, const std::string& status, size_t count, const std::string& statement,
                 const std::string& error) {
  LogToFileSQL(platform::TimeToStr(platform::Now()) + " " + status + "  " + std::to_string(count) +
                   " Script= " + OneLine(statement) + "\n" + "   Error = " + OneLine(error),
               rt.log_name);
}

void Log_note(const TDatabaseRuntime& rt, const std::string& text) {
  LogToFileSQL(platform::TimeToStr(platform::Now()) + " " + text, rt.log_name);
}

void Connect_succeeded(TDatabaseRuntime& rt) {
  rt.lost = false;
  rt.backoff_ms = 0;
}

void Connect_failed(TDatabaseRuntime& rt) {
  // With the default timings the waits run 1000, 2000, 4000, 8000, 16000 and then 30000 ms, where
  // 32000 is capped. They count from the end of the failed attempt.
  rt.backoff_ms = rt.backoff_ms == 0 ? Database_timings.backoff_first_ms
                                     : std::min(rt.backoff_ms * 2, Database_timings.backoff_max_ms);
  rt.next_connect = Clock::now() + std::chrono::milliseconds(rt.backoff_ms);
}

// A call found the connection gone: the first attempt to open it again comes at once.
void Connection_lost(TDatabaseRuntime& rt) {
  // A loss already noted keeps its backoff; resetting it on each call would bring every attempt
  // forward to now.
  if (rt.lost) return;
  rt.lost = true;
  rt.backoff_ms = 0;
  rt.next_connect = Clock::now();
}

// One connect attempt when one is due (under section_t); gives the error text of a failure.
bool Try_open(TDatabaseRuntime& rt, std::string& error) {
  try {
    rt.FDConnection_t->Open(Database_timings.connect_timeout_ms);
    Connect_succeeded(rt);
    return true;
  } catch (const std::exception& e) {
    error = e.what();
  }
  Connect_failed(rt);
  return false;
}

// Gives a copy and leaves the statement queued, so one interrupted by a lost connection is still
// first in the next turn. The queue lock is not held while the statement executes.
std::string Head(TDatabaseRuntime& rt) {
  std::lock_guard<std::mutex> q(rt.section_t_for_SQLScrpts_list);
  return rt.SQLScrpts.empty() ? std::string() : rt.SQLScrpts.front();
}

void Pop_head(TDatabaseRuntime& rt) {
  std::lock_guard<std::mutex> q(rt.section_t_for_SQLScrpts_list);
  if (!rt.SQLScrpts.empty()) rt.SQLScrpts.pop_front();
}

// The overflow rule, then the report of statements the full queue refused.
void Overflow(TDatabaseRuntime& rt, bool connected) {
  size_t dropped = 0, refused = 0;
  {
    std::lock_guard<std::mutex> q(rt.section_t_for_SQLScrpts_list);
    const size_t n = rt.SQLScrpts.size();
    // 1500 waiting statements are kept while the connection is up and cleared when it is down;
    // 2000 are cleared either way.
    if ((!connected || n >= kOverflowUp) && n >= kOverflowDown) {
      rt.SQLScrpts.clear();
      dropped = n;
    }
    // Refusals are reported only once the queue has room again. Zeroing the counter lets the next
    // refusal be logged as a first one.
    if (rt.dropped_at_cap > 0 && rt.SQLScrpts.size() < kQueueCap) {
      refused = rt.dropped_at_cap;
      rt.dropped_at_cap = 0;
    }
  }
  // Both lines are written after the queue lock is released, so file output does not hold up
  // Queue_statement.
  if (refused > 0) Log_note(rt, "Отброшено запросов при заполненной очереди: " + std::to_string(refused));
  if (dropped > 0) Log_note(rt, "Очередь очищена, удалено запросов: " + std::to_string(dropped));
}

}  // namespace

TDatabaseRuntime* Database_runtime(int32_t index) {
  // The acquire pairs with the release store in Create_database_runtimes: whoever sees true also
  // sees the finished runtimes.
  if (!g_published.load(std::memory_order_acquire)) return nullptr;
  if (index < 1 || index > kol_Database_connections || index >= static_cast<int32_t>(Database_connections.size()))
    return nullptr;
  return Database_connections[index].runtime.get();
}

size_t Queue_count(TDatabaseRuntime& rt) {
  std::lock_guard<std::mutex> q(rt.section_t_for_SQLScrpts_list);
  return rt.SQLScrpts.size();
}

void Queue_statement(TDatabaseRuntime& rt, const std::string& statement) {
  bool first_refusal = false;
  {
    std::lock_guard<std::mutex> q(rt.section_t_for_SQLScrpts_list);
    if (rt.SQLScrpts.size() >= kQueueCap) {
      // Only the step from 0 to 1 logs here; later refusals are just counted, and Overflow reports
      // the total.
      first_refusal = rt.dropped_at_cap++ == 0;
    } else {
      rt.SQLScrpts.push_back(statement);
    }
  }
  if (first_refusal)
    Log_note(rt, "Очередь заполнена (" + std::to_string(kQueueCap) + " запросов): новые запросы отбрасываются");
}

void Run_query(TDatabaseRuntime& rt, const std::string& query, db::ResultSet& out) {
  db::Connection& conn = *rt.FDConnection_t;
  try {
    conn.Query(query, out);
    return;
  } catch (const db::DbError&) {
    // An error on a live connection belongs to the query itself, and a cancelled connection must
    // not be reopened, so both go straight to the caller.
    if (conn.Connected() || conn.Cancelled()) throw;
    Connection_lost(rt);
    std::string ignored;
    // Rethrows the error of the query, not that of the failed reopening. This attempt does not
    // wait for next_connect.
    if (!Try_open(rt, ignored)) throw;
  }
  // Stands outside the try, so a second failure reaches the caller and there is no further repeat.
  conn.Query(query, out);
}

void Start_DB(int32_t index) {
  TDatabaseRuntime* rt = Database_connections[index].runtime.get();
  if (!rt) return;
  // Held for the whole connect attempt, so queries on this connection wait for it to finish.
  std::lock_guard<std::mutex> g(rt->section_t);
  std::string error;
  if (!Try_open(*rt, error)) Log_failure(*rt, "", Queue_count(*rt), "", error);
}

bool TDB_thread::polling() {
  if (!pusk) return false;
  if (Number_of_DB_Con < 1 || Number_of_DB_Con >= static_cast<int32_t>(Database_connections.size())) return false;
  TDatabaseRuntime* rt = Database_connections[Number_of_DB_Con].runtime.get();
  if (!rt) return false;
  db::Connection& conn = *rt->FDConnection_t;
  bool executed = false;
  if (Queue_count(*rt) > 0) {
    std::lock_guard<std::mutex> g(rt->section_t);
    const std::string statement = Head(*rt);
    bool up = conn.Connected();
    // Until the next attempt is due the turn executes nothing and the statement stays at the head.
    if (!up && !conn.Cancelled() && Clock::now() >= rt->next_connect) {
      std::string error;
      up = Try_open(*rt, error);
      if (!up) {
        Is_connect_to_db = false;
        Log_failure(*rt, kNotConnected, Queue_count(*rt), statement, error);
      }
    }
    if (up) {
      try {
        conn.Execute(statement);
        Is_connect_to_db = conn.Connected();
        Pop_head(*rt);
        executed = true;
      } catch (const std::exception& e) {
        const char* status;
        // The connection state after the error decides: still up means the statement was rejected,
        // and keeping it would block the queue for good; down means it stays and is sent again
        // after reopening.
        if (conn.Connected()) {
          status = kConnected;
          Is_connect_to_db = true;
          Pop_head(*rt);  // a statement the database rejects is dropped
          executed = true;
        } else {
          status = kNotConnected;
          Is_connect_to_db = false;
          if (!conn.Cancelled()) Connection_lost(*rt);
        }
        // The count is taken after any removal: of 3 queued statements, a rejected one logs 2 and
        // a lost connection logs 3.
        Log_failure(*rt, status, Queue_count(*rt), statement, e.what());
      }
    }
  } else if (!conn.Cancelled()) {
    // A lost connection is opened again in the background, so that queries find it up; a
    // query that holds the connection now leaves it to a later turn.
    std::unique_lock<std::mutex> g(rt->section_t, std::try_to_lock);
    std::string error;
    // Lock ownership is tested first because lost and next_connect may be read only under
    // section_t. A connection that has never opened is not marked lost, so it waits here for a
    // queued statement to open it.
    if (g.owns_lock() && rt->lost && Clock::now() >= rt->next_connect && !conn.Connected() && !Try_open(*rt, error))
      Log_failure(*rt, "", Queue_count(*rt), "", error);
  }
  Overflow(*rt, Is_connect_to_db);
  // A rejected statement counts as executed, so the rest follow without a pause. A connection that
  // is down gives false, which keeps the writer from spinning.
  return executed && Is_connect_to_db && Queue_count(*rt) > 0;
}

void TDB_thread::Execute() {
  try {
    // The log is deleted at each start of the writer, so it covers one run only.
    if (const TDatabaseRuntime* rt = Database_connections[Number_of_DB_Con].runtime.get())
      DELETELogFileSQL(rt->log_name);
    Start_DB(Number_of_DB_Con);
  } catch (...) {
    // Start_DB logs its own failures; nothing else can fail here.
  }
  for (;;) {
    bool more = false;
    try {
      more = polling();
    } catch (...) {
      // A turn never ends the thread (a log write or an allocation failing).
    }
    // Checked after every turn, even when more statements wait: a stop does not drain the queue.
    if (Terminated()) break;
    if (!more && SleepMs(Database_timings.turn_pause_ms)) break;
  }
}

void Create_database_runtimes() {
  for (int32_t i = 1; i <= kol_Database_connections && i < static_cast<int32_t>(Database_connections.size()); ++i) {
    TDatabase_connections& d = Database_connections[i];
    auto rt = std::make_shared<TDatabaseRuntime>();
    rt->FDConnection_t = db::MakeConnection(d.DB_driver, d.Parameters, Application_path);
    const std::string log = "log_DB" + d.Name_c + ".txt";
    // The connection name becomes part of a file name, "Main" giving "log_DBMain.txt". An
    // unsuitable name leaves log_name empty, which turns the log functions into no-ops.
    if (platform::IsSafeFileName(log)) {
      rt->log_name = log;
    } else {
      LogService("Соединение с БД без журнала (имя не годится для имени файла): " + platform::JsonEscape(d.Name_c));
    }
    d.runtime = std::move(rt);
  }
  g_published.store(true, std::memory_order_release);
}

void Connect_to_all_bd() {
  Create_database_runtimes();
  for (int32_t i = 1; i <= kol_Database_connections && i < static_cast<int32_t>(Database_connections.size()); ++i) {
    TDatabaseRuntime* rt = Database_connections[i].runtime.get();
    rt->DB_Thread = std::make_unique<TDB_thread>(i);
    rt->DB_Thread->Start();
  }
}

// Takes no section_t, since the call to be cancelled is holding it.
void Cancel_database_calls() {
  for (int32_t i = 1; i <= kol_Database_connections; ++i)
    if (TDatabaseRuntime* rt = Database_runtime(i)) rt->FDConnection_t->Cancel();
}

void Free_database_connections() {
  std::vector<TDatabaseRuntime*> rts;
  // Collected before the table is withdrawn, because Database_runtime gives null afterwards.
  for (int32_t i = 1; i <= kol_Database_connections; ++i)
    if (TDatabaseRuntime* rt = Database_runtime(i)) rts.push_back(rt);
  g_published.store(false, std::memory_order_release);
  // Every writer is told to end before any is waited for, so they wind down side by side.
  for (TDatabaseRuntime* rt : rts)
    if (rt->DB_Thread) rt->DB_Thread->Terminate();
  // Cancel what the writers are executing until they have ended (a cancel that came before
  // the call began is repeated), then wait for each in any case.
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(Database_timings.stop_cancel_ms);
  for (;;) {
    bool running = false;
    for (TDatabaseRuntime* rt : rts) {
      if (rt->DB_Thread && rt->DB_Thread->Running()) {
        running = true;
        rt->FDConnection_t->Cancel();
      }
    }
    if (!running || Clock::now() >= until) break;
    usleep(20000);
  }
  for (TDatabaseRuntime* rt : rts) {
    // This wait has no time limit. The connection is closed only after its writer has ended.
    if (rt->DB_Thread) rt->DB_Thread->WaitFor();
    rt->FDConnection_t->Close();
  }
  for (int32_t i = 1; i <= kol_Database_connections && i < static_cast<int32_t>(Database_connections.size()); ++i)
    Database_connections[i].runtime.reset();
}

void DELETELogFileSQL(const std::string& name) {
  // With an empty name the path would be the application directory itself.
  if (name.empty()) return;
  unlink((Application_path + "/" + name).c_str());
}

void LogToFileSQL(const std::string& text, const std::string& name) {
  if (name.empty()) return;
  platform::AppendToFile(Application_path + "/" + name, text + "\n");
}
