// Our small connection layer for the SQL databases: one interface, five back-ends on the
// system's client libraries (SQLite, PostgreSQL, MySQL/MariaDB, Firebird, MS SQL over ODBC).
//
// Text form of a cell, the same on every back-end:
//   NULL                    no value (std::nullopt; the JSON renderers write an empty text)
//   integers                decimal digits with a leading '-' when negative
//   exact numerics          decimal with '.', without trailing fraction zeros ("12.50" -> "12.5",
//                           "3.00" -> "3")
//   floating point          the system's number rule (15 significant digits, "1E20", "NAN", "INF")
//   Boolean                 "1" or "0"
//   date                    "yyyy-mm-dd"
//   time of day             "hh:nn:ss", and '.' with the fraction digits when the second has one
//   timestamp               "yyyy-mm-dd hh:nn:ss", with the fraction as for times; a zoned
//                           timestamp keeps the zone the server writes after it
//   text                    UTF-8; fixed-length CHAR values without their padding blanks;
//                           bytes that are not UTF-8 are replaced by U+FFFD
//   binary                  lower-case hexadecimal digits, two per byte
//   anything else           the server's own text of the value
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/string_list.h"

namespace db {

// An error of a database or driver; the message never holds the connection's password.
class DbError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Cell = std::optional<std::string>;

// The rows of a query: column names and, per row, one cell per column.
struct ResultSet {
  std::vector<std::string> columns;
  std::vector<std::vector<Cell>> rows;
};

// The connection parameters, "name=value" items in the driver's naming. Names compare without
// regard to case; the first item of a name counts.
class Params {
 public:
  explicit Params(const platform::StringList& items);
  // The value of `name`, or `def` when no item names it.
  std::string Get(std::string_view name, std::string_view def = {}) const;
  bool Has(std::string_view name) const;
  // An integer value, `def` when absent or not a number.
  int32_t GetInt(std::string_view name, int32_t def) const;

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

class Connection {
 public:
  explicit Connection(std::string password) : password_(std::move(password)) {}
  virtual ~Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects, giving up after `timeoutMs`; throws DbError. Opening an open connection closes
  // it first.
  virtual void Open(int timeoutMs) = 0;
  // Whether the connection is up as far as the client library knows (false once a call found
  // it lost, and after Cancel).
  virtual bool Connected() = 0;
  // Executes a statement that gives no rows (its rows, if any, are discarded); throws DbError.
  void Execute(const std::string& sql) { Run(sql, nullptr); }
  // Runs a query into `out` (no columns for a statement without a result set); throws DbError.
  void Query(const std::string& sql, ResultSet& out) {
    out = ResultSet();
    Run(sql, &out);
  }
  virtual void Close() = 0;

  // Cancels the call under way and every later one: they fail soon with an error and the
  // connection counts as not connected. Used at stop; safe from any thread, any number of times.
  void Cancel() {
    cancelled_.store(true, std::memory_order_release);
    Interrupt();
  }
  bool Cancelled() const { return cancelled_.load(std::memory_order_acquire); }

 protected:
  // Runs the statements of `sql`; the rows of the last result with columns go to `out` when it
  // is given.
  virtual void Run(const std::string& sql, ResultSet* out) = 0;
  // Wakes or aborts the call under way (called by Cancel from any thread).
  virtual void Interrupt() = 0;
  // The error to throw: the message with the password replaced.
  DbError Error(const std::string& message) const;
  // The error a cancelled call ends with.
  DbError CancelledError() const;

 private:
  std::string password_;
  std::atomic<bool> cancelled_{false};
};

// A connection of the driver `driver` ("SQLite", "PG", "MySQL", "FB", "MSSQL") with the
// parameters `items`; `appDir` anchors a relative SQLite database file. Nothing is opened yet.
// An unknown driver gives a connection whose every Open fails with a message naming it.
std::unique_ptr<Connection> MakeConnection(const std::string& driver, const platform::StringList& items,
                                           const std::string& appDir);

// Replaces every occurrence of a non-empty secret in a text.
std::string HideSecret(std::string text, const std::string& secret);

}  // namespace db
