// SQLite back-end (libsqlite3). Parameters: "Database" (a file; a relative name lies in the
// application directory; ":memory:" for a database in memory), "OpenMode" (CreateUTF8, the
// default, creates a missing file; ReadWrite; ReadOnly), "BusyTimeout" (ms to wait for a lock
// another process holds, 10000), "LockingMode", "Synchronous", "JournalMode", "ForeignKeys".
#include <sqlite3.h>
#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "scripting/db_backends.h"
#include "scripting/db_text_forms.h"

namespace db {

namespace {

bool SameWord(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// A pragma's value when it is one of the words it accepts.
std::string PragmaValue(const Params& p, const char* name, std::initializer_list<const char*> allowed) {
  if (!p.Has(name)) return {};
  const std::string v = p.Get(name);
  for (const char* a : allowed)
    if (SameWord(v, a)) return a;
  return {};
}

bool IsBooleanType(const char* decl) {
  // The declared type is null when a result column is an expression and not a table column.
  return decl && (strcasecmp(decl, "BOOLEAN") == 0 || strcasecmp(decl, "BOOL") == 0);
}

class SqliteConnection final : public Connection {
 public:
  SqliteConnection(const Params& p, const std::string& appDir)
      : Connection(p.Get("Password")), busyTimeoutMs_(p.GetInt("BusyTimeout", 10000)) {
    path_ = p.Get("Database");
    // With appDir "/opt/app", "data.db" becomes "/opt/app/data.db". An empty name stays empty so
    // that Open can report it, and "file:" names pass unchanged as URIs.
    if (!path_.empty() && path_[0] != '/' && path_ != ":memory:" && path_.rfind("file:", 0) != 0)
      path_ = appDir + "/" + path_;
    const std::string mode = p.Get("OpenMode", "CreateUTF8");
    // An OpenMode that is neither of the two words falls through to creating the file.
    flags_ = SameWord(mode, "ReadOnly")    ? SQLITE_OPEN_READONLY
             : SameWord(mode, "ReadWrite") ? SQLITE_OPEN_READWRITE
                                           : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    // Serialises use of the handle inside SQLite, since Interrupt reaches it from another thread.
    flags_ |= SQLITE_OPEN_FULLMUTEX;
    if (path_.rfind("file:", 0) == 0) flags_ |= SQLITE_OPEN_URI;
    // The positions must match kNames in Open, which pairs names and values by index.
    pragmas_[0] = PragmaValue(p, "LockingMode", {"Normal", "Exclusive"});
    pragmas_[1] = PragmaValue(p, "Synchronous", {"Off", "Normal", "Full", "Extra"});
    pragmas_[2] = PragmaValue(p, "JournalMode", {"Delete", "Truncate", "Persist", "Memory", "WAL", "Off"});
    pragmas_[3] = PragmaValue(p, "ForeignKeys", {"On", "Off"});
  }
  ~SqliteConnection() override { Close(); }

  void Open(int) override {
    Close();
    if (Cancelled()) throw CancelledError();
    if (path_.empty()) throw Error("SQLite: не задан параметр Database");
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path_.c_str(), &db, flags_, nullptr);
    if (rc != SQLITE_OK) {
      // SQLite usually hands back a handle even when opening fails. It holds the message, so the
      // text is copied before the handle is closed; closing null does nothing.
      const std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
      sqlite3_close_v2(db);
      throw Error("SQLite: " + msg);
    }
    // Keeps result codes in their primary form, which Fail relies on when it compares with
    // SQLITE_INTERRUPT.
    sqlite3_extended_result_codes(db, 0);
    // About every 1000 virtual machine steps SQLite asks Progress, so a long statement notices a
    // cancel even if sqlite3_interrupt came when nothing was running.
    sqlite3_progress_handler(db, 1000, &SqliteConnection::Progress, this);
    sqlite3_busy_handler(db, &SqliteConnection::Busy, this);
    {
      std::lock_guard<std::mutex> g(handleLock_);
      db_ = db;
    }
    static const char* const kNames[] = {"locking_mode", "synchronous", "journal_mode", "foreign_keys"};
    for (int i = 0; i < 4; ++i) {
      if (pragmas_[i].empty()) continue;
      Run("PRAGMA " + std::string(kNames[i]) + " = " + pragmas_[i], nullptr);
    }
  }

  bool Connected() override { return db_ != nullptr && !Cancelled(); }

  void Close() override {
    std::lock_guard<std::mutex> g(handleLock_);
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
  }

 protected:
  void Interrupt() override {
    std::lock_guard<std::mutex> g(handleLock_);
    if (db_) sqlite3_interrupt(db_);
  }

 private:
  static int Progress(void* self) { return static_cast<SqliteConnection*>(self)->Cancelled() ? 1 : 0; }

  // Waits in short steps while another process holds the lock, up to BusyTimeout.
  static int Busy(void* self, int count) {
    auto* c = static_cast<SqliteConnection*>(self);
    // count is the number of earlier calls for the same lock, each having slept 10 ms. With
    // BusyTimeout 10000 the call with count 1000 gives up, and the statement fails as busy; 0
    // gives up at once.
    if (c->Cancelled() || static_cast<int64_t>(count) * 10 >= c->busyTimeoutMs_) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return 1;
  }

  // Runs every statement of the text in turn; the rows of the last one that has columns go to
  // `out` (when given).
  void Run(const std::string& sql, ResultSet* out) override {
    if (Cancelled()) throw CancelledError();
    if (!db_) throw Error("SQLite: нет соединения");
    const char* tail = sql.c_str();
    const char* end = tail + sql.size();
    while (tail < end) {
      sqlite3_stmt* st = nullptr;
      const char* next = nullptr;
      // Statements are compiled one at a time, each after the previous one has run, so a later one
      // can use a table that an earlier one created.
      int rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &st, &next);
      if (rc != SQLITE_OK) Fail(rc);
      tail = next;
      if (!st) continue;  // blanks or a comment
      const int cols = sqlite3_column_count(st);
      const bool keep = out && cols > 0;
      if (keep) {
        *out = ResultSet();
        for (int c = 0; c < cols; ++c) out->columns.emplace_back(Utf8Text(sqlite3_column_name(st, c)));
      }
      // Stepping is what executes the statement, so it goes on to the end even when the rows are
      // not kept.
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        if (keep) out->rows.push_back(Row(st, cols));
      }
      // Finalised before the error test so that a failed statement is released too; the connection
      // still holds its message for Fail.
      sqlite3_finalize(st);
      if (rc != SQLITE_DONE) Fail(rc);
    }
  }

