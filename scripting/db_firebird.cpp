// Firebird back-end (libfbclient, the ISC interface). Parameters: "Server" and "Port" (a server
// reached over TCP; without "Server" the database is opened as the client library's own
// configuration says, embedded or on the local server), "Database" (path or alias),
// "User_Name", "Password", "CharacterSet" (the connection's character set, UTF8 by default),
// "RoleName", "SQLDialect" (3), "LoginTimeout" (seconds, overrides the open time-out). Every
// statement runs in a transaction of its own (read committed), committed when it succeeds.
#include <ibase.h>
#include <iberror.h>

#include <cstring>
#include <ctime>
#include <mutex>

#include "scripting/db_backends.h"
#include "scripting/db_text_forms.h"

namespace db {

namespace {

constexpr short kCharsetOctets = 1;

// These codes mean that the attachment is gone, not just that one statement failed. When Fail
// meets one it clears alive_, after which Run refuses until Open succeeds again.
bool IsLossCode(ISC_STATUS code) {
  switch (code) {
    case isc_network_error:
    case isc_net_read_err:
    case isc_net_write_err:
    case isc_lost_db_connection:
    case isc_conn_lost:
    case isc_shutdown:
    case isc_att_shutdown:
      return true;
    default: return false;
  }
}

// The codes of a status vector, in order.
template <class F>
void ForEachCode(const ISC_STATUS* s, F&& fn) {
  for (size_t i = 0; i < ISC_STATUS_LENGTH && s[i] != isc_arg_end;) {
    const ISC_STATUS arg = s[i];
    if (arg == isc_arg_gds) fn(s[i + 1]);
    // An isc_arg_cstring entry takes three slots (tag, length, pointer), other entries two. A step
    // of the wrong size would take a value for a tag.
    i += arg == isc_arg_cstring ? 3 : 2;
  }
}

void PutByte(std::string& dpb, char tag, char v) {
  dpb += tag;
  dpb += v;
}

void PutText(std::string& dpb, char tag, const std::string& v) {
  dpb += tag;
  // The length has a single byte, so a value is cut at 255 bytes; a larger count would wrap and
  // the library would misread the entries that follow.
  dpb += static_cast<char>(std::min<size_t>(v.size(), 255));
  dpb.append(v, 0, std::min<size_t>(v.size(), 255));
}

void PutInt(std::string& dpb, char tag, int32_t v) {
  dpb += tag;
  dpb += static_cast<char>(4);
  // Lowest byte first, whatever the machine's own order: 300 (0x12C) is written as 2C 01 00 00.
  for (int i = 0; i < 4; ++i) dpb += static_cast<char>((v >> (8 * i)) & 0xff);
}

// The output descriptor of a statement with a buffer for each column.
struct Columns {
  std::unique_ptr<char[]> area;
  XSQLDA* da = nullptr;
  std::vector<std::unique_ptr<uint64_t[]>> data;  // 8-byte aligned
  std::vector<ISC_SHORT> nulls;

  // Allocates a zeroed descriptor with room for n columns, at least one. da points into area, so
  // calling it again invalidates earlier pointers to the descriptor, and Bind must run after the
  // library has filled in the column types.
  void Size(int n) {
    area = std::make_unique<char[]>(XSQLDA_LENGTH(n < 1 ? 1 : n));
    std::memset(area.get(), 0, XSQLDA_LENGTH(n < 1 ? 1 : n));
    da = reinterpret_cast<XSQLDA*>(area.get());
    da->version = SQLDA_VERSION1;
    da->sqln = static_cast<ISC_SHORT>(n < 1 ? 1 : n);
  }
  void Bind() {
    data.clear();
    // Sized in full before the loop takes addresses of its elements; growing it later would leave
    // the sqlind pointers dangling.
    nulls.assign(static_cast<size_t>(da->sqld), 0);
    for (int i = 0; i < da->sqld; ++i) {
      XSQLVAR& v = da->sqlvar[i];
      // A VARYING value is a two-byte length followed by its characters, and sqllen counts only
      // the characters. With sqllen 40 that is 42 bytes, so 42 / 8 + 1 = 6 words are allocated.
      size_t bytes = static_cast<size_t>(v.sqllen) + ((v.sqltype & ~1) == SQL_VARYING ? 2 : 0);
      data.push_back(std::make_unique<uint64_t[]>(bytes / 8 + 1));
      v.sqldata = reinterpret_cast<ISC_SCHAR*>(data.back().get());
      // The low bit of sqltype says that a column may be NULL. It is set for each column so that
      // NULL is reported through sqlind, and masked off again wherever the type is compared.
      v.sqltype = static_cast<ISC_SHORT>(v.sqltype | 1);
      v.sqlind = &nulls[i];
    }
  }
};

class FirebirdConnection final : public Connection {
 public:
  explicit FirebirdConnection(const Params& p)
      : Connection(p.Get("Password")), params_(p), dialect_(static_cast<unsigned short>(p.GetInt("SQLDialect", 3))) {}
  // By the time the base destructor runs this class's Close can no longer be reached, so the
  // handle has to be released here.
  ~FirebirdConnection() override { Close(); }

