// OPC UA client connections: tag binding, client threads, stop.
#include "opcua/client_threads.h"

#include <chrono>
#include <thread>
#include <vector>

#include "core/arrays_vars.h"
#include "core/engine.h"
#include "core/service_log.h"
#include "opcua/opcua_service.h"
#include "platform/file_io.h"
#include "platform/number_text.h"

// Binds tags to their OPC UA connections, runs a thread per connection up to kMaxUaClientThreads,
// and carries changed values from the client library into the tags. Prepare_OPC_UA_Tags builds the
// locks and tag lists before starting the threads; each thread then repeats Turn, which connects
// or runs a publish turn and reads what changed. Connections and tags count from 1 here but from 0
// in library calls. OPCUA_cli_is_start gates connecting and reading, and each connection's lock
// keeps its thread and the writers apart. Stop_UA_clients clears that flag, joins the threads and
// only then unloads the library.
TUaClientTimings Ua_client_timings;
std::atomic<bool> OPCUA_cli_is_start{false};
std::array<std::unique_ptr<Topc_ua_cli_th>, kMaxUaClientThreads + 1> opc_ua_cli_th;

namespace {

// The service-log lines of one connection's link, written by its thread alone: a "lost" line
// at most once a minute (one held back is written once the minute has passed and the link is
// still down), a "back" line after each "lost" line that was written.
class TUaCliLinkLog {
 public:
  void Down(const std::string& who, const std::string& why) {
    const auto now = std::chrono::steady_clock::now();
    // With the default 60000 ms: a loss written at 0 s and a return at 10 s leave reported_ false,
    // so a loss at 20 s is held back. Each failed reconnect calls Down again, and the first call
    // from 60 s on writes the line. If the link returns earlier, Up stays silent too.
    if (reported_ || (any_ && now - last_ < std::chrono::milliseconds(Ua_client_timings.lostLineEvery))) return;
    LogService(who + ": нет связи (" + why + ")");
    reported_ = any_ = true;
    last_ = now;
  }
  void Up(const std::string& who) {
    if (!reported_) return;
    LogService(who + ": связь восстановлена");
    reported_ = false;
  }

 private:
  bool reported_ = false;  // the last line written says lost
  // Set by the first lost line; until then last_ holds no real time and must not be compared.
  bool any_ = false;
  std::chrono::steady_clock::time_point last_;
};

// What a connection's thread shares with writers and with the stop. textsFit is set before the
// threads start, so it is read without the lock.
struct TUaCliRuntime {
  std::mutex lock;
  bool textsFit = true;
  std::atomic<bool> connected{false};  // the thread's Is_connecting_cli, for writers
  TUaCliLinkLog link;
};

// Entries 0..Kol_UA_Clients; made before any thread starts, kept until the process ends
// (writers may still ask for a lock after the stop).
std::vector<std::unique_ptr<TUaCliRuntime>> g_runtime;
// Stands in for a connection without a runtime entry, so that Ua_cli_lock can always return a
// reference.
std::mutex g_noLock;
TServiceLogLimiter g_threadErrors;

TUaCliRuntime* Runtime(int32_t c) {
  return c >= 1 && static_cast<size_t>(c) < g_runtime.size() ? g_runtime[static_cast<size_t>(c)].get() : nullptr;
}

// The address as the log shows it: a login written into it is left out, and it is kept short.
std::string AddressForLog(const std::string& url) {
  std::string a = url;
  const size_t scheme = a.find("://");
  const size_t from = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t end = a.find('/', from);
  const size_t at = a.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at != std::string::npos && at >= from) a.erase(from, at + 1 - from);
  if (a.size() > 200) a = a.substr(0, 200) + "...";
  return a;
}

std::string Who(int32_t c) {
  const TOPCUA_clienst_drivers& d = OPCUA_clienst_drivers[static_cast<size_t>(c)];
  return "OPC UA клиент " + d.Name + " (" + AddressForLog(d.ConnectionString1) + ")";
}

std::string ConnectFailure(int32_t r) {
  switch (r) {
    case 1: return "сервер недоступен";
    case 2: return "сеанс не создан";
    case 3: return "вход отклонён";
    case 5: return "подписка не создана";
    default: return "код " + std::to_string(r);
  }
}

