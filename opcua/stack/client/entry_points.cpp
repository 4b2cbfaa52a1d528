// The C entry points of the client library. They are declared from the list, which makes
// them the library's only exported symbols; a definition that differs from its list entry
// does not compile. No exception leaves an entry point.
#include <openssl/crypto.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "opcua/stack/client/client_browse.h"
#include "opcua/stack/client/client_table.h"
#include "opcua/stack/common/client_entry_points.h"
#include "opcua/stack/common/library_text.h"

#define UA_DECLARE_ENTRY_POINT(name, ret, params) extern "C" __attribute__((visibility("default"))) ret name params;
UA_CLIENT_ENTRY_POINTS(UA_DECLARE_ENTRY_POINT)
#undef UA_DECLARE_ENTRY_POINT

namespace {

// Null until Table() and Browser() are first used, so CloseClients can tell what was ever made.
ua::ClientTable* g_table = nullptr;
ua::BrowseClient* g_browse = nullptr;
std::atomic<int> g_calls{0};  // entry points in progress

// The static is initialised once even when several threads make the first call together; later
// calls hand out the same table.
ua::ClientTable& Table() {
  static ua::ClientTable* t = (g_table = new ua::ClientTable());
  return *t;
}

ua::BrowseClient& Browser() {
  static ua::BrowseClient* b = (g_browse = new ua::BrowseClient());
  return *b;
}

// Runs one entry point: counted, and any exception turns into `fail`.
template <class R, class F>
R Call(R fail, F&& f) {
  // Counted before the work and uncounted after the catch, so the count comes down on the throwing
  // path too.
  ++g_calls;
  R r = fail;
  try {
    r = f();
  } catch (...) {
    r = fail;
  }
  --g_calls;
  return r;
}

// When the library is unloaded (or the process ends) with no call in progress, every client
// closes its session, channel and socket, so no server is left holding a session of ours.
__attribute__((destructor)) void CloseClients() {
  // With a call still running in another thread the clients are left alone: deleting them would
  // take locks and sockets from under it.
  if (g_calls.load() != 0) return;
  delete g_browse;
  g_browse = nullptr;
  delete g_table;
  g_table = nullptr;
}

// A reading of tag k of client c.
template <class R, class F>
R TagReading(int32_t c, int32_t k, R none, F&& f) {
  // `none` answers both for a tag that does not exist and for an exception, so a caller cannot
  // tell either from a real reading of the same value.
  return Call(none, [&] { return Table().ReadTag(c, k, none, f); });
}

}  // namespace