  void Open(int timeoutMs) override {
    Close();
    if (Cancelled()) throw CancelledError();
    const std::string charset = params_.Get("CharacterSet", "UTF8");
    // Made before the attach because Message needs it to convert the error text of a failed one.
    // It is kept across reopenings, as params_ does not change.
    if (!codec_) codec_ = std::make_unique<TextCodec>(charset, false);
    std::string path = params_.Get("Database");
    if (params_.Has("Server") && !params_.Get("Server").empty()) {
      std::string server = params_.Get("Server");
      if (params_.Has("Port")) server += "/" + params_.Get("Port");
      // Server "db1", Port "3051" and Database "/data/a.fdb" give "db1/3051:/data/a.fdb".
      path = server + ":" + path;
    }
    // Rounds up to whole seconds: 1500 ms becomes 2, and 1 ms becomes 1 rather than 0.
    int timeoutS = (timeoutMs + 999) / 1000;
    if (params_.GetInt("LoginTimeout", 0) > 0) timeoutS = params_.GetInt("LoginTimeout", 0);
    std::string dpb(1, static_cast<char>(isc_dpb_version1));
    PutText(dpb, isc_dpb_user_name, params_.Get("User_Name"));
    PutText(dpb, isc_dpb_password, params_.Get("Password"));
    PutText(dpb, isc_dpb_lc_ctype, charset);
    PutInt(dpb, isc_dpb_connect_timeout, timeoutS);
    PutByte(dpb, isc_dpb_utf8_filename, 0);  // the tag and an empty value: the path is UTF-8
    if (params_.Has("RoleName")) PutText(dpb, isc_dpb_sql_role_name, params_.Get("RoleName"));
    ISC_STATUS_ARRAY st;
    isc_db_handle db = 0;
    if (isc_attach_database(st, 0, path.c_str(), &db, static_cast<short>(dpb.size()), dpb.data())) {
      throw Error("FB: " + Message(st));
    }
    // The handle is stored only after a successful attach and under the lock, so Interrupt sees
    // either zero or a usable handle.
    std::lock_guard<std::mutex> g(handleLock_);
    db_ = db;
    alive_ = true;
  }

  // The handle alone does not tell: after a loss db_ stays set until Close, and alive_ is what
  // changes.
  bool Connected() override { return db_ && alive_ && !Cancelled(); }

  void Close() override {
    // Held during the detach so that a Cancel from another thread cannot use the handle while it
    // is being released.
    std::lock_guard<std::mutex> g(handleLock_);
    if (db_) {
      ISC_STATUS_ARRAY st;
      isc_detach_database(st, &db_);
    }
    db_ = 0;
    alive_ = false;
  }

 protected:
  void Interrupt() override {
    std::lock_guard<std::mutex> g(handleLock_);
    if (db_) {
      ISC_STATUS_ARRAY st;
      // Makes the call in progress return an error. Cancel sets its flag before calling this, so
      // Fail finds the flag and reports a cancelled call instead of the server's message.
      fb_cancel_operation(st, &db_, fb_cancel_raise);
    }
  }

 private:
  std::string Message(const ISC_STATUS* st) {
    std::string msg;
    char buf[1024];
    const ISC_STATUS* p = st;
    // Each call converts one message and moves p past it, returning zero at the end of the vector;
    // the parts are joined with "; ".
    while (fb_interpret(buf, sizeof buf, &p)) {
      if (!msg.empty()) msg += "; ";
      msg += buf;
    }
    return codec_->ToUtf8(msg);
  }

  [[noreturn]] void Fail(const ISC_STATUS* st) {
    // The whole vector is searched, as a loss code may stand behind a more general one. alive_ is
    // updated before either throw, so it is right for both kinds of error.
    ForEachCode(st, [&](ISC_STATUS c) {
      if (IsLossCode(c)) alive_ = false;
    });
    if (Cancelled()) throw CancelledError();
    throw Error("FB: " + Message(st));
  }

