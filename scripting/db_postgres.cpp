// PostgreSQL back-end (libpq, asynchronous calls, so that the open time-out and a cancel at stop
// end every wait). Parameters: "Server" (host), "Port", "Database", "User_Name", "Password",
// "CharacterSet" (the client encoding, UTF8 by default), "ApplicationName", "SSLMode",
// "LoginTimeout" (seconds, overrides the open time-out).
#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

#include "scripting/db_backends.h"
#include "scripting/db_text_forms.h"

namespace db {

namespace {

using Clock = std::chrono::steady_clock;

// Type identifiers of the built-in types whose text form is rewritten.
enum : Oid {
  kBool = 16, kBytea = 17, kFloat4 = 700, kFloat8 = 701, kNumeric = 1700, kBpchar = 1042
};

// How long a cancelled call waits for the server to give the statement up, beyond the time the
// cancel request takes to reach it.
constexpr int kCancelRequestMs = 1000;
constexpr int kCancelGraceMs = 1000;

std::string TrimEnd(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

class PostgresConnection final : public Connection {
 public:
  explicit PostgresConnection(const Params& p) : Connection(p.Get("Password")), params_(p) {
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~PostgresConnection() override {
    Close();
    if (wakeFd_ >= 0) close(wakeFd_);
  }

  void Open(int timeoutMs) override {
    Close();
    if (Cancelled()) throw CancelledError();
    const int loginS = params_.GetInt("LoginTimeout", 0);
    if (loginS > 0) timeoutMs = loginS * 1000;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    if (!codec_) codec_ = std::make_unique<TextCodec>(params_.Get("CharacterSet", "UTF8"), false);

    std::vector<std::pair<const char*, std::string>> kv;
    auto add = [&](const char* key, const char* name) {
      if (params_.Has(name)) kv.emplace_back(key, params_.Get(name));
    };
    add("host", "Server");
    add("port", "Port");
    add("dbname", "Database");
    add("user", "User_Name");
    add("password", "Password");
    add("sslmode", "SSLMode");
    kv.emplace_back("client_encoding", params_.Get("CharacterSet", "UTF8"));
    kv.emplace_back("application_name", params_.Get("ApplicationName", "dedirar"));
    kv.emplace_back("options", "-c DateStyle=ISO,YMD");
    std::vector<const char*> keys, values;
    for (const auto& [k, v] : kv) {
      keys.push_back(k);
      values.push_back(v.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);

    PGconn* c = PQconnectStartParams(keys.data(), values.data(), 0);
    if (!c) throw Error("PG: нет памяти для соединения");
    conn_ = c;
    if (PQstatus(c) == CONNECTION_BAD) FailOpen();
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    while (st != PGRES_POLLING_OK) {
      if (st == PGRES_POLLING_FAILED) FailOpen();
      const short events = st == PGRES_POLLING_READING ? POLLIN : POLLOUT;
      const int w = Wait(events, deadline, true);
      if (w == kWoken) {
        Close();
        throw CancelledError();
      }
      if (w == kTimeout) {
        Close();
        throw Error("PG: время ожидания соединения истекло (" + std::to_string(timeoutMs / 1000) + " с)");
      }
      st = PQconnectPoll(c);
    }
    PQsetnonblocking(c, 1);
  }

  bool Connected() override { return conn_ && PQstatus(conn_) == CONNECTION_OK && !Cancelled(); }

  void Close() override {
    if (conn_) PQfinish(conn_);
    conn_ = nullptr;
  }

  // Bounds every wait of this connection (the helper connection of a cancel).
  void SetDeadline(Clock::time_point d) { callDeadline_ = d; }

 protected:
  void Interrupt() override {
    const uint64_t one = 1;
    if (wakeFd_ >= 0) (void)!write(wakeFd_, &one, sizeof one);
  }

 private:
  enum { kReady, kWoken, kTimeout };

  // Waits for the socket (or the wake-up of Cancel when `wakeable`).
  int Wait(short events, Clock::time_point deadline, bool wakeable) {
    if (callDeadline_ < deadline) deadline = callDeadline_;
    for (;;) {
      pollfd fds[2] = {{PQsocket(conn_), events, 0}, {wakeFd_, POLLIN, 0}};
      const int n = wakeable && wakeFd_ >= 0 ? 2 : 1;
      int ms = -1;
      if (deadline != Clock::time_point::max()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return kTimeout;
        ms = static_cast<int>(std::min<int64_t>(left, 60000));
      }
      const int r = poll(fds, static_cast<nfds_t>(n), ms);
      if (r < 0 && errno == EINTR) continue;
      if (n == 2 && (fds[1].revents & POLLIN)) return kWoken;
      if (r > 0) return kReady;
      if (r < 0) return kReady;  // let libpq find and report the fault
    }
  }

  [[noreturn]] void FailOpen() {
    std::string msg = conn_ ? codec_->ToUtf8(TrimEnd(PQerrorMessage(conn_))) : std::string();
    Close();
    throw Error("PG: " + msg);
  }

  [[noreturn]] void TimedOut() {
    Close();
    throw Error("PG: время ожидания ответа истекло");
  }

  [[noreturn]] void FailCall() {
    if (Cancelled()) throw CancelledError();
    throw Error("PG: " + codec_->ToUtf8(TrimEnd(PQerrorMessage(conn_))));
  }

  // Waits for input of the statement under way; a cancel asks the server to give it up and,
  // when it does not within the grace time, drops the connection.
  void WaitInput() {
    if (!cancelling_) {
      const int w = Wait(POLLIN, Clock::time_point::max(), true);
      if (w == kTimeout) TimedOut();
      if (w != kWoken) return;
      cancelling_ = true;
      RequestCancel();
      cancelDeadline_ = Clock::now() + std::chrono::milliseconds(kCancelGraceMs);
    }
    if (Wait(POLLIN, cancelDeadline_, false) == kTimeout) {
      Close();
      throw CancelledError();
    }
  }

  // Asks the server to cancel this connection's statement, over a second connection that
  // gives up after a second.
  void RequestCancel() {
    try {
      PostgresConnection side(params_);
      side.SetDeadline(Clock::now() + std::chrono::milliseconds(kCancelRequestMs));
      side.Open(kCancelRequestMs);
      side.Execute("SELECT pg_cancel_backend(" + std::to_string(PQbackendPID(conn_)) + ")");
    } catch (const DbError&) {
      // The server does not answer: the grace time ends the wait.
    }
  }

  void Run(const std::string& sql, ResultSet* out) override {
    if (Cancelled()) throw CancelledError();
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK) throw Error("PG: нет соединения");
    cancelling_ = false;
    const std::string text = codec_->FromUtf8(sql);
    if (!PQsendQuery(conn_, text.c_str())) FailCall();
    int f;
    while ((f = PQflush(conn_)) == 1) {
      const int w = Wait(POLLIN | POLLOUT, Clock::time_point::max(), true);
      if (w == kTimeout) TimedOut();
      if (w == kWoken) {
        Close();
        throw CancelledError();
      }
      if (!PQconsumeInput(conn_)) FailCall();
    }
    if (f < 0) FailCall();
    std::string error;
    for (;;) {
      while (PQisBusy(conn_)) {
        WaitInput();
        if (!PQconsumeInput(conn_)) FailCall();
      }
      PGresult* r = PQgetResult(conn_);
      if (!r) break;
      switch (PQresultStatus(r)) {
        case PGRES_TUPLES_OK:
        case PGRES_SINGLE_TUPLE:
          if (out) Take(r, *out);
          break;
        case PGRES_COPY_IN: PQputCopyEnd(conn_, "COPY FROM STDIN не поддерживается"); break;
        case PGRES_COPY_OUT: DrainCopy(); break;
        case PGRES_BAD_RESPONSE:
        case PGRES_NONFATAL_ERROR:
        case PGRES_FATAL_ERROR:
          if (error.empty()) error = TrimEnd(PQresultErrorMessage(r));
          break;
        default: break;
      }
      PQclear(r);
    }
    if (Cancelled()) throw CancelledError();
    if (!error.empty()) throw Error("PG: " + codec_->ToUtf8(error));
  }

  void DrainCopy() {
    for (;;) {
      char* buf = nullptr;
      const int n = PQgetCopyData(conn_, &buf, 1);
      if (buf) PQfreemem(buf);
      if (n > 0) continue;
      if (n < 0) return;
      WaitInput();
      if (!PQconsumeInput(conn_)) FailCall();
    }
  }

  void Take(PGresult* r, ResultSet& out) {
    out = ResultSet();
    const int cols = PQnfields(r), rows = PQntuples(r);
    std::vector<Oid> types(static_cast<size_t>(cols));
    for (int c = 0; c < cols; ++c) {
      out.columns.push_back(codec_->ToUtf8(PQfname(r, c)));
      types[c] = PQftype(r, c);
    }
    out.rows.reserve(static_cast<size_t>(rows));
    for (int i = 0; i < rows; ++i) {
      std::vector<Cell> row(static_cast<size_t>(cols));
      for (int c = 0; c < cols; ++c) {
        if (PQgetisnull(r, i, c)) continue;
        const std::string_view v(PQgetvalue(r, i, c), static_cast<size_t>(PQgetlength(r, i, c)));
        switch (types[c]) {
          case kBool: row[c] = v == "t" ? "1" : "0"; break;
          case kFloat4:
          case kFloat8: row[c] = FloatTextFromServer(v); break;
          case kNumeric: row[c] = ExactNumericText(v); break;
          case kBytea: row[c] = v.rfind("\\x", 0) == 0 ? std::string(v.substr(2)) : std::string(v); break;
          case kBpchar: row[c] = codec_->ToUtf8(TrimRightBlanks(v)); break;
          default: row[c] = codec_->ToUtf8(v); break;
        }
      }
      out.rows.push_back(std::move(row));
    }
  }

  Params params_;
  std::unique_ptr<TextCodec> codec_;
  PGconn* conn_ = nullptr;  // used by the thread that holds the connection lock
  int wakeFd_ = -1;         // readable once Cancel has been called
  bool cancelling_ = false;
  Clock::time_point cancelDeadline_;
  Clock::time_point callDeadline_ = Clock::time_point::max();
};

}  // namespace

std::unique_ptr<Connection> MakePostgresConnection(const Params& p) {
  return std::make_unique<PostgresConnection>(p);
}

}  // namespace db
