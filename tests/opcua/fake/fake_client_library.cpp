// A recording stand-in of the client library: the binding's exact arguments (buffer layout,
// numbering, the order of calls) can only be seen from inside the library, and a real server
// cannot be told to report a given type, status or client state on cue. Exports the 26 entry
// points (without the publish call when built with FAKE_NO_PUBLISH) plus fake_* controls.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "opcua/stack/common/client_entry_points.h"
#include "tests/opcua/fake/call_log.h"

// C linkage keeps the names unmangled for lookup by name, and default visibility exports them even
// when the build hides symbols.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// A tag no test has set reads as unchanged with status 0, so polling it reports nothing.
struct FakeTag {
  bool changed = false;
  int32_t type = 10, status = 0, i = 0;
  bool b = false;
  double d = 0;
};

std::mutex m;  // the controls below
// Has a lock of its own. The functions below log before they take `m` or after releasing it, so
// the two locks are never held together.
fake::CallLog calls;
int32_t connectResult = 0;
int32_t state = 0;
int connectDelayMs = 0;
// Keyed by client number, then tag number.
std::map<std::pair<int32_t, int32_t>, FakeTag> tags;

void Add(const std::string& line) { calls.Add(line); }
using fake::Hex;

std::string N(int64_t v) { return std::to_string(v); }

// Creates the default entry on first use, so even a plain read may change the map; call it with
// `m` held.
FakeTag& Tag(int32_t c, int32_t k) { return tags[{c, k}]; }

}  // namespace

// Controls of the stand-in.
FAKE_EXPORT const char* fake_cli_log() { return calls.Text(); }
// Empties the log only; tags and the connect settings stay as they were.
FAKE_EXPORT void fake_cli_clear() { calls.Clear(); }
// Sets the three values under one lock. A connect that is already sleeping keeps its old delay but
// returns the new result.
FAKE_EXPORT void fake_cli_set(int32_t connect, int32_t publishState, int32_t delayMs) {
  std::lock_guard lk(m);
  connectResult = connect;
  state = publishState;
  connectDelayMs = delayMs;
}
FAKE_EXPORT void fake_cli_tag(int32_t c, int32_t k, int32_t type, int32_t status, bool b, int32_t i, double d) {
  std::lock_guard lk(m);
  FakeTag& t = Tag(c, k);
  // Positional, so the order is that of the struct's fields, not of the parameters. The leading
  // true arms the changed flag again, even when the value is the same as before.
  t = FakeTag{true, type, status, i, b, d};
}

extern "C" {

FAKE_EXPORT int32_t UA_getEndpoints_dll(int32_t, const uint8_t*, int32_t) { return 0; }
FAKE_EXPORT int32_t UA_connect_and_browse_dll(int32_t, uint16_t, int32_t, const uint8_t*, int32_t) { return 0; }
FAKE_EXPORT int32_t UA_get_bresp_resultssize_dll() { return 0; }
FAKE_EXPORT int32_t UA_get_bresp_results_referencessize_dll(int32_t) { return 0; }
// The sizes above are zero, so there is no reference to describe and this one answers -1.
FAKE_EXPORT int32_t UA_get_info_ref_dll(int32_t, int32_t, uint8_t*, int32_t) { return -1; }
FAKE_EXPORT int32_t UA_free_breq_dll() { return 0; }
FAKE_EXPORT int32_t UA_free_client_dll() { return 0; }
FAKE_EXPORT int32_t add_tag_to_cli_dll(int32_t, int32_t, uint16_t, int32_t, const uint8_t*, int32_t) { return 0; }
FAKE_EXPORT int32_t Get_monitor_id_tag_dll(int32_t, int32_t) { return 0; }
FAKE_EXPORT int32_t write_tag_highlevel_dll(int32_t, int32_t, int32_t, double, int32_t, bool) { return 0; }

FAKE_EXPORT int32_t create_din_arrays_cli(int32_t razmer_cli) {
  Add("create_din_arrays_cli " + N(razmer_cli));
  return 0;
}

FAKE_EXPORT int32_t create_din_array_tag(int32_t nomer_cli, int32_t razmer1) {
  Add("create_din_array_tag " + N(nomer_cli) + " " + N(razmer1));
  return 0;
}

// Logs the numbers first and the tag name last as hex, so `high` appears before the bytes although
// it is the last parameter. The length alone decides how much is read: with 0 the pointer is not
// touched.
FAKE_EXPORT int32_t add_tag_to_cli_with_numeric_dll(int32_t nomer_cli, int32_t nomer_tag, uint16_t ns,
                                                    int32_t numeric_or_string, int32_t numeric_index,
                                                    int32_t len_str_tag, const uint8_t* p, int32_t high) {
  Add("add_tag " + N(nomer_cli) + " " + N(nomer_tag) + " " + N(ns) + " " + N(numeric_or_string) + " " +
      N(numeric_index) + " " + N(len_str_tag) + " " + N(high) + " " + Hex(p, 0, len_str_tag));
  return 0;
}

// User, password and URL lie back to back in one buffer without separators, and only the three
// lengths tell them apart. With lengths 4, 2 and 10 the log shows 16 bytes.
FAKE_EXPORT int32_t create_new_client_dll(int32_t enableAnonymousLogin1, int32_t nom_cli, int32_t interval_t,
                                          int32_t len_str_user, int32_t len_str_pwd, int32_t len_str_server_url,
                                          int32_t namespace1, int32_t nodeid1, const uint8_t* userpwd, int32_t high) {
  int delay;
  {
    std::lock_guard lk(m);
    // Copied out so that the sleep below runs without the lock; otherwise calls for other clients
    // would stall behind a slow connect.
    delay = connectDelayMs;
  }
  Add("create_new_client " + N(enableAnonymousLogin1) + " " + N(nom_cli) + " " + N(interval_t) + " " +
      N(len_str_user) + " " + N(len_str_pwd) + " " + N(len_str_server_url) + " " + N(namespace1) + " " + N(nodeid1) +
      " " + N(high) + " " + Hex(userpwd, 0, len_str_user + len_str_pwd + len_str_server_url));
  if (delay) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    // Written only for a delayed connect. Lines between the two entries are calls that came in
    // while it was still running.
    Add("create_new_client done");
  }
  std::lock_guard lk(m);
  return connectResult;
}

