// MS SQL back-end over ODBC (unixODBC; FreeTDS as the driver by default). Parameters: "Server"
// (host, or "host,port"), "Port", "Database", "User_Name", "Password", "ODBCDriver" (the
// driver's name in the system's odbcinst.ini, "FreeTDS" by default), "ODBCAdvanced" (further
// "keyword=value" items, ';'-separated, added as they are), "LoginTimeout" (seconds, overrides
// the open time-out), "ApplicationName". A driver is only ever named, never given as a library
// path, and ODBCAdvanced cannot name another driver or a data source: the project file, which
// configuration transfer can replace, does not choose code to load. Texts pass as UTF-16
// through the driver manager's wide calls.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <cctype>
#include <mutex>

#include "platform/text_encoding.h"
#include "scripting/db_backends.h"
#include "scripting/db_text_forms.h"

namespace db {

namespace {

using WText = std::basic_string<SQLWCHAR>;

// Decodes one code point at a time; NextUtf8 moves i past it. A code point above U+FFFF becomes a
// surrogate pair: U+1F600 less 0x10000 is 0xF600, whose top bits give 0xD83D and whose low ten
// bits give 0xDE00.
WText Wide(std::string_view s) {
  WText out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp = platform::NextUtf8(s, i);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<SQLWCHAR>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<SQLWCHAR>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<SQLWCHAR>(cp));
    }
  }
  return out;
}

// The reverse of Wide. n counts UTF-16 units without a terminator. A surrogate without its
// partner, as at the end of a name cut to fit a buffer, becomes U+FFFD, so the result stays
// well-formed UTF-8.
std::string Narrow(const SQLWCHAR* s, size_t n) {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    char32_t cp = s[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp < 0xE000) {
      cp = 0xFFFD;
    }
    platform::AppendUtf8(out, cp);
  }
  return out;
}

// One item of a connection string; a value that would end the item early goes in braces.
void AddItem(std::string& cs, const char* key, const std::string& value) {
  cs += key;
  cs += '=';
  // The value a;b} is written as {a;b}}} because a closing brace inside braces has to be doubled.
  const bool brace = value.find_first_of(";{}=") != std::string::npos ||
                     (!value.empty() && (value.front() == ' ' || value.back() == ' '));
  if (!brace) {
    cs += value;
  } else {
    cs += '{';
    for (char c : value) {
      cs += c;
      if (c == '}') cs += '}';
    }
    cs += '}';
  }
  cs += ';';
}

// SQL_NO_DATA does not count as success here, so callers for which it is a normal end compare with
// it themselves.
bool Ok(SQLRETURN r) { return r == SQL_SUCCESS || r == SQL_SUCCESS_WITH_INFO; }

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The keyword of each ';'-separated item that names a driver or a data source, if any.
std::string ForbiddenKeyword(const std::string& items) {
  // The split ignores braces, so X={a;DSN=b} is refused as well: its second piece starts with DSN.
  size_t start = 0;
  while (start <= items.size()) {
    size_t end = items.find(';', start);
    if (end == std::string::npos) end = items.size();
    const std::string item = items.substr(start, end - start);
    const size_t eq = item.find('=');
    if (eq != std::string::npos) {
      std::string key = item.substr(0, eq);
      key.erase(0, key.find_first_not_of(" \t{"));
      // For a key with nothing but blanks find_last_not_of gives npos, and adding 1 wraps to 0,
      // which leaves the key empty.
      key.erase(key.find_last_not_of(" \t") + 1);
      const std::string k = Upper(key);
      // Keywords are compared in upper case, but the key is returned as it was spelled, for the
      // error message.
      if (k == "DRIVER" || k == "DSN" || k == "FILEDSN" || k == "SAVEFILE") return key;
    }
    start = end + 1;
  }
  return {};
}

// Values of these types come padded with blanks to the column's width. CellOf trims only them;
// trailing blanks of variable-length text belong to the value.
bool IsFixedChar(SQLSMALLINT t) { return t == SQL_CHAR || t == SQL_WCHAR; }