extern "C" {

int32_t UA_getEndpoints_dll(int32_t len_str_server_url, const uint8_t* p, int32_t high) {
  return Call<int32_t>(-1, [&] {
    std::string url;
    // A text that cannot be taken from the buffer ends the call before any server is asked.
    if (!ua::BufferText(p, high, 0, len_str_server_url, url)) return -1;
    return Browser().CountEndpoints(url);
  });
}

int32_t UA_connect_and_browse_dll(int32_t len_str_server_url, uint16_t namespaseind1, int32_t numeric_index,
                                  const uint8_t* p, int32_t high) {
  return Call<int32_t>(-1, [&] {
    std::string url;
    if (!ua::BufferText(p, high, 0, len_str_server_url, url)) return -1;
    // The cast keeps the 32 bits of the id, so a negative argument names a high id: -1 becomes
    // 4294967295.
    return Browser().Browse(url, ua::NodeId(namespaseind1, static_cast<uint32_t>(numeric_index)));
  });
}

int32_t UA_get_bresp_resultssize_dll() {
  return Call<int32_t>(0, [] { return Browser().ResultCount(); });
}

int32_t UA_get_bresp_results_referencessize_dll(int32_t nom_result) {
  return Call<int32_t>(-1, [&] { return Browser().ReferenceCount(nom_result); });
}

int32_t UA_get_info_ref_dll(int32_t nom_result, int32_t nom_ref, uint8_t* p, int32_t high) {
  return Call<int32_t>(-1, [&] {
    std::string text;
    if (!Browser().ReferenceText(nom_result, nom_ref, text)) return -1;
    return ua::PutBufferText(text, p, high);
  });
}

int32_t UA_free_breq_dll() {
  return Call<int32_t>(-1, [] {
    Browser().FreeResults();
    return 0;
  });
}

int32_t UA_free_client_dll() {
  return Call<int32_t>(-1, [] {
    Browser().Disconnect();
    return 0;
  });
}

int32_t create_din_arrays_cli(int32_t razmer_cli) {
  // This closes every client of the earlier table and starts with empty slots, so tags have to be
  // sized and registered again after it.
  return Call<int32_t>(-1, [&] { return Table().Resize(razmer_cli); });
}

int32_t create_din_array_tag(int32_t nomer_cli, int32_t razmer1) {
  return Call<int32_t>(-1, [&] { return Table().SizeTags(nomer_cli, razmer1); });
}

int32_t add_tag_to_cli_dll(int32_t nomer_cli, int32_t nomer_tag, uint16_t namespaseind1, int32_t len_str_tag,
                           const uint8_t* p, int32_t high) {
  return Call<int32_t>(-1, [&] {
    std::string id;
    if (!ua::BufferText(p, high, 0, len_str_tag, id)) return -1;
    return Table().RegisterTag(nomer_cli, nomer_tag, ua::NodeId::String(namespaseind1, std::move(id)));
  });
}

int32_t create_new_client_dll(int32_t enableAnonymousLogin1, int32_t nom_cli, int32_t interval_t, int32_t len_str_user,
                              int32_t len_str_pwd, int32_t len_str_server_url, int32_t /*namespace1*/,
                              int32_t /*nodeid1*/, const uint8_t* userpwd, int32_t high) {
  return Call<int32_t>(ua::connect_result::NotSubscribed, [&] {
    ua::ClientSettings s;
    // Exactly 1 asks for the user name; every other value, not just 0, leaves byUserName false.
    s.identity.byUserName = enableAnonymousLogin1 == 1;
    s.publishingIntervalMs = interval_t;
    // The answer when one of the three texts cannot be taken from the buffer; no connect is tried
    // then.
    int32_t r = ua::connect_result::Unreachable;
    // Where the address starts. With a user name of 5 bytes and a password of 6, the user name is
    // at 0, the password at 5 and the address at 11. The sum is made in 64 bits because two large
    // lengths overflow 32: 2000000000 + 2000000000 gives 4000000000, which is above INT32_MAX and
    // refused.
    const int64_t urlAt = static_cast<int64_t>(len_str_user) + len_str_pwd;
    if (urlAt <= INT32_MAX && ua::BufferText(userpwd, high, 0, len_str_user, s.identity.user) &&
        ua::BufferText(userpwd, high, len_str_user, len_str_pwd, s.identity.password) &&
        ua::BufferText(userpwd, high, static_cast<int32_t>(urlAt), len_str_server_url, s.url))
      r = Table().Connect(nom_cli, s);
    // Wipes this copy of the password before its memory is given back, whether a connect was tried
    // or a text was refused. OPENSSL_cleanse is used because a plain memset just before
    // destruction may be optimised away.
    if (!s.identity.password.empty()) OPENSSL_cleanse(s.identity.password.data(), s.identity.password.size());
    return r;
  });
}

int32_t Subscriptions_manuallySendPublishRequest_dll(int32_t razmer_cli) {
  // The argument is the number of one client, not a count; each client needs its own turn.
  return Call<int32_t>(ua::client_state::Broken, [&] { return Table().Publish(razmer_cli); });
}

int32_t Get_monitor_id_tag_dll(int32_t nom_cli, int32_t nom_tag) {
  return TagReading<int32_t>(nom_cli, nom_tag, 0, [](ua::ClientTag& t) { return static_cast<int32_t>(t.monitoredItemId); });
}

bool Get_is_changed_tag_dll(int32_t nom_cli, int32_t nom_tag) {
  // Take the flag first and read the value after it: a change that arrives in between raises the
  // flag again, while in the other order it would be cleared unread.
  return Call(false, [&] { return Table().TakeChanged(nom_cli, nom_tag); });
}

int32_t Get_type_tag_dll(int32_t nom_cli, int32_t nom_tag) {
  // Tells which reading holds the value: 0 the bool, 5 the int32, 10 the double. Registration sets
  // it to 10, which stands until the node's type is known.
  return TagReading<int32_t>(nom_cli, nom_tag, -1, [](ua::ClientTag& t) { return t.typeCode; });
}

bool Get_bool_val_tag_dll(int32_t nom_cli, int32_t nom_tag) {
  return TagReading(nom_cli, nom_tag, false, [](ua::ClientTag& t) { return t.b; });
}

int32_t Get_int32_val_tag_dll(int32_t nom_cli, int32_t nom_tag) {
  return TagReading<int32_t>(nom_cli, nom_tag, 0, [](ua::ClientTag& t) { return t.i; });
}

double Get_double_val_tag_dll(int32_t nom_cli, int32_t nom_tag) {
  return TagReading(nom_cli, nom_tag, 0.0, [](ua::ClientTag& t) { return t.d; });
}

int64_t Get_source_timesamp_tag_dll(int32_t nom_cli, int32_t nom_tag) {
  // Each reading takes the client's lock on its own, so a value and its timestamp can come from
  // two different reports when a publish turn runs between the calls.
  return TagReading<int64_t>(nom_cli, nom_tag, 0, [](ua::ClientTag& t) { return t.sourceTs; });
}

int64_t Get_server_timesamp_tag_dll(int32_t nom_cli, int32_t nom_tag) {
  return TagReading<int64_t>(nom_cli, nom_tag, 0, [](ua::ClientTag& t) { return t.serverTs; });
}

int64_t Delete_server_dll(int32_t nom_cli) {
  // The slot and its tags stay in the table, so the client can be connected again under the same
  // number.
  return Call<int64_t>(-1, [&] { return Table().Delete(nom_cli); });
}

int32_t write_tag_dll(int32_t nom_cli, int32_t nom_tag, int32_t tag_type, double val_double_for_write,
                      int32_t val_int32_for_write, bool val_bool_for_write) {
  return Call<int32_t>(-1, [&] {
    return Table().Write(nom_cli, nom_tag, tag_type, val_double_for_write, val_int32_for_write, val_bool_for_write,
                         false);
  });
}

int32_t write_tag_highlevel_dll(int32_t nom_cli, int32_t nom_tag, int32_t tag_type, double val_double_for_write,
                                int32_t val_int32_for_write, bool val_bool_for_write) {
  // The client's lock is held during the wait, so its publish turn and tag readings on other
  // threads wait as well.
  return Call<int32_t>(-1, [&] {
    return Table().Write(nom_cli, nom_tag, tag_type, val_double_for_write, val_int32_for_write, val_bool_for_write,
                         true);
  });
}

int32_t Get_status_tag_dll(int32_t nom_cli, int32_t nom_tag) {
  // Any status of good severity is a usable value.
  return TagReading<int32_t>(nom_cli, nom_tag, static_cast<int32_t>(ua::status::Bad), [](ua::ClientTag& t) {
    // The top two bits hold the severity, 00 for good. Good codes all become 0, an uncertain
    // 0x40000000 comes back as 1073741824 and a bad 0x80000000 as -2147483648.
    return (t.status & 0xC0000000u) == 0 ? 0 : static_cast<int32_t>(t.status);
  });
}

int32_t Delete_UA_subscription_dll(int32_t nom_cli) {
  return Call<int32_t>(-1, [&] { return Table().DeleteSubscription(nom_cli); });
}

int32_t add_tag_to_cli_with_numeric_dll(int32_t nomer_cli, int32_t nomer_tag, uint16_t namespaseind1,
                                        int32_t numeric_or_string, int32_t numeric_index, int32_t len_str_tag,
                                        const uint8_t* userpwd, int32_t high) {
  return Call<int32_t>(-1, [&] {
    ua::NodeId node(namespaseind1, static_cast<uint32_t>(numeric_index));
    // Only 1 keeps the numeric id, and the buffer is then not read; any other value replaces it
    // with a text id.
    if (numeric_or_string != 1) {
      std::string id;
      if (!ua::BufferText(userpwd, high, 0, len_str_tag, id)) return -1;
      node = ua::NodeId::String(namespaseind1, std::move(id));
    }
    return Table().RegisterTag(nomer_cli, nomer_tag, std::move(node));
  });
}

}  // extern "C"