// Turn calls this only for states from 2 up; its preset 8, kept when no publish call could be
// made, comes out through the default branch.
std::string LossReason(int32_t state) {
  switch (state) {
    case 2: return "соединение разорвано";
    case 3: return "сервер не отвечает";
    default: return "состояние " + std::to_string(state);
  }
}

// A decimal integer (optional sign, digits only); `def` when the text is not one.
int32_t DecimalOr(const std::string& s, int32_t def) {
  size_t i = !s.empty() && (s[0] == '-' || s[0] == '+') ? 1 : 0;
  // Covers both an empty text and a lone sign.
  if (i == s.size()) return def;
  for (size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return def;
  int32_t v;
  return platform::TryTextToInt(s, v) ? v : def;
}

// Appends tag i to connection c and writes both numbers into its Tx entry, where
// Write_To_OPC_UA_cli looks them up.
void Bind_tag(int32_t i, int32_t c) {
  Tx2& t = Tx[static_cast<size_t>(i)];
  TOPCUA_clienst_drivers& d = OPCUA_clienst_drivers[static_cast<size_t>(c)];
  // Numbers start at 1 and entry 0 stays null, so loops over a connection's tags run from 1 to
  // Kol_tags.
  const int32_t k = ++d.Kol_tags;
  if (d.UA_tags_th.size() < static_cast<size_t>(k) + 4) d.UA_tags_th.resize(static_cast<size_t>(k) + 4);
  auto tag = std::make_shared<TUA_tag_th>();
  tag->namespaceIndex = DecimalOr(t.Path, 1);
  // "n=2045" gives the numeric identifier 2045, and "n=" followed by anything but an integer gives
  // 0. A text without the prefix is used whole as a string identifier.
  if (t.TopicName.rfind("n=", 0) == 0) {
    tag->UA_NODEIDTYPE = 1;
    tag->nodeId_numeric = DecimalOr(t.TopicName.substr(2), 0);
  } else {
    tag->UA_NODEIDTYPE = 0;
    tag->nodeId_identifier_string = t.TopicName;
    if (!UaCliNodeIdFits(t.TopicName)) {
      // A refused tag keeps its number, so the library indexes of the tags after it do not shift;
      // Connect_to_cli just does not register it.
      tag->refused = true;
      LogService("OPC UA клиент " + d.Name + ": идентификатор узла тэга " + t.perem + " длиннее " +
                 std::to_string(kUaCliMaxText) + " байт, тэг не подключается");
    }
  }
  tag->nom_tx_t = i;
  tag->nameperem_tx_t = t.perem;
  d.UA_tags_th[static_cast<size_t>(k)] = std::move(tag);
  t.Text = "??";
  t.Nomer_cli_OPC_UA = c;
  t.Nomer_tag_OPC_UA = k;
}

}  // namespace

std::mutex& Ua_cli_lock(int32_t c) {
  TUaCliRuntime* r = Runtime(c);
  return r ? r->lock : g_noLock;
}

bool Ua_cli_connected(int32_t c) {
  TUaCliRuntime* r = Runtime(c);
  return r && r->connected;
}

int32_t bool_to_int_cli(bool n) { return n ? 1 : 0; }

void Set_new_val_ua_cli(int32_t nom_tx, int32_t, bool, double, const std::string& val_str,
                        const std::string& nameperem, int64_t, int64_t, uint32_t quality, int32_t) {
  Set_New_Value_to_perem(nameperem, nom_tx, quality != 0 ? std::string("??") : val_str);
}