// Keeps one environment for the object's life, one connection handle from Open to Close and one
// statement handle for the length of a Run. Interrupt comes from another thread and touches only
// stmt_, which is why publishing and freeing that handle take handleLock_.
class OdbcConnection final : public Connection {
 public:
  explicit OdbcConnection(const Params& p) : Connection(p.Get("Password")), params_(p) {}
  ~OdbcConnection() override {
    Close();
    // Close has to come first: an environment cannot be freed while a connection handle still
    // belongs to it.
    if (env_) SQLFreeHandle(SQL_HANDLE_ENV, env_);
  }

  void Open(int timeoutMs) override {
    Close();
    if (Cancelled()) throw CancelledError();
    // The environment outlives reconnections. Its ODBC version must be set before a connection
    // handle can be allocated from it.
    if (!env_) {
      if (!Ok(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_))) throw Error("ODBC: нет окружения ODBC");
      SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    }
    // Built before the connection handle exists, so a parameter that is refused throws with
    // nothing to free.
    const WText cs = Wide(ConnectionString());
    SQLHDBC dbc = SQL_NULL_HDBC;
    if (!Ok(SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc))) throw Error("ODBC: нет памяти для соединения");
    // Rounds up to whole seconds, so 1500 ms gives 2 and 1 ms gives 1. Plain division would turn a
    // short limit into 0, which ODBC takes as no limit.
    int timeoutS = (timeoutMs + 999) / 1000;
    if (params_.GetInt("LoginTimeout", 0) > 0) timeoutS = params_.GetInt("LoginTimeout", 0);
    SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(static_cast<intptr_t>(timeoutS)), 0);
    const SQLRETURN r = SQLDriverConnectW(dbc, nullptr, const_cast<SQLWCHAR*>(cs.c_str()), SQL_NTS, nullptr, 0,
                                          nullptr, SQL_DRIVER_NOPROMPT);
    if (!Ok(r)) {
      // The messages belong to the handle and have to be read before it is freed.
      const std::string msg = Diagnostics(SQL_HANDLE_DBC, dbc, nullptr);
      SQLFreeHandle(SQL_HANDLE_DBC, dbc);
      throw Error("ODBC: " + msg);
    }
    // Until here the handle is local, so a failed attempt leaves dbc_ null and alive_ false, as
    // Close set them.
    std::lock_guard<std::mutex> g(handleLock_);
    dbc_ = dbc;
    alive_ = true;
  }

  // Reports the last known state without asking the server; a lost link shows only after a call
  // has failed and Fail has cleared alive_.
  bool Connected() override { return dbc_ && alive_ && !Cancelled(); }

  void Close() override {
    std::lock_guard<std::mutex> g(handleLock_);
    if (dbc_) {
      SQLDisconnect(dbc_);
      SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    }
    dbc_ = SQL_NULL_HDBC;
    alive_ = false;
  }

 protected:
  void Interrupt() override {
    // The lock is held across SQLCancel so that FreeStatement cannot free the handle meanwhile.
    // With no statement under way nothing happens here, and the next Run stops at its Cancelled()
    // test.
    std::lock_guard<std::mutex> g(handleLock_);
    if (stmt_) SQLCancel(stmt_);
  }

 private:
  std::string ConnectionString() const {
    std::string cs;
    const std::string driver = params_.Get("ODBCDriver", "FreeTDS");
    // Braces and ';' are refused because the name is placed between braces below without any
    // escaping.
    if (driver.empty() || driver.find_first_of("/{};") != std::string::npos)
      throw Error("ODBC: ODBCDriver должен быть именем драйвера из odbcinst.ini, а не путём: " + driver);
    const std::string advanced = params_.Get("ODBCAdvanced");
    const std::string forbidden = ForbiddenKeyword(advanced);
    if (!forbidden.empty()) throw Error("ODBC: в ODBCAdvanced не допускается " + forbidden);
    cs += "DRIVER={" + driver + "};";
    std::string server = params_.Get("Server"), port = params_.Get("Port");
    // "host,1433" gives server "host" and port "1433". When Port is set it wins, and the part
    // after the comma is dropped.
    const size_t comma = server.find(',');
    if (comma != std::string::npos) {
      if (port.empty()) port = server.substr(comma + 1);
      server.resize(comma);
    }
    if (!server.empty()) AddItem(cs, "SERVER", server);
    if (!port.empty()) AddItem(cs, "PORT", port);
    if (params_.Has("Database")) AddItem(cs, "DATABASE", params_.Get("Database"));
    if (params_.Has("User_Name")) AddItem(cs, "UID", params_.Get("User_Name"));
    if (params_.Has("Password")) AddItem(cs, "PWD", params_.Get("Password"));
    // These two keywords are added only for a driver with "TDS" in its name, in any case; other
    // drivers get just the common items.
    if (Upper(driver).find("TDS") != std::string::npos) {
      AddItem(cs, "ClientCharset", "UTF-8");
      AddItem(cs, "APP", params_.Get("ApplicationName", "dedirar"));
    }
    if (!advanced.empty()) cs += advanced;
    return cs;
  }

  // The driver's messages; marks the connection lost for a connection-class state (08xxx) or
  // when the driver says the connection is dead.
  std::string Diagnostics(SQLSMALLINT type, SQLHANDLE h, bool* lost) {
    std::string msg;
    // Diagnostic records are numbered from 1. The loop ends at the first number without a record,
    // or after eight.
    for (SQLSMALLINT i = 1; i <= 8; ++i) {
      SQLWCHAR state[6] = {}, text[1024] = {};
      SQLINTEGER native = 0;
      SQLSMALLINT len = 0;
      const SQLRETURN r = SQLGetDiagRecW(type, h, i, state, &native, text, 1024, &len);
      if (!Ok(r)) break;
      const std::string s = Narrow(state, 5);
      if (lost && s.rfind("08", 0) == 0) *lost = true;
      // The driver reports the full length of the message even when it was cut, so the length is
      // limited to the 1023 units that fit before the terminator.
      const std::string item = "[" + s + "] " + Narrow(text, static_cast<size_t>(std::min<SQLSMALLINT>(len, 1023)));
      if (msg.find(item) != std::string::npos) continue;  // drivers repeat themselves
      if (!msg.empty()) msg += "; ";
      msg += item;
    }
    return msg.empty() ? "ошибка драйвера ODBC" : msg;
  }

  // The messages are read before the connection is asked whether it is dead, since a further call
  // on the same handle discards its diagnostics. alive_ is updated before either throw. A
  // statement stopped by SQLCancel also fails with a driver error, hence the Cancelled() test that
  // turns it into CancelledError.
  [[noreturn]] void Fail(SQLSMALLINT type, SQLHANDLE h) {
    bool lost = false;
    const std::string msg = Diagnostics(type, h, &lost);
    SQLUINTEGER dead = SQL_CD_FALSE;
    if (dbc_ && Ok(SQLGetConnectAttr(dbc_, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)) && dead == SQL_CD_TRUE)
      lost = true;
    if (lost) alive_ = false;
    if (Cancelled()) throw CancelledError();
    throw Error("ODBC: " + msg);
  }

  void Run(const std::string& sql, ResultSet* out) override {
    if (Cancelled()) throw CancelledError();
    if (!dbc_ || !alive_) throw Error("ODBC: нет соединения");
    SQLHSTMT h = SQL_NULL_HSTMT;
    // With no statement handle yet, the reason for a failure is kept on the connection handle.
    if (!Ok(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &h))) Fail(SQL_HANDLE_DBC, dbc_);
    {
      std::lock_guard<std::mutex> g(handleLock_);
      stmt_ = h;
    }
    try {
      // A cancel that came between the check above and here still ends the call.
      if (Cancelled()) throw CancelledError();
      const WText text = Wide(sql);
      const SQLRETURN r = SQLExecDirectW(h, const_cast<SQLWCHAR*>(text.c_str()), static_cast<SQLINTEGER>(text.size()));
      // SQL_NO_DATA is what an UPDATE or DELETE that touched no rows returns, so it is not an
      // error.
      if (!Ok(r) && r != SQL_NO_DATA) Fail(SQL_HANDLE_STMT, h);
      // A batch may give several results, some of them mere row counts with no columns. Each
      // result with columns replaces *out, so the last one stays. SQLMoreResults is also where an
      // error of a later statement of the batch appears.
      for (;;) {
        SQLSMALLINT cols = 0;
        if (!Ok(SQLNumResultCols(h, &cols))) Fail(SQL_HANDLE_STMT, h);
        if (cols > 0) Take(h, cols, out);
        const SQLRETURN m = SQLMoreResults(h);
        if (m == SQL_NO_DATA) break;
        if (!Ok(m)) Fail(SQL_HANDLE_STMT, h);
      }
    } catch (...) {
      // Runs after Fail has read the statement's messages, which would be gone with the handle.
      FreeStatement(h);
      throw;
    }
    FreeStatement(h);
  }

  void FreeStatement(SQLHSTMT h) {
    // Freeing and clearing happen under one lock, so Interrupt sees either a live handle or null.
    std::lock_guard<std::mutex> g(handleLock_);
    SQLFreeHandle(SQL_HANDLE_STMT, h);
    stmt_ = SQL_NULL_HSTMT;
  }

  void Take(SQLHSTMT h, SQLSMALLINT cols, ResultSet* out) {
    std::vector<SQLSMALLINT> types(static_cast<size_t>(cols));
    ResultSet rs;
    for (SQLSMALLINT c = 1; c <= cols; ++c) {
      SQLWCHAR name[256] = {};
      SQLSMALLINT len = 0, type = 0, digits = 0, nullable = 0;
      SQLULEN size = 0;
      if (!Ok(SQLDescribeColW(h, c, name, 256, &len, &type, &size, &digits, &nullable))) Fail(SQL_HANDLE_STMT, h);
      rs.columns.push_back(Narrow(name, static_cast<size_t>(std::min<SQLSMALLINT>(len, 255))));
      types[c - 1] = type;
    }
    SQLRETURN r;
    while ((r = SQLFetch(h)) != SQL_NO_DATA) {
      if (!Ok(r)) Fail(SQL_HANDLE_STMT, h);
      // Rows nobody wants are still fetched, so that an error raised in the middle of the result
      // is reported.
      if (!out) continue;
      std::vector<Cell> row(static_cast<size_t>(cols));
      // Columns are read once each and from left to right, the order in which every driver
      // supports SQLGetData.
      for (SQLSMALLINT c = 1; c <= cols; ++c) row[c - 1] = CellOf(h, c, types[c - 1]);
      rs.rows.push_back(std::move(row));
    }
    // Handed over only after the last row, so a failure part-way leaves *out as it was.
    if (out) *out = std::move(rs);
  }

  // Reads a value of fixed size; false for NULL.
  template <class T>
  bool Fixed(SQLHSTMT h, SQLUSMALLINT c, SQLSMALLINT ctype, T& v) {
    // For NULL the driver sets only the indicator and v keeps no meaningful value, so callers must
    // test the result before using v.
    SQLLEN ind = 0;
    if (!Ok(SQLGetData(h, c, ctype, &v, sizeof v, &ind))) Fail(SQL_HANDLE_STMT, h);
    return ind != SQL_NULL_DATA;
  }

  // Reads a text (UTF-16) or binary value in pieces; false for NULL.
  bool Chunks(SQLHSTMT h, SQLUSMALLINT c, bool binary, std::string& bytes) {
    const SQLSMALLINT ctype = binary ? SQL_C_BINARY : SQL_C_WCHAR;
    const size_t unit = binary ? 1 : sizeof(SQLWCHAR);
    char buf[8192];
    for (;;) {
      SQLLEN ind = 0;
      // Each call continues where the previous one stopped. With two-byte units, a text of 10000
      // bytes gives 8190 bytes with SQL_SUCCESS_WITH_INFO, then the remaining 1810 with
      // SQL_SUCCESS, which ends the loop. The indicator tells what was left before the call, not
      // what was stored, so it is capped at room.
      const SQLRETURN r = SQLGetData(h, c, ctype, buf, sizeof buf, &ind);
      if (r == SQL_NO_DATA) return true;
      if (!Ok(r)) Fail(SQL_HANDLE_STMT, h);
      if (ind == SQL_NULL_DATA) return false;
      // A piece that did not fit fills the buffer (less the terminator of a text).
      const size_t room = binary ? sizeof buf : sizeof buf - unit;
      size_t got = (ind == SQL_NO_TOTAL || static_cast<size_t>(ind) > room) ? room : static_cast<size_t>(ind);
      got -= got % unit;
      bytes.append(buf, got);
      if (r == SQL_SUCCESS) return true;
    }
  }

  Cell CellOf(SQLHSTMT h, SQLUSMALLINT c, SQLSMALLINT type) {
    switch (type) {
      case SQL_REAL: {
        float f;
        return Fixed(h, c, SQL_C_FLOAT, f) ? Cell(SingleText(f)) : Cell();
      }
      case SQL_FLOAT:
      case SQL_DOUBLE: {
        double d;
        return Fixed(h, c, SQL_C_DOUBLE, d) ? Cell(FloatText(d)) : Cell();
      }
      case SQL_BIT: {
        unsigned char b;
        return Fixed(h, c, SQL_C_BIT, b) ? Cell(b ? "1" : "0") : Cell();
      }
      case SQL_TYPE_DATE: {
        SQL_DATE_STRUCT d;
        return Fixed(h, c, SQL_C_TYPE_DATE, d) ? Cell(DateText(d.year, d.month, d.day)) : Cell();
      }
      case SQL_TYPE_TIMESTAMP: {
        SQL_TIMESTAMP_STRUCT t;
        if (!Fixed(h, c, SQL_C_TYPE_TIMESTAMP, t)) return Cell();
        // The fraction is in nanoseconds, hence nine digits: 120000000 is written as ".12".
        return DateText(t.year, t.month, t.day) + " " + TimeText(t.hour, t.minute, t.second, t.fraction, 9);
      }
      case SQL_BINARY:
      case SQL_VARBINARY:
      case SQL_LONGVARBINARY: {
        std::string bytes;
        return Chunks(h, c, true, bytes) ? Cell(HexText(bytes.data(), bytes.size())) : Cell();
      }
      default: break;
    }
    // Everything else, integers and decimals included, is asked for as text, so exact numbers
    // never pass through a binary floating type.
    std::string bytes;
    if (!Chunks(h, c, false, bytes)) return Cell();
    std::string text = Narrow(reinterpret_cast<const SQLWCHAR*>(bytes.data()), bytes.size() / sizeof(SQLWCHAR));
    switch (type) {
      case SQL_DECIMAL:
      case SQL_NUMERIC: return ExactNumericText(text);
      case SQL_TYPE_TIME: return TrimSecondFraction(text);
      default: return IsFixedChar(type) ? std::string(TrimRightBlanks(text)) : text;
    }
  }

  Params params_;
  SQLHENV env_ = SQL_NULL_HENV;
  std::mutex handleLock_;  // the statement handle against Interrupt from another thread
  SQLHDBC dbc_ = SQL_NULL_HDBC;
  SQLHSTMT stmt_ = SQL_NULL_HSTMT;
  // Set by Open; cleared by Close, and by Fail when the connection turns out to be lost.
  bool alive_ = false;
};

}  // namespace

std::unique_ptr<Connection> MakeOdbcConnection(const Params& p) { return std::make_unique<OdbcConnection>(p); }

}  // namespace db