  void Run(const std::string& sql, ResultSet* out) override {
    if (Cancelled()) throw CancelledError();
    if (!db_ || !alive_) throw Error("FB: нет соединения");
    ISC_STATUS_ARRAY st;
    isc_tr_handle tr = 0;
    // With rec_version a read takes the latest committed version of a row even while another
    // transaction is changing it; with wait a conflicting write waits for the other transaction
    // instead of failing at once.
    static const char kTpb[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_read_committed, isc_tpb_rec_version,
                                isc_tpb_wait};
    if (isc_start_transaction(st, &tr, 1, &db_, static_cast<unsigned short>(sizeof kTpb), kTpb)) Fail(st);
    isc_stmt_handle stmt = 0;
    try {
      // RunIn takes both handles by reference, so the handler below sees how far it came and
      // releases just what is still open.
      RunIn(tr, stmt, codec_->FromUtf8(sql), out);
      if (isc_commit_transaction(st, &tr)) Fail(st);
    } catch (...) {
      // Cleanup writes to its own status vector, and its failures are dropped so that the first
      // error is the one that reaches the caller. The statement goes before the transaction it ran
      // in.
      ISC_STATUS_ARRAY ignored;
      if (stmt) isc_dsql_free_statement(ignored, &stmt, DSQL_drop);
      if (tr) isc_rollback_transaction(ignored, &tr);
      throw;
    }
  }

  void RunIn(isc_tr_handle& tr, isc_stmt_handle& stmt, const std::string& text, ResultSet* out) {
    ISC_STATUS_ARRAY st;
    if (isc_dsql_allocate_statement(st, &db_, &stmt)) Fail(st);
    Columns cols;
    // Sixteen columns is a first guess. The prepare reports the real count in sqld: a query of 20
    // columns leaves sqld at 20 and sqln at 16, and is described again into a larger descriptor.
    cols.Size(16);
    // The length parameter has 16 bits. For a longer text 0 is passed, which tells the library to
    // read up to the terminating zero of c_str().
    if (isc_dsql_prepare(st, &tr, &stmt, static_cast<unsigned short>(text.size() > 65535 ? 0 : text.size()),
                         text.c_str(), dialect_, cols.da))
      Fail(st);
    if (cols.da->sqld > cols.da->sqln) {
      const int n = cols.da->sqld;
      cols.Size(n);
      if (isc_dsql_describe(st, &stmt, SQLDA_VERSION1, cols.da)) Fail(st);
    }
    cols.Bind();
    const int type = StatementType(stmt);
    // Only a select opens a cursor to fetch from. The other statements with output columns return
    // them straight from the execute call, so they need the branch below.
    if (type == isc_info_sql_stmt_select || type == isc_info_sql_stmt_select_for_upd) {
      if (isc_dsql_execute(st, &tr, &stmt, SQLDA_VERSION1, nullptr)) Fail(st);
      if (out) Names(cols.da, *out);
      ISC_STATUS r;
      while ((r = isc_dsql_fetch(st, &stmt, SQLDA_VERSION1, cols.da)) == 0) {
        // Checked per row, so a long result also stops between fetches; the exception makes Run
        // roll back.
        if (Cancelled()) throw CancelledError();
        if (out) out->rows.push_back(Row(tr, cols.da));
      }
      // 100 is the fetch result for the end of the cursor; other non-zero results are errors.
      if (r != 100) Fail(st);
    } else if (cols.da->sqld > 0) {
      // EXECUTE PROCEDURE and RETURNING give one row of outputs.
      if (isc_dsql_execute2(st, &tr, &stmt, SQLDA_VERSION1, nullptr, cols.da)) Fail(st);
      if (out) {
        Names(cols.da, *out);
        out->rows.push_back(Row(tr, cols.da));
      }
    } else {
      if (isc_dsql_execute(st, &tr, &stmt, SQLDA_VERSION1, nullptr)) Fail(st);
    }
    if (isc_dsql_free_statement(st, &stmt, DSQL_drop)) Fail(st);
    // Run's handler drops a non-zero statement handle, so it must find zero here if the commit
    // then fails.
    stmt = 0;
  }

  int StatementType(isc_stmt_handle& stmt) {
    ISC_STATUS_ARRAY st;
    const char item = isc_info_sql_stmt_type;
    char buf[16] = {};
    if (isc_dsql_sql_info(st, &stmt, 1, &item, sizeof buf, buf)) Fail(st);
    if (buf[0] != isc_info_sql_stmt_type) return 0;
    const short len = static_cast<short>(isc_vax_integer(buf + 1, 2));
    // The reply is the item's tag, a two-byte length and the value, hence the offsets 1 and 3. A
    // reply with another tag gives 0 above, which matches no select type.
    return static_cast<int>(isc_vax_integer(buf + 3, len));
  }

  void Names(const XSQLDA* da, ResultSet& out) {
    out = ResultSet();
    for (int i = 0; i < da->sqld; ++i) {
      const XSQLVAR& v = da->sqlvar[i];
      out.columns.push_back(codec_->ToUtf8(std::string_view(v.aliasname, static_cast<size_t>(v.aliasname_length))));
    }
  }