#ifndef FAKE_NO_PUBLISH
// With FAKE_NO_PUBLISH the symbol does not exist at all, so a lookup by name fails instead of
// finding a stub.
FAKE_EXPORT int32_t Subscriptions_manuallySendPublishRequest_dll(int32_t c) {
  Add("publish " + N(c));
  std::lock_guard lk(m);
  return state;
}
#endif

FAKE_EXPORT bool Get_is_changed_tag_dll(int32_t c, int32_t k) {
  std::lock_guard lk(m);
  // Reads and clears in one step under the lock: one fake_cli_tag gives one true, then false until
  // the tag is set again.
  return std::exchange(Tag(c, k).changed, false);
}

// The only tag getter that logs. A `type` line thus marks a tag being read, while polls of the
// changed flag leave no trace.
FAKE_EXPORT int32_t Get_type_tag_dll(int32_t c, int32_t k) {
  Add("type " + N(c) + " " + N(k));
  std::lock_guard lk(m);
  return Tag(c, k).type;
}

// Answers whatever the tag's type is. The bool, int and double are stored separately, so a binding
// that asks the wrong getter gets a different value.
FAKE_EXPORT bool Get_bool_val_tag_dll(int32_t c, int32_t k) {
  std::lock_guard lk(m);
  return Tag(c, k).b;
}

FAKE_EXPORT int32_t Get_int32_val_tag_dll(int32_t c, int32_t k) {
  std::lock_guard lk(m);
  return Tag(c, k).i;
}

FAKE_EXPORT double Get_double_val_tag_dll(int32_t c, int32_t k) {
  std::lock_guard lk(m);
  return Tag(c, k).d;
}

FAKE_EXPORT int64_t Get_source_timesamp_tag_dll(int32_t, int32_t) { return 0; }
FAKE_EXPORT int64_t Get_server_timesamp_tag_dll(int32_t, int32_t) { return 0; }

FAKE_EXPORT int32_t Get_status_tag_dll(int32_t c, int32_t k) {
  std::lock_guard lk(m);
  return Tag(c, k).status;
}

FAKE_EXPORT int64_t Delete_server_dll(int32_t nom_cli) {
  Add("delete_server " + N(nom_cli));
  return 0;
}

FAKE_EXPORT int32_t write_tag_dll(int32_t c, int32_t k, int32_t type, double d, int32_t n, bool b) {
  char v[64];
  // 17 significant digits identify a double uniquely; 0.1 is logged as 0.10000000000000001.
  std::snprintf(v, sizeof v, "%.17g", d);
  Add("write " + N(c) + " " + N(k) + " " + N(type) + " " + v + " " + N(n) + " " + (b ? "true" : "false"));
  return 0;
}

FAKE_EXPORT int32_t Delete_UA_subscription_dll(int32_t nom_cli) {
  Add("delete_subscription " + N(nom_cli));
  return 0;
}

}  // extern "C"

// Declared from the library's list after the definitions: a stand-in that differs from the
// list does not compile.
#define FAKE_DECLARE(name, ret, params) extern "C" ret name params;
// A C function can't be overloaded, so a second declaration with other parameters or another
// return type is an error. A name that is declared but not defined still compiles, which the build
// without publish relies on.
UA_CLIENT_ENTRY_POINTS(FAKE_DECLARE)
#undef FAKE_DECLARE