void Prepare_OPC_UA_Tags() {
  const int32_t n = Kol_UA_Clients;
  // Destroys the previous locks, so no client thread may be running and no writer may hold one of
  // them here.
  g_runtime.clear();
  for (int32_t c = 0; c <= n; ++c) g_runtime.push_back(std::make_unique<TUaCliRuntime>());
  for (int32_t c = 1; c <= n; ++c) {
    OPCUA_clienst_drivers[static_cast<size_t>(c)].Kol_tags = 0;
    OPCUA_clienst_drivers[static_cast<size_t>(c)].UA_tags_th.assign(3, nullptr);
  }
  for (int32_t i = 1; i <= kolTXT; ++i) {
    if (Tx[static_cast<size_t>(i)].slot != 124) continue;
    // The search does not stop at the first match: with two connections of the same name the tag
    // joins both lists, and its Tx entry keeps the later one.
    for (int32_t c = 1; c <= n; ++c)
      if (OPCUA_clienst_drivers[static_cast<size_t>(c)].Name == Tx[static_cast<size_t>(i)].AppName) Bind_tag(i, c);
  }
  for (int32_t c = 1; c <= n; ++c) {
    TUaCliRuntime& r = *g_runtime[static_cast<size_t>(c)];
    r.textsFit = UaCliConnectionTextsFit(OPCUA_clienst_drivers[static_cast<size_t>(c)]);
    if (!r.textsFit)
      LogService(Who(c) + ": имя пользователя, пароль и адрес вместе длиннее " + std::to_string(kUaCliBufferSize) +
                 " байт, подключение не выполняется");
  }
  Start_opc_ua_cli();
}

int32_t Start_opc_ua_cli() {
  if (!Load_UA_client_Lib(platform::ExtractFilePath(Application_exename))) return 1;
  const int32_t n = Kol_UA_Clients;
  if (create_din_arrays_cli) create_din_arrays_cli(n);
  if (n > kMaxUaClientThreads)
    LogService("OPC UA клиенты: подключений " + std::to_string(n) + ", запущены первые " +
               std::to_string(kMaxUaClientThreads));
  for (int32_t c = 1; c <= n && c <= kMaxUaClientThreads; ++c) {
    auto th = std::make_unique<Topc_ua_cli_th>();
    // Must be set before Start, because Execute reads it to learn which connection it serves.
    th->nom_cli = c;
    opc_ua_cli_th[static_cast<size_t>(c)] = std::move(th);
    opc_ua_cli_th[static_cast<size_t>(c)]->Start();
  }
  // Threads already started idle in Turn until this is set.
  OPCUA_cli_is_start = true;
  return 0;
}

