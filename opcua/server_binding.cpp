// The OPC UA server library binding: load, address space, server thread, write callback.
#include "opcua/server_binding.h"

#include <chrono>
#include <cstring>

#include "core/arrays_vars.h"
#include "core/engine.h"
#include "core/login_guard.h"
#include "core/project_records.h"
#include "core/service_log.h"
#include "opcua/ua_text.h"
#include "platform/dynamic_library.h"
#include "platform/log_text.h"
#include "platform/number_text.h"
#include "platform/text_encoding.h"

uint64_t DLL_UAServ_H = 0;
#define DEDIRAR_UA_ENTRY_POINT_DEFINE(name, ret, params) name##_fn name = nullptr;
UA_SERVER_ENTRY_POINTS(DEDIRAR_UA_ENTRY_POINT_DEFINE)
#undef DEDIRAR_UA_ENTRY_POINT_DEFINE

std::vector<TAll_groups_OPC_UA> All_groups_OPC_UA;
int32_t Kol_groups = 0;
std::unique_ptr<TOPCUAThread> OPCUAThread;

namespace {
// Written by the server thread before it ends, read by the main thread after (the thread's
// end is published by its running flag).
TUaServerFailure g_failure;
}  // namespace

namespace {

constexpr int kBufferHigh = 100;  // buffers of 101 bytes
constexpr size_t kMaxTextBytes = 99;
constexpr int32_t kGroupId = 80000;

// The loaded server library. Each load makes a new one; one replaced without an unload stays
// mapped, as a library object does not unload on its own.
std::unique_ptr<platform::DynamicLibrary> g_library;

void ResolveEntryPoints(const platform::DynamicLibrary& lib) {
#define DEDIRAR_UA_ENTRY_POINT_RESOLVE(name, ret, params) lib.Resolve(#name, name);
  UA_SERVER_ENTRY_POINTS(DEDIRAR_UA_ENTRY_POINT_RESOLVE)
#undef DEDIRAR_UA_ENTRY_POINT_RESOLVE
}

void ClearEntryPoints() {
#define DEDIRAR_UA_ENTRY_POINT_CLEAR(name, ret, params) name = nullptr;
  UA_SERVER_ENTRY_POINTS(DEDIRAR_UA_ENTRY_POINT_CLEAR)
#undef DEDIRAR_UA_ENTRY_POINT_CLEAR
}

// Puts a text's bytes at the start of a buffer; gives its length.
int32_t FillBuffer(const std::string& text, uint8_t (&buf)[kBufferHigh + 1]) {
  std::memset(buf, 0, sizeof buf);
  std::string bytes = UaTextBytes(text);
  std::memcpy(buf, bytes.data(), bytes.size());
  return static_cast<int32_t>(bytes.size());
}

}  // namespace

std::string UaTextBytes(const std::string& s) { return UaUnitBytes(s, kMaxTextBytes); }

bool UaLoginTextBytes(const std::string& s, std::string& out, std::string& why) {
  out.clear();
  for (size_t i = 0; i < s.size();) {
    const char32_t cp = platform::NextUtf8(s, i);
    if (cp > 0xFF) {
      why = "содержит знак вне Latin-1";
      out.clear();
      return false;
    }
    out.push_back(static_cast<char>(cp));
  }
  if (out.size() > kMaxTextBytes) {
    why = "длиннее " + std::to_string(kMaxTextBytes) + " байт";
    std::fill(out.begin(), out.end(), '\0');
    out.clear();
    return false;
  }
  return true;
}

int64_t DateTimeToTimeStamp_OPC_UA(platform::TDateTime) { return 0; }

bool Load_UA_serv_Lib(const std::string& App_path) {
  const std::string path = App_path + "/" + (OPC_UA_by_pwd ? "libopcua.so" : "libopcua3.so");
  auto lib = std::make_unique<platform::DynamicLibrary>();
  if (!lib->Load(path)) {
    OPC_UA_use = false;
    return false;
  }
  g_library = std::move(lib);
  DLL_UAServ_H = reinterpret_cast<uint64_t>(g_library.get());
  ResolveEntryPoints(*g_library);
  if (set_login_audit_callback) set_login_audit_callback(&Proc_login_audit);
  if (set_login_pace_callback) set_login_pace_callback(&Proc_login_pace);
  if (set_shed_report_callback) set_shed_report_callback(&Proc_shed_report);
  return true;
}