  std::vector<Cell> Row(isc_tr_handle& tr, const XSQLDA* da) {
    std::vector<Cell> row(static_cast<size_t>(da->sqld));
    for (int i = 0; i < da->sqld; ++i) {
      const XSQLVAR& v = da->sqlvar[i];
      // A negative indicator means NULL; the cell keeps its initial nullopt and the buffer is not
      // read.
      if (*v.sqlind < 0) continue;
      row[i] = CellText(tr, v);
    }
    return row;
  }

  std::string CellText(isc_tr_handle& tr, const XSQLVAR& v) {
    const char* d = v.sqldata;
    struct tm t {};
    switch (v.sqltype & ~1) {
      case SQL_TEXT: {
        const std::string_view s(d, static_cast<size_t>(v.sqllen));
        // The low byte of sqlsubtype is the character set. OCTETS columns hold raw bytes, so they
        // are written as hex and keep their trailing blanks.
        if ((v.sqlsubtype & 0xff) == kCharsetOctets) return HexText(s.data(), s.size());
        return codec_->ToUtf8(TrimRightBlanks(s));
      }
      case SQL_VARYING: {
        ISC_USHORT len;
        std::memcpy(&len, d, 2);
        if ((v.sqlsubtype & 0xff) == kCharsetOctets) return HexText(d + 2, len);
        return codec_->ToUtf8(std::string_view(d + 2, len));
      }
      // NUMERIC and DECIMAL columns arrive as integers with a scale of zero or less: 1250 with
      // scale -2 stands for 12.50.
      case SQL_SHORT: return ScaledIntegerText(*reinterpret_cast<const ISC_SHORT*>(d), v.sqlscale);
      case SQL_LONG: return ScaledIntegerText(*reinterpret_cast<const ISC_LONG*>(d), v.sqlscale);
      case SQL_INT64: return ScaledIntegerText(*reinterpret_cast<const ISC_INT64*>(d), v.sqlscale);
      case SQL_FLOAT: return SingleText(*reinterpret_cast<const float*>(d));
      case SQL_DOUBLE:
      case SQL_D_FLOAT: return FloatText(*reinterpret_cast<const double*>(d));
      case SQL_BOOLEAN: return *reinterpret_cast<const FB_BOOLEAN*>(d) ? "1" : "0";
      case SQL_TYPE_DATE:
        isc_decode_sql_date(reinterpret_cast<const ISC_DATE*>(d), &t);
        return DateText(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
      case SQL_TYPE_TIME: {
        const ISC_TIME tv = *reinterpret_cast<const ISC_TIME*>(d);
        isc_decode_sql_time(&tv, &t);
        // ISC_TIME counts ten-thousandths of a second, so the remainder is a four-digit fraction:
        // 10:00:00.5 is 360005000, which leaves 5000.
        return TimeText(t.tm_hour, t.tm_min, t.tm_sec, tv % 10000, 4);
      }
      case SQL_TIMESTAMP: {
        const ISC_TIMESTAMP* ts = reinterpret_cast<const ISC_TIMESTAMP*>(d);
        isc_decode_timestamp(ts, &t);
        return DateText(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday) + " " +
               TimeText(t.tm_hour, t.tm_min, t.tm_sec, ts->timestamp_time % 10000, 4);
      }
      case SQL_BLOB: return BlobText(tr, *reinterpret_cast<const ISC_QUAD*>(d), v.sqlsubtype == 1);
      default: return std::string();
    }
  }

  std::string BlobText(isc_tr_handle& tr, ISC_QUAD id, bool text) {
    ISC_STATUS_ARRAY st;
    isc_blob_handle blob = 0;
    if (isc_open_blob2(st, &db_, &tr, &blob, &id, 0, nullptr)) Fail(st);
    std::string bytes;
    char buf[32768];
    for (;;) {
      unsigned short got = 0;
      const ISC_STATUS r = isc_get_segment(st, &blob, &got, sizeof buf, buf);
      // isc_segment is no failure: the segment was larger than the buffer, the bytes in it are
      // valid and the next call brings the rest.
      if (r != 0 && r != isc_segment) {
        if (r == isc_segstr_eof) break;
        ISC_STATUS_ARRAY ignored;
        isc_close_blob(ignored, &blob);
        Fail(st);
      }
      bytes.append(buf, got);
    }
    isc_close_blob(st, &blob);
    return text ? codec_->ToUtf8(bytes) : HexText(bytes.data(), bytes.size());
  }

  Params params_;
  unsigned short dialect_;
  std::unique_ptr<TextCodec> codec_;
  std::mutex handleLock_;  // the handle against Interrupt from another thread
  isc_db_handle db_ = 0;
  bool alive_ = false;
};

}  // namespace

std::unique_ptr<Connection> MakeFirebirdConnection(const Params& p) {
  return std::make_unique<FirebirdConnection>(p);
}

}  // namespace db
