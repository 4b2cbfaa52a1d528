// MySQL / MariaDB back-end (MariaDB Connector/C). Parameters: "Server" (host; "localhost" means
// the local socket), "Port", "Database", "User_Name", "Password", "CharacterSet" (utf8mb4 by
// default), "LoginTimeout" (seconds, overrides the open time-out), "ReadTimeout" and
// "WriteTimeout" (seconds). A cancel shuts the connection's socket, which ends the call under
// way at once; the calling thread then asks the server, over a second short-lived connection,
// to kill the statement.
#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <sys/socket.h>

#include <mutex>

#include "scripting/db_backends.h"
#include "scripting/db_text_forms.h"

namespace db {

namespace {

// mysql_library_init must not run in two threads at once, so the first Open in the process does it
// for all connections.
std::once_flag g_libraryInit;

// Errors after which the connection cannot be used again. Fail clears alive_ on them; for others,
// such as a syntax error, the connection stays up.
bool IsConnectionLoss(unsigned int e) {
  switch (e) {
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
    case ER_SERVER_SHUTDOWN:
    case ER_ABORTING_CONNECTION:
    case ER_NET_READ_ERROR:
    case ER_CONNECTION_KILLED:
    case 4031:  // the server closed an idle connection (MySQL 8)
      return true;
    default: return false;
  }
}

// Text and binary columns share type codes (TEXT and BLOB both arrive as a blob type), so the
// character set number has to tell them apart.
bool IsBinary(const MYSQL_FIELD& f) { return f.charsetnr == 63; }

// A BIT value: its bytes, most significant first, as an unsigned integer.
std::string BitText(std::string_view v) {
  unsigned long long n = 0;
  // The cast keeps a byte of 0x80 or more from being sign-extended over the higher bits. The bytes
  // 01 02 give 1 * 256 + 2 = 258.
  for (char c : v) n = (n << 8) | static_cast<unsigned char>(c);
  return std::to_string(n);
}

class MysqlConnection final : public Connection {
 public:
  explicit MysqlConnection(const Params& p) : Connection(p.Get("Password")), params_(p) {}
  ~MysqlConnection() override { Close(); }

  void Open(int timeoutMs) override {
    Close();
    if (Cancelled()) throw CancelledError();
    std::call_once(g_libraryInit, [] { mysql_library_init(0, nullptr, nullptr); });
    const std::string charset = params_.Get("CharacterSet", "utf8mb4");
    if (!codec_) codec_ = std::make_unique<TextCodec>(charset, true);
    MYSQL* m = mysql_init(nullptr);
    if (!m) throw Error("MySQL: нет памяти для соединения");
    unsigned int connectS = static_cast<unsigned int>((timeoutMs + 999) / 1000);
    const int loginS = params_.GetInt("LoginTimeout", 0);
    if (loginS > 0) connectS = static_cast<unsigned int>(loginS);
    mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &connectS);
    // Options count only when set before the connect. An absent, unreadable or non-positive
    // time-out is left at the library's default.
    for (auto [name, option] : {std::pair{"ReadTimeout", MYSQL_OPT_READ_TIMEOUT}, {"WriteTimeout", MYSQL_OPT_WRITE_TIMEOUT}}) {
      const int s = params_.GetInt(name, 0);
      if (s <= 0) continue;
      const unsigned int v = static_cast<unsigned int>(s);
      mysql_options(m, option, &v);
    }
    mysql_options(m, MYSQL_SET_CHARSET_NAME, charset.c_str());
    const my_bool off = 0;
    // A silent reconnect would start a new session and lose its temporary tables, variables and
    // locks, so a lost connection has to surface as an error.
    mysql_options(m, MYSQL_OPT_RECONNECT, &off);
    const unsigned int noLocalFiles = 0;  // LOAD DATA LOCAL reads no file of ours
    mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &noLocalFiles);
    const std::string host = params_.Get("Server"), user = params_.Get("User_Name"),
                      password = params_.Get("Password"), database = params_.Get("Database");
    const unsigned int port = static_cast<unsigned int>(params_.GetInt("Port", 0));
    // An empty host or database is passed as null, and port 0 selects the default port.
    // CLIENT_MULTI_RESULTS lets a procedure call return result sets, which Run then reads in turn.
    if (!mysql_real_connect(m, host.empty() ? nullptr : host.c_str(), user.c_str(), password.c_str(),
                            database.empty() ? nullptr : database.c_str(), port, nullptr, CLIENT_MULTI_RESULTS)) {
      // The text belongs to the handle, so it is copied before mysql_close frees it.
      const std::string msg = codec_->ToUtf8(mysql_error(m));
      mysql_close(m);
      throw Error("MySQL: " + msg);
    }
    // Until here only the local m held the handle; it becomes visible to Interrupt once it is
    // connected.
    std::lock_guard<std::mutex> g(handleLock_);
    mysql_ = m;
    alive_ = true;
  }