  static std::vector<Cell> Row(sqlite3_stmt* st, int cols) {
    std::vector<Cell> row(static_cast<size_t>(cols));
    for (int c = 0; c < cols; ++c) {
      // SQLite types each value and not the column, so the choice is made anew for every cell.
      switch (sqlite3_column_type(st, c)) {
        case SQLITE_INTEGER: {
          const sqlite3_int64 v = sqlite3_column_int64(st, c);
          row[c] = IsBooleanType(sqlite3_column_decltype(st, c)) ? (v != 0 ? "1" : "0") : std::to_string(v);
          break;
        }
        case SQLITE_FLOAT: row[c] = FloatText(sqlite3_column_double(st, c)); break;
        case SQLITE_TEXT: {
          // The text is fetched before its size, so that the size is that of the UTF-8 form.
          const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
          row[c] = Utf8Text(std::string_view(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, c))));
          break;
        }
        case SQLITE_BLOB: {
          const void* p = sqlite3_column_blob(st, c);
          // An empty blob comes as a null pointer with size 0, and HexText then reads nothing.
          row[c] = HexText(p, static_cast<size_t>(sqlite3_column_bytes(st, c)));
          break;
        }
        default: break;  // NULL
      }
    }
    return row;
  }

  [[noreturn]] void Fail(int rc) {
    if (rc == SQLITE_INTERRUPT && Cancelled()) throw CancelledError();
    throw Error("SQLite: " + Utf8Text(sqlite3_errmsg(db_)));
  }

  std::string path_;
  int flags_ = 0;
  int64_t busyTimeoutMs_;
  std::string pragmas_[4];
  std::mutex handleLock_;  // the handle against Interrupt from another thread
  sqlite3* db_ = nullptr;
};

}  // namespace

std::unique_ptr<Connection> MakeSqliteConnection(const Params& p, const std::string& appDir) {
  return std::make_unique<SqliteConnection>(p, appDir);
}

}  // namespace db