void Stop_UA_clients(const std::string&) {
  // Cleared first, so that writers and threads, which check it again under the lock, begin no new
  // connect, read or write while the stop goes on.
  OPCUA_cli_is_start = false;
  if (Is_load_OPCUA_cli) {
    const TUaClientTimings& tm = Ua_client_timings;
    std::this_thread::sleep_for(std::chrono::milliseconds(tm.stopPause));
    for (auto& th : opc_ua_cli_th)
      if (th) th->Terminate();
    // The loop below ends only when no thread is running and this time has passed, so the stop
    // takes at least stopWait even if the threads end at once.
    const auto least = std::chrono::steady_clock::now() + std::chrono::milliseconds(tm.stopWait);
    for (;;) {
      bool running = false;
      for (size_t c = 1; c < opc_ua_cli_th.size(); ++c) {
        if (!opc_ua_cli_th[c] || !opc_ua_cli_th[c]->Running()) continue;
        running = true;
        // A library call in progress (a connect can take seconds) is cut short.
        std::unique_lock<std::mutex> probe(Ua_cli_lock(static_cast<int32_t>(c)), std::try_to_lock);
        if (!probe.owns_lock() && Delete_server_dll) Delete_server_dll(static_cast<int32_t>(c) - 1);
      }
      if (!running && std::chrono::steady_clock::now() >= least) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Every thread must be gone before the sessions are deleted and the library is unloaded, since
    // a thread calls through the library's pointers.
    for (auto& th : opc_ua_cli_th) th.reset();  // joins
    const int32_t n = Kol_UA_Clients;
    for (int32_t c = 1; c <= n; ++c) {
      std::lock_guard<std::mutex> lk(Ua_cli_lock(c));
      if (Delete_UA_subscription_dll) Delete_UA_subscription_dll(c - 1);
      // The session and the socket go too, so no server is left holding a dead session.
      if (Delete_server_dll) Delete_server_dll(c - 1);
    }
    Subscriptions_manuallySendPublishRequest_dll = nullptr;
    Unload_UA_client_Lib();
  }
  Kol_UA_Clients = 0;
}

// ---- the client thread -------------------------------------------------------------------------

void Topc_ua_cli_th::Execute() {
  const int32_t c = nom_cli;
  if (SleepMs(Ua_client_timings.startPause)) return;
  // With 5000 tags and the default times this adds 700 + 50 = 750 ms to startPause. A true result
  // from SleepMs ends the thread before it has touched the library.
  if (SleepMs(Ua_client_timings.startBase + kolTXT / 100)) return;
  {
    std::lock_guard<std::mutex> lk(Ua_cli_lock(c));
    // Sizes the library's tag table for this connection; it has to come before Connect_to_cli
    // registers tags in it.
    if (create_din_array_tag) create_din_array_tag(c - 1, OPCUA_clienst_drivers[static_cast<size_t>(c)].Kol_tags);
  }
  Is_connecting_cli = false;
  Set_bad_status_all_val_ua_cli();
  while (!Terminated()) {
    try {
      Turn();
    } catch (const std::exception& e) {
      g_threadErrors.Log(Who(c) + ": ошибка потока: " + e.what());
      // Keeps a failure that repeats on every turn from spinning the loop.
      SleepMs(Ua_client_timings.turn);
    } catch (...) {
      g_threadErrors.Log(Who(c) + ": ошибка потока");
      SleepMs(Ua_client_timings.turn);
    }
  }
}

// One step of the thread: connect if there is no link, then, if there is one, publish and read. A
// failed connect needs no sleep here because Connect_to_cli has already paused.
void Topc_ua_cli_th::Turn() {
  const int32_t c = nom_cli;
  TUaCliRuntime* r = Runtime(c);
  if (!Is_connecting_cli && OPCUA_cli_is_start) {
    Is_connecting_cli = Connect_to_cli(c - 1);
    // Copy of the thread's own flag that writers can read through Ua_cli_connected without
    // reaching the thread object.
    if (r) r->connected = Is_connecting_cli.load();
  }
  if (Is_connecting_cli) {
    // Counts as a loss if the publish call is not made; states 0 and 1 mean the link is up.
    int32_t state = 8;
    {
      std::lock_guard<std::mutex> lk(Ua_cli_lock(c));
      if (OPCUA_cli_is_start && Subscriptions_manuallySendPublishRequest_dll)
        state = Subscriptions_manuallySendPublishRequest_dll(c - 1);
    }
    if (OPCUA_cli_is_start && state < 2) Read_changed_tags();
    // The flag is tested again so that a stop during the publish call is not logged as a lost
    // link.
    if (OPCUA_cli_is_start && state >= 2) {
      Is_connecting_cli = false;
      if (r) {
        r->connected = false;
        r->link.Down(Who(c), LossReason(state));
      }
      // Done before the lock is taken, because a source update must not run under it.
      Set_bad_status_all_val_ua_cli();
      std::lock_guard<std::mutex> lk(Ua_cli_lock(c));
      // Drops the dead client; the next Turn finds Is_connecting_cli false and connects anew.
      if (Delete_server_dll) Delete_server_dll(c - 1);
    }
    SleepMs(Ua_client_timings.turn);
  } else if (!OPCUA_cli_is_start) {
    SleepMs(Ua_client_timings.turn);
  }
}

bool Topc_ua_cli_th::Connect_to_cli(int32_t) {
  const int32_t c = nom_cli;
  TOPCUA_clienst_drivers& d = OPCUA_clienst_drivers[static_cast<size_t>(c)];
  // Tags are registered again before each attempt. The lock is taken per tag, not around the loop,
  // so a writer can get in between.
  for (int32_t k = 1; k <= d.Kol_tags; ++k) {
    TUA_tag_th& t = *d.UA_tags_th[static_cast<size_t>(k)];
    std::lock_guard<std::mutex> lk(Ua_cli_lock(c));
    if (!t.refused)
      add_tag_to_cli_my(c - 1, k - 1, static_cast<uint16_t>(t.namespaceIndex), t.UA_NODEIDTYPE, t.nodeId_numeric,
                        t.nodeId_identifier_string);
    t.is_known_type = false;
  }
  bool connected = false;
  TUaCliRuntime* r = Runtime(c);
  if (OPCUA_cli_is_start && r && r->textsFit) {
    // Stays 4 if the stop begins before the connect call; the flag test below then keeps it out of
    // the log.
    int32_t result = 4;
    {
      std::lock_guard<std::mutex> lk(Ua_cli_lock(c));
      if (OPCUA_cli_is_start)
        result = connect_and_create_new_client(c - 1, 250, d.user1, d.pwd1, d.ConnectionString1, d.IS_PWD, 1, 0);
    }
    connected = result == 0;
    if (connected)
      r->link.Up(Who(c));
    else if (OPCUA_cli_is_start)
      r->link.Down(Who(c), ConnectFailure(result));
  }
  // Runs after failures and skipped attempts as well, which sets the pace of the retries.
  SleepMs(Ua_client_timings.afterConnect);
  if (connected) {
    std::lock_guard<std::mutex> lk(Ua_cli_lock(c));
    // The type is asked for again at each tag's first change on the new connection; until then
    // writers still see the previous UA_TYPE_t.
    for (int32_t k = 1; k <= d.Kol_tags; ++k) d.UA_tags_th[static_cast<size_t>(k)]->is_known_type = false;
  }
  return connected;
}

// Copies each changed tag's value, status and times out under the lock, then passes them on after
// releasing it.
void Topc_ua_cli_th::Read_changed_tags() {
  const int32_t c = nom_cli;
  TOPCUA_clienst_drivers& d = OPCUA_clienst_drivers[static_cast<size_t>(c)];
  for (int32_t k = 1; k <= d.Kol_tags; ++k) {
    TUA_tag_th& t = *d.UA_tags_th[static_cast<size_t>(k)];
    std::string text;
    int32_t type = 0, status = 0, ival = 0;
    bool bval = false;
    double dval = 0;
    int64_t sourceTs = 0, serverTs = 0;
    {
      std::lock_guard<std::mutex> lk(Ua_cli_lock(c));
      // The start flag is checked under the lock for every tag, so a stop takes effect in the
      // middle of the pass.
      if (!OPCUA_cli_is_start || !Get_is_changed_tag_dll || !Get_is_changed_tag_dll(c - 1, k - 1)) continue;
      if (!t.is_known_type) {
        if (Get_type_tag_dll) t.UA_TYPE_t = Get_type_tag_dll(c - 1, k - 1);
        t.is_known_type = true;
      }
      type = t.UA_TYPE_t;
      if (Get_status_tag_dll) status = Get_status_tag_dll(c - 1, k - 1);
      // The type picks the one getter that is called, and the other values stay zero. A type whose
      // getter is not loaded falls through to the last branch and is skipped.
      if (type == 0 && Get_bool_val_tag_dll) {
        bval = Get_bool_val_tag_dll(c - 1, k - 1);
        text = bval ? "1" : "0";
      } else if (type == 5 && Get_int32_val_tag_dll) {
        ival = Get_int32_val_tag_dll(c - 1, k - 1);
        text = std::to_string(ival);
      } else if (type == 10 && Get_double_val_tag_dll) {
        dval = Get_double_val_tag_dll(c - 1, k - 1);
        text = platform::FloatToText(dval);
      } else {
        continue;  // a type the system does not read
      }
      if (Get_source_timesamp_tag_dll) sourceTs = Get_source_timesamp_tag_dll(c - 1, k - 1);
      if (Get_server_timesamp_tag_dll) serverTs = Get_server_timesamp_tag_dll(c - 1, k - 1);
    }
    // Caught per tag, so one failing update does not keep the remaining tags from being read.
    try {
      Set_new_val_ua_cli(t.nom_tx_t, ival, bval, dval, text, t.nameperem_tx_t, sourceTs, serverTs,
                         static_cast<uint32_t>(status), type);
    } catch (const std::exception& e) {
      g_threadErrors.Log(Who(c) + ": тэг " + t.nameperem_tx_t + ": " + e.what());
    }
  }
}

// Needs no library call and so takes no lock; an update that throws is logged and the remaining
// tags are still marked.
void Topc_ua_cli_th::Set_bad_status_all_val_ua_cli() {
  const TOPCUA_clienst_drivers& d = OPCUA_clienst_drivers[static_cast<size_t>(nom_cli)];
  for (int32_t k = 1; k <= d.Kol_tags; ++k) {
    const TUA_tag_th& t = *d.UA_tags_th[static_cast<size_t>(k)];
    try {
      Set_New_Value_to_perem(t.nameperem_tx_t, t.nom_tx_t, "??");
    } catch (const std::exception& e) {
      g_threadErrors.Log(Who(nom_cli) + ": тэг " + t.nameperem_tx_t + ": " + e.what());
    }
  }
}