void create_groups_vars(int32_t) {
  if (!OPC_UA_use) return;
  if (!Load_UA_serv_Lib(Library_so_path)) return;
  if (create_din_arrays) create_din_arrays(kolTXT + 3, 3);
  Kol_groups = 1;
  All_groups_OPC_UA.assign(static_cast<size_t>(Kol_groups) + 3, TAll_groups_OPC_UA{});
  All_groups_OPC_UA[1].Name = "varevazad";
  All_groups_OPC_UA[1].index1 = kGroupId;
  uint8_t buf[kBufferHigh + 1];
  for (int32_t g = 1; g <= Kol_groups; ++g) {
    const auto& group = All_groups_OPC_UA[static_cast<size_t>(g)];
    int32_t len = FillBuffer(group.Name, buf);
    if (add_new_group) add_new_group(len, group.index1, buf, kBufferHigh);
  }
  const int32_t writable = OPC_UA_writable ? 1 : 0;
  for (int32_t i = 1; i <= kolTXT; ++i) {
    const Tx2& t = Tx[static_cast<size_t>(i)];
    int32_t len = FillBuffer(t.perem, buf);
    if (Add_new_perem) Add_new_perem(len, i, t.diskr_perem ? 0 : 10, kGroupId, 1, writable, buf, kBufferHigh);
    // The variable starts with the tag's present text (by the change pipeline's rule), so
    // clients see a tag that has not changed since the start instead of no value at all.
    Push_text_to_ua_server(i, t.diskr_perem, t.Text.get(), {Set_new_val_to_perem, Set_new_quality_to_perem});
  }
  OPCUAThread = std::make_unique<TOPCUAThread>();
  OPCUAThread->Start();
}

void TOPCUAThread::Execute() {
  std::string user, password;
  if (OPC_UA_by_pwd) {
    // The log-in server starts only with the credentials exactly as configured.
    std::string why;
    const char* bad = !UaLoginTextBytes(OPC_UA_username, user, why)       ? "OPC_UA_username"
                      : !UaLoginTextBytes(OPC_UA_password, password, why) ? "OPC_UA_password"
                                                                           : nullptr;
    if (bad) {
      g_failure = {std::string(bad) + " cannot be used for log-in", std::string(bad) + " не годится для входа"};
      LogService(std::string("OPC UA: ") + bad + " " + why + ", сервер с входом по паролю не запущен");
      std::fill(password.begin(), password.end(), '\0');
      return;
    }
  }
  // Both texts share one buffer; anonymous access needs neither.
  uint8_t buf[kBufferHigh + 1] = {};
  if (user.size() + password.size() > sizeof buf) {
    g_failure = {"OPC_UA_username and OPC_UA_password together are longer than 101 bytes",
                 "OPC_UA_username и OPC_UA_password вместе длиннее 101 байта"};
    LogService("OPC UA: OPC_UA_username и OPC_UA_password вместе длиннее 101 байта, сервер с входом по паролю не запущен");
    std::memset(password.data(), 0, password.size());
    return;
  }
  std::memcpy(buf, user.data(), user.size());
  std::memcpy(buf + user.size(), password.data(), password.size());
  const auto lenUser = static_cast<int32_t>(user.size()), lenPassword = static_cast<int32_t>(password.size());
  std::memset(password.data(), 0, password.size());
  if (!UA_ServerNetworkLayerTCP_dll) {
    g_failure = {"the server library has no run call", "в библиотеке сервера нет вызова запуска"};
    LogService("Ошибка OPC UA сервера: в библиотеке нет вызова запуска, сервер не работает");
  }
  // The run call returns null at once when the server cannot listen on its port.
  if (UA_ServerNetworkLayerTCP_dll &&
      !UA_ServerNetworkLayerTCP_dll(OPC_UA_Port, OPC_UA_by_pwd ? 1 : 0, lenUser, lenPassword, &Proc_write_callb, buf,
                                    kBufferHigh)) {
    const std::string port = std::to_string(OPC_UA_Port);
    g_failure = {"port " + port + " not opened (in use by another process or not permitted)",
                 "порт " + port + " не открыт (занят другим процессом или недоступен)"};
    LogService("Ошибка OPC UA сервера: порт " + std::to_string(OPC_UA_Port) +
               " не открыт (занят другим процессом или недоступен), сервер не работает");
  }
  volatile uint8_t* v = buf;
  for (size_t k = 0; k < sizeof buf; ++k) v[k] = 0;
}