  bool Connected() override { return mysql_ && alive_ && !Cancelled(); }

  void Close() override {
    std::lock_guard<std::mutex> g(handleLock_);
    if (mysql_) mysql_close(mysql_);
    mysql_ = nullptr;
    alive_ = false;
  }

 protected:
  void Interrupt() override {
    std::lock_guard<std::mutex> g(handleLock_);
    if (mysql_) {
      const my_socket s = mysql_get_socket(mysql_);
      // The socket is shut down but not closed: a blocked read or write wakes with an error, while
      // the descriptor stays with the handle until Close releases it. Closing it here could let
      // its number be reused under the running call.
      if (s >= 0) shutdown(s, SHUT_RDWR);
    }
  }

 private:
  // Reads the error from mysql_, so it must be called before another library call on that handle
  // replaces it. For a cancelled call the socket is already shut, so the kill has to go over a
  // connection of its own.
  [[noreturn]] void Fail() {
    const unsigned int e = mysql_errno(mysql_);
    if (IsConnectionLoss(e)) alive_ = false;
    if (Cancelled()) {
      KillOnServer(mysql_thread_id(mysql_));
      throw CancelledError();
    }
    throw Error("MySQL: " + codec_->ToUtf8(mysql_error(mysql_)));
  }

  // KILL QUERY for the statement of a cancelled call, bounded by one-second time-outs.
  void KillOnServer(unsigned long id) {
    MYSQL* m = mysql_init(nullptr);
    if (!m) return;
    const unsigned int oneSecond = 1;
    mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &oneSecond);
    mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &oneSecond);
    mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &oneSecond);
    const std::string host = params_.Get("Server"), user = params_.Get("User_Name"),
                      password = params_.Get("Password");
    const unsigned int port = static_cast<unsigned int>(params_.GetInt("Port", 0));
    // A best effort: if the connect or the kill fails, nothing is reported and the caller still
    // gets the cancelled error.
    if (mysql_real_connect(m, host.empty() ? nullptr : host.c_str(), user.c_str(), password.c_str(), nullptr, port,
                           nullptr, 0)) {
      const std::string kill = "KILL QUERY " + std::to_string(id);
      mysql_real_query(m, kill.data(), static_cast<unsigned long>(kill.size()));
    }
    mysql_close(m);
  }

  void Run(const std::string& sql, ResultSet* out) override {
    if (Cancelled()) throw CancelledError();
    if (!mysql_ || !alive_) throw Error("MySQL: нет соединения");
    const std::string text = codec_->FromUtf8(sql);
    // The length is passed explicitly, so the text is not cut at a zero byte.
    if (mysql_real_query(mysql_, text.data(), static_cast<unsigned long>(text.size())) != 0) Fail();
    // Every result of the statement is read (a procedure call gives several); the last one
    // with columns is the query's result.
    for (;;) {
      // Rows are streamed from the server, not stored first. Each result must be read to its end
      // before the next one or another statement can use the connection.
      MYSQL_RES* res = mysql_use_result(mysql_);
      if (res) {
        Take(res, out);
        mysql_free_result(res);
      } else if (mysql_field_count(mysql_) != 0) {
        Fail();
      }
      const int next = mysql_next_result(mysql_);
      // Below zero means no further results, above zero an error, and zero that another result is
      // ready.
      if (next < 0) break;
      if (next > 0) Fail();
    }
  }

  void Take(MYSQL_RES* res, ResultSet* out) {
    const unsigned int cols = mysql_num_fields(res);
    const MYSQL_FIELD* fields = mysql_fetch_fields(res);
    if (out) {
      *out = ResultSet();
      // Names are set afresh for each result that has columns. The closing status of a procedure
      // call has none and never gets here, so the rows before it are kept.
      for (unsigned int c = 0; c < cols; ++c) out->columns.push_back(codec_->ToUtf8(fields[c].name));
    }
    MYSQL_ROW r;
    while ((r = mysql_fetch_row(res)) != nullptr) {
      // The rows are still fetched when nobody wants them, because the connection is blocked until
      // they are read.
      if (!out) continue;
      // The lengths are needed because a value may contain zero bytes; they hold for the current
      // row only.
      const unsigned long* lengths = mysql_fetch_lengths(res);
      std::vector<Cell> row(cols);
      for (unsigned int c = 0; c < cols; ++c) {
        // A null pointer is SQL NULL and leaves the cell at nullopt; an empty string has a pointer
        // and length 0.
        if (!r[c]) continue;
        row[c] = CellText(fields[c], std::string_view(r[c], lengths[c]));
      }
      out->rows.push_back(std::move(row));
    }
    // mysql_fetch_row returns null both at the end and on an error, and only the error number
    // separates the two. Without this a result broken off halfway would pass as complete.
    if (mysql_errno(mysql_) != 0) Fail();
  }

  std::string CellText(const MYSQL_FIELD& f, std::string_view v) {
    // The server sends values as text here, so integers and dates pass unchanged and only the
    // forms that differ from the common cell text are rewritten.
    switch (f.type) {
      case MYSQL_TYPE_DECIMAL:
      case MYSQL_TYPE_NEWDECIMAL: return ExactNumericText(v);
      case MYSQL_TYPE_FLOAT:
      case MYSQL_TYPE_DOUBLE: return FloatTextFromServer(v);
      case MYSQL_TYPE_TINY:
      case MYSQL_TYPE_SHORT:
      case MYSQL_TYPE_LONG:
      case MYSQL_TYPE_INT24:
      case MYSQL_TYPE_LONGLONG:
      case MYSQL_TYPE_YEAR:
      case MYSQL_TYPE_DATE:
      case MYSQL_TYPE_NEWDATE: return std::string(v);
      case MYSQL_TYPE_TIME:
      case MYSQL_TYPE_TIME2:
      case MYSQL_TYPE_DATETIME:
      case MYSQL_TYPE_DATETIME2:
      case MYSQL_TYPE_TIMESTAMP:
      case MYSQL_TYPE_TIMESTAMP2: return TrimSecondFraction(v);
      case MYSQL_TYPE_BIT: return BitText(v);
      case MYSQL_TYPE_STRING:
        // Blanks are trimmed for fixed-length text only; in a binary column a trailing 0x20 is
        // data and shows up as "20".
        return IsBinary(f) ? HexText(v.data(), v.size()) : codec_->ToUtf8(TrimRightBlanks(v));
      case MYSQL_TYPE_VAR_STRING:
      case MYSQL_TYPE_VARCHAR:
      case MYSQL_TYPE_TINY_BLOB:
      case MYSQL_TYPE_MEDIUM_BLOB:
      case MYSQL_TYPE_LONG_BLOB:
      case MYSQL_TYPE_BLOB:
      case MYSQL_TYPE_GEOMETRY: return IsBinary(f) ? HexText(v.data(), v.size()) : codec_->ToUtf8(v);
      default: return codec_->ToUtf8(v);
    }
  }

  Params params_;
  std::unique_ptr<TextCodec> codec_;
  std::mutex handleLock_;  // the handle against Interrupt from another thread
  MYSQL* mysql_ = nullptr;
  bool alive_ = false;
};

}  // namespace

std::unique_ptr<Connection> MakeMysqlConnection(const Params& p) { return std::make_unique<MysqlConnection>(p); }

}  // namespace db
