// A recording stand-in of the server library: the binding's exact arguments (text bytes,
// buffer layout, order of calls) can only be seen from inside the library, which a real
// server does not show. Exports the entry points plus `fake_log`, `fake_clear`,
// `fake_set_written` and `fake_audit`.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "opcua/stack/common/server_entry_points.h"
#include "tests/opcua/fake/call_log.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

// Declared from the server library's list: a stand-in that differs from it does not compile.
#define FAKE_DECLARE(name, ret, params) FAKE_EXPORT ret name params;
// Comes before the definitions and carries the visibility, so a definition below with a different
// signature conflicts with its declaration.
UA_SERVER_ENTRY_POINTS(FAKE_DECLARE)
#undef FAKE_DECLARE

namespace {
// Guards `stop`, together with the condition variable.
std::mutex m;
std::condition_variable cv;
fake::CallLog calls;
// Atomic because getrunning_bool reads it without the lock while the run call changes it on
// another thread.
std::atomic<bool> running{false};
// Stays set until a run consumes it, so a stop that arrives before the wait is not lost.
bool stop = false;
int32_t writtenI = 0;
double writtenD = 0;
bool writtenB = false;

void Add(const std::string& line) { calls.Add(line); }
using fake::Hex;

}  // namespace

FAKE_EXPORT const char* fake_log() { return calls.Text(); }

FAKE_EXPORT void fake_clear() { calls.Clear(); }

// The same three values are returned for whatever index is asked; the index shows up only in the
// log.
FAKE_EXPORT void fake_set_written(int32_t i, double d, bool b) {
  writtenI = i;
  writtenD = d;
  writtenB = b;
}

FAKE_EXPORT int32_t DLL_add(int32_t a, int32_t b) { return a + b; }

// Blocks its caller until setrunning_bool(false), so it needs a thread of its own. Login and
// password are lu + lp bytes in one buffer, and the callback is recorded only as present or not,
// never called.
FAKE_EXPORT void* UA_ServerNetworkLayerTCP_dll(int32_t port, int32_t disable, int32_t lu, int32_t lp,
                                               void (*cb)(int32_t), const uint8_t* p, int32_t high) {
  Add("run port=" + std::to_string(port) + " pwd=" + std::to_string(disable) + " lu=" + std::to_string(lu) +
      " lp=" + std::to_string(lp) + " cb=" + std::to_string(cb != nullptr) + " high=" + std::to_string(high) +
      " bytes=" + Hex(p, 0, lu + lp));
  // Set after logging: once getrunning_bool answers true, the run line is already in the log.
  running = true;
  std::unique_lock lk(m);
  // The predicate covers spurious wake-ups and a stop that was requested earlier.
  cv.wait(lk, [] { return stop; });
  // Reset under the lock so that the next run waits again.
  stop = false;
  running = false;
  return nullptr;
}

// Only false has an effect beyond the log line. Without a run in progress the request stays
// pending, and the next run returns at once; a later true does not withdraw it.
FAKE_EXPORT bool setrunning_bool(bool p) {
  Add(std::string("setrunning ") + (p ? "1" : "0"));
  if (!p) {
    // Changing the flag under the lock keeps the notification from falling between the waiter's
    // check and its sleep.
    std::lock_guard lk(m);
    stop = true;
    cv.notify_all();
  }
  return true;
}

// The argument is logged but does not influence the answer.
FAKE_EXPORT bool getrunning_bool(bool p) {
  Add(std::string("getrunning ") + (p ? "1" : "0"));
  return running;
}

// Logs exactly `len` bytes as hex, so the text encoding is visible and no terminator is needed.
FAKE_EXPORT int32_t add_new_group(int32_t len, int32_t id, const uint8_t* p, int32_t high) {
  Add("group len=" + std::to_string(len) + " id=" + std::to_string(id) + " high=" + std::to_string(high) +
      " bytes=" + Hex(p, 0, len));
  return 0;
}

FAKE_EXPORT int32_t Add_new_perem(int32_t len, int32_t idx, int32_t type, int32_t group, int32_t r, int32_t w,
                                  const uint8_t* p, int32_t high) {
  Add("var len=" + std::to_string(len) + " idx=" + std::to_string(idx) + " type=" + std::to_string(type) +
      " group=" + std::to_string(group) + " r=" + std::to_string(r) + " w=" + std::to_string(w) +
      " high=" + std::to_string(high) + " bytes=" + Hex(p, 0, len));
  return 0;
}

FAKE_EXPORT int32_t Add_All_perem_to_serv() { return 0; }

// Logs the integer and the double side by side whatever the type is, so a value passed in the
// wrong one of them is noticed.
FAKE_EXPORT int32_t Set_new_val_to_perem(int32_t type, int32_t idx, int32_t b, double d, uint32_t q, int64_t s1,
                                         int64_t s2) {
  char line[200];
  // snprintf cuts off at the buffer instead of overrunning it. The casts are needed because %lld
  // expects long long, which int64_t need not be.
  std::snprintf(line, sizeof line, "val type=%d idx=%d b=%d d=%.17g q=%u ts=%lld,%lld", type, idx, b, d, q,
                static_cast<long long>(s1), static_cast<long long>(s2));
  Add(line);
  return 0;
}

FAKE_EXPORT int32_t get_int32_valwrite_by_index(int32_t p) {
  Add("get_int32 " + std::to_string(p));
  return writtenI;
}

FAKE_EXPORT double get_double_valwrite_by_index(int32_t p) {
  Add("get_double " + std::to_string(p));
  return writtenD;
}

FAKE_EXPORT bool get_bool_valwrite_by_index(int32_t p) {
  Add("get_bool " + std::to_string(p));
  return writtenB;
}

FAKE_EXPORT int32_t Set_new_quality_to_perem(int32_t idx, uint32_t q, int64_t s1, int64_t s2) {
  char line[120];
  // Quality is hexadecimal here but decimal in the `val` line. With %#x a zero prints as plain 0,
  // without the 0x.
  std::snprintf(line, sizeof line, "quality idx=%d q=%#x ts=%lld,%lld", idx, q, static_cast<long long>(s1),
                static_cast<long long>(s2));
  Add(line);
  return 0;
}

FAKE_EXPORT int32_t create_din_arrays(int32_t vars, int32_t groups) {
  Add("arrays " + std::to_string(vars) + " " + std::to_string(groups));
  return 0;
}

namespace {
void (*auditCallback)(const char*, const char*, int32_t, int32_t, int32_t) = nullptr;
}

// Kept, not logged: the binding hands it over on every load.
FAKE_EXPORT void set_login_audit_callback(void (*cb)(const char*, const char*, int32_t, int32_t, int32_t)) {
  // The last one wins, and null switches the reports off.
  auditCallback = cb;
}

// Tells the host of a failed log-in (or a refused address) as the server would.
FAKE_EXPORT bool fake_audit(const char* peer, const char* user, int32_t failures, int32_t refusedSeconds) {
  // Lets a test tell a binding that never registered a callback from one that ignored the report.
  if (!auditCallback) return false;
  // Runs on the caller's thread and has returned before this function does. The length counts
  // bytes, not characters: a name of six Cyrillic letters in UTF-8 is 12. `user` must not be null.
  auditCallback(peer, user, static_cast<int32_t>(std::string(user).size()), failures, refusedSeconds);
  return true;
}