TUaServerStart OPC_UA_server_start() {
  if (!OPCUAThread) return TUaServerStart::kNotStarted;
  if (!OPCUAThread->Running()) return TUaServerStart::kEnded;
  // A library without the query is taken at its word once its run call is under way.
  return !getrunning_bool || getrunning_bool(true) ? TUaServerStart::kListening : TUaServerStart::kStarting;
}

TUaServerFailure OPC_UA_server_failure() { return g_failure; }

bool Stop_OPC_UA_server() {
  if (!OPCUAThread) return false;
  if (!setrunning_bool) {
    // Nothing can end the run call: the thread and the library are left as they are.
    (void)OPCUAThread.release();
    return false;
  }
  // Asked even when the run call reports itself not running: a call that has not begun yet
  // then returns at once, so the thread can always be joined.
  if (getrunning_bool) getrunning_bool(true);
  setrunning_bool(false);
  OPCUAThread->WaitFor();
  OPCUAThread.reset();
  return true;
}

void Unload_OPC_UA_server_library() {
  if (OPCUAThread) return;  // never while its thread may be inside the library
  ClearEntryPoints();
  DLL_UAServ_H = 0;
  if (g_library) g_library->Unload();
  g_library.reset();
}

void Write_to_OPC_UA_VAR(int32_t nom_t, int32_t, double val_d, bool val_b) {
  if (nom_t < 1 || nom_t > kolTXT) return;
  const Tx2& t = Tx[static_cast<size_t>(nom_t)];
  const std::string text = t.diskr_perem ? (val_b ? "1" : "0") : platform::FloatToText(val_d);
  SetNewValueToPerem(t.perem, text);
}

void Proc_login_audit(const char* peer, const char* user, int32_t user_len, int32_t failures,
                      int32_t refused_seconds) {
  // One line a minute per address for its failed log-ins, and one when it is refused; the
  // peer's texts escaped and cut, never a password (the library never hands one over).
  static TKeyedLogLimiter failedLines, refusedLines;
  try {
    const std::string address = platform::ForLog(peer ? peer : "");
    if (refused_seconds > 0) {
      refusedLines.Log(address, "OPC UA: адрес " + address + " отклоняется " + std::to_string(refused_seconds) +
                                    " с после " + std::to_string(failures) + " неудачных входов за минуту");
      return;
    }
    const std::string name =
        platform::ForLog(user && user_len > 0 ? std::string_view(user, static_cast<size_t>(user_len)) : "");
    failedLines.Log(address, "OPC UA: неудачный вход с адреса " + address + ", пользователь \"" + name +
                                 "\" (за минуту: " + std::to_string(failures) + ")");
  } catch (...) {
    // Nothing may unwind into the library.
  }
}

int32_t Proc_login_pace(const char*) {
  try {
    const TLoginPacer::TTurn turn = Login_pacer().Failure("OPC UA");
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(turn.at - std::chrono::steady_clock::now()).count();
    const int32_t wait = ms <= 0 ? 0 : ms > 3600000 ? 3600000 : static_cast<int32_t>(ms);
    // A refusal that is due already still closes the channel.
    return turn.refused ? -(wait > 0 ? wait : 1) : wait;
  } catch (...) {
    return 0;  // nothing may unwind into the library
  }
}

void Proc_shed_report(int32_t shed, int32_t addresses) {
  try {
    LogShedConnections("OPC UA", shed, addresses);
  } catch (...) {
  }
}

void Proc_write_callb(int32_t nom_t) {
  // A write whose value cannot be read is dropped.
  if (!get_int32_valwrite_by_index || !get_double_valwrite_by_index || !get_bool_valwrite_by_index) return;
  try {
    const int32_t val_i = get_int32_valwrite_by_index(nom_t);
    const double val_d = get_double_valwrite_by_index(nom_t);
    const bool val_b = get_bool_valwrite_by_index(nom_t);
    Write_to_OPC_UA_VAR(nom_t, val_i, val_d, val_b);
  } catch (...) {
    // Nothing may unwind into the library; the write request logs its own errors.
  }
}
