// The C entry points of the server library. They are declared from the list, which makes
// them the library's only exported symbols; a definition that differs from its list entry
// does not compile.
#include <dlfcn.h>
#include <openssl/crypto.h>

#include <cstdint>
#include <string>

#include "opcua/stack/common/library_text.h"
#include "opcua/stack/common/server_entry_points.h"
#include "opcua/stack/server/server.h"

// C linkage keeps each name unmangled, so a host can look it up as written. It also rules out
// overloads, which is why a definition with other parameters clashes with its declaration.
#define UA_DECLARE_ENTRY_POINT(name, ret, params) extern "C" __attribute__((visibility("default"))) ret name params;
UA_SERVER_ENTRY_POINTS(UA_DECLARE_ENTRY_POINT)
#undef UA_DECLARE_ENTRY_POINT

namespace {

// Kept beside the static in TheServer so that FreeServer can tell whether a server was made,
// without making one.
ua::Server* g_server = nullptr;

ua::Server& TheServer() {
  // The language runs this initializer once, even when several threads make the first call
  // together. The object is on the heap, so no static destructor deletes it at exit and FreeServer
  // can decide.
  static ua::Server* s = (g_server = new ua::Server());
  return *s;
}

// Freed when the library is unloaded, unless a run call is still in progress (then the
// process is ending and the memory goes with it).
__attribute__((destructor)) void FreeServer() {
  if (g_server && !g_server->Running()) {
    delete g_server;
    g_server = nullptr;
  }
}

// The folder the library was loaded from: the server's key pair lives there.
std::string LibraryDirectory() {
  Dl_info info{};
  // Looking up this function's own address finds the library that contains it, not the host
  // program.
  if (dladdr(reinterpret_cast<void*>(&LibraryDirectory), &info) == 0 || !info.dli_fname) return ".";
  std::string path = info.dli_fname;
  size_t slash = path.rfind('/');
  // "/opt/x/lib.so" gives "/opt/x", "/lib.so" gives "/", and a name without a slash gives the
  // current folder.
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

}  // namespace

extern "C" {

int32_t DLL_add(int32_t a, int32_t b) {
  // Signed overflow is undefined, so the sum is taken unsigned and wraps: 2147483647 + 1 gives
  // -2147483648.
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

void* UA_ServerNetworkLayerTCP_dll(int32_t port1, int32_t disbleAnonymousLogin1, int32_t len_str_user,
                                   int32_t len_str_pwd, void (*point_callback_func_write)(int32_t), const uint8_t* p,
                                   int32_t high) {
  // Checked before the port is narrowed to 16 bits, where 65536 would turn into 0.
  if (port1 < 0 || port1 > 65535) return nullptr;
  ua::AuthConfig auth;
  auth.anonymous = disbleAnonymousLogin1 == 0;
  // The buffer holds the user name with the password directly behind it: for lengths 5 and 8 they
  // start at offsets 0 and 5.
  if (!ua::BufferText(p, high, 0, len_str_user, auth.userName) ||
      !ua::BufferText(p, high, len_str_user, len_str_pwd, auth.password))
    return nullptr;
  ua::Server& s = TheServer();
  // Blocks the calling thread for the whole run, so another thread has to call
  // setrunning_bool(false) to end it.
  bool ok = s.Run(static_cast<uint16_t>(port1), auth, point_callback_func_write, LibraryDirectory());
  // Wipes this function's copy of the password; Run wipes the server's copy when its loop has
  // ended.
  if (!auth.password.empty()) OPENSSL_cleanse(auth.password.data(), auth.password.size());
  return ok ? static_cast<void*>(&s) : nullptr;
}

bool setrunning_bool(bool p) {
  ua::Server& s = TheServer();
  // A stop is just requested here. The run ends later on its own thread, so the result can still
  // be true; passing true changes nothing and starts nothing.
  if (!p) s.Stop();
  return s.Running();
}

bool getrunning_bool(bool) { return TheServer().Running(); }

int32_t add_new_group(int32_t len, int32_t index_g, const uint8_t* p, int32_t high) {
  std::string name;
  if (!ua::BufferText(p, high, 0, len, name)) return -1;
  return TheServer().AddGroup(index_g, std::move(name)) ? 0 : -1;
}

int32_t Add_new_perem(int32_t len_str_perem, int32_t index_perem, int32_t UA_TYPE_OF_Perem, int32_t GROUPID,
                      int32_t readaccess, int32_t writeaccess, const uint8_t* p, int32_t high) {
  std::string name;
  if (!ua::BufferText(p, high, 0, len_str_perem, name)) return -1;
  return TheServer().AddVariable(index_perem, std::move(name), UA_TYPE_OF_Perem, GROUPID, readaccess != 0,
                                 writeaccess != 0)
             ? 0
             : -1;
}

// Add_new_perem enters each variable into the address space at once, so there is nothing left to
// do here.
int32_t Add_All_perem_to_serv() { return 0; }

int32_t Set_new_val_to_perem(int32_t type_val_0_10, int32_t index_of_perem, int32_t bool_val, double d,
                             uint32_t quality, int64_t sourceTimestamp, int64_t serverTimestamp) {
  return TheServer().SetValue(type_val_0_10, index_of_perem, bool_val, d, quality, sourceTimestamp, serverTimestamp)
             ? 0
             : -1;
}

// The server stores a client's value before it calls the write callback with the index, so the
// callback can fetch the value through these three getters.
int32_t get_int32_valwrite_by_index(int32_t p) { return TheServer().Written(p).i; }

double get_double_valwrite_by_index(int32_t p) { return TheServer().Written(p).d; }

bool get_bool_valwrite_by_index(int32_t p) { return TheServer().Written(p).b; }

int32_t Set_new_quality_to_perem(int32_t index_of_perem, uint32_t quality, int64_t sourceTimestamp,
                                 int64_t serverTimestamp) {
  return TheServer().SetQuality(index_of_perem, quality, sourceTimestamp, serverTimestamp) ? 0 : -1;
}

int32_t create_din_arrays(int32_t razmer_All_vars, int32_t razmer_All_groups) {
  // Has to come before groups and variables are added. A later call empties the tables, and it
  // fails while the server runs.
  return TheServer().CreateTables(razmer_All_vars, razmer_All_groups) ? 0 : -1;
}

void set_login_audit_callback(void (*callback)(const char* peer, const char* user, int32_t user_len,
                                               int32_t failures, int32_t refused_seconds)) {
  TheServer().SetLoginAudit(callback);
}

void set_login_pace_callback(int32_t (*callback)(const char* peer)) { TheServer().SetLoginPace(callback); }

void set_shed_report_callback(void (*callback)(int32_t shed, int32_t addresses)) {
  TheServer().SetShedReport(callback);
}

}  // extern "C"
