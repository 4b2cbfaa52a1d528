// The OPC UA client library binding: load, entry points, buffers.
#include "opcua/client_binding.h"

#include <cstring>
#include <memory>

#include "opcua/ua_text.h"
#include "platform/dynamic_library.h"

uint64_t DLL_H_cli = 0;
std::atomic<bool> Is_load_OPCUA_cli{false};
// The entry-point list is expanded three times here, to define, resolve and clear the pointers, so
// a name added to the list gets all three.
#define DEDIRAR_UA_CLI_ENTRY_POINT_DEFINE(name, ret, params) name##_fn name = nullptr;
UA_CLIENT_ENTRY_POINTS(DEDIRAR_UA_CLI_ENTRY_POINT_DEFINE)
#undef DEDIRAR_UA_CLI_ENTRY_POINT_DEFINE

namespace {

std::unique_ptr<platform::DynamicLibrary> g_library;

// A buffer of the library whose bytes are wiped when it goes (it may hold a password).
struct Buffer {
  uint8_t bytes[kUaCliBufferSize] = {};
  ~Buffer() {
    // Volatile keeps the compiler from dropping writes to memory that is about to die.
    volatile uint8_t* v = bytes;
    for (size_t k = 0; k < sizeof bytes; ++k) v[k] = 0;
  }
};

// Overwrites the characters before clear(), which alone would only reset the length and leave them
// in memory.
void Wipe(std::string& s) {
  volatile char* v = s.data();
  for (size_t k = 0; k < s.size(); ++k) v[k] = 0;
  s.clear();
}

}  // namespace

bool Load_UA_client_Lib(const std::string& App_path) {
  Is_load_OPCUA_cli = false;
  auto lib = std::make_unique<platform::DynamicLibrary>();
  if (!lib->Load(App_path + "/" + "libopcuacli4.so")) return false;
  g_library = std::move(lib);
  // The address of the wrapper object, used as a nonzero mark, not a system handle.
  DLL_H_cli = reinterpret_cast<uint64_t>(g_library.get());
// #name turns the identifier into the symbol looked up, so the list must spell names exactly as
// exported. Results are not checked here; the wrappers below test their pointer before calling.
#define DEDIRAR_UA_CLI_ENTRY_POINT_RESOLVE(name, ret, params) g_library->Resolve(#name, name);
  UA_CLIENT_ENTRY_POINTS(DEDIRAR_UA_CLI_ENTRY_POINT_RESOLVE)
#undef DEDIRAR_UA_CLI_ENTRY_POINT_RESOLVE
  Is_load_OPCUA_cli = true;
  return true;
}

void Unload_UA_client_Lib() {
// Pointers are nulled before the library closes, so later wrapper calls return early instead of
// jumping into unloaded code.
#define DEDIRAR_UA_CLI_ENTRY_POINT_CLEAR(name, ret, params) name = nullptr;
  UA_CLIENT_ENTRY_POINTS(DEDIRAR_UA_CLI_ENTRY_POINT_CLEAR)
#undef DEDIRAR_UA_CLI_ENTRY_POINT_CLEAR
  DLL_H_cli = 0;
  Is_load_OPCUA_cli = false;
  if (g_library) g_library->Unload();
  g_library.reset();
}

bool UaCliConnectionTextsFit(const TOPCUA_clienst_drivers& d) {
  std::string user = UaUnitBytes(d.user1), pwd = UaUnitBytes(d.pwd1);
  const size_t url = UaUnitBytes(d.ConnectionString1).size();
  // Sizes are those of the converted bytes. Texts of 200, 100 and 60 bytes each pass the single
  // limit but total 360, so they are refused. Keep this test equal to the one in
  // connect_and_create_new_client.
  const bool fit = user.size() <= kUaCliMaxText && pwd.size() <= kUaCliMaxText && url <= kUaCliMaxText &&
                   user.size() + pwd.size() + url <= kUaCliBufferSize;
  Wipe(user);
  Wipe(pwd);
  return fit;
}

bool UaCliNodeIdFits(const std::string& id) { return UaUnitBytes(id).size() <= kUaCliMaxText; }

int32_t connect_and_create_new_client(int32_t nomer_client, int32_t interval_t, const std::string& usr1,
                                      const std::string& pwd1, const std::string& url_UA, bool by_pwd,
                                      int32_t namespace1, int32_t nodeid1) {
  const auto fn = create_new_client_dll;
  if (!fn) return 4;
  std::string user = UaUnitBytes(usr1), pwd = UaUnitBytes(pwd1), url = UaUnitBytes(url_UA);
  int32_t r = 4;
  if (user.size() <= kUaCliMaxText && pwd.size() <= kUaCliMaxText && url.size() <= kUaCliMaxText &&
      user.size() + pwd.size() + url.size() <= kUaCliBufferSize) {
    Buffer buf;
    std::memcpy(buf.bytes, user.data(), user.size());
    std::memcpy(buf.bytes + user.size(), pwd.data(), pwd.size());
    // The texts lie without separators and the library gets their lengths: with 5, 8 and 30 bytes,
    // the address starts at offset 13 and ends before 43.
    std::memcpy(buf.bytes + user.size() + pwd.size(), url.data(), url.size());
    r = fn(by_pwd ? 1 : 0, nomer_client, interval_t, static_cast<int32_t>(user.size()),
           static_cast<int32_t>(pwd.size()), static_cast<int32_t>(url.size()), namespace1, nodeid1, buf.bytes,
           kUaCliBufferHigh);
  }
  // Reached also when the texts did not fit; buf has already wiped itself at the end of its block.
  Wipe(user);
  Wipe(pwd);
  return r;
}

void add_tag_to_cli_my(int32_t nomer_cli, int32_t nomer_tag, uint16_t nsind, int32_t numeric_or_string,
                       int32_t numeric_index, const std::string& str1) {
  const auto fn = add_tag_to_cli_with_numeric_dll;
  if (!fn) return;
  const std::string bytes = UaUnitBytes(str1);
  // The caller gets no sign of this refusal; UaCliNodeIdFits applies the same limit beforehand.
  if (bytes.size() > kUaCliMaxText) return;
  // Zero-filled, so even a 349-byte identifier is followed by two zero bytes.
  uint8_t buf[kUaCliBufferSize] = {};
  std::memcpy(buf, bytes.data(), bytes.size());
  fn(nomer_cli, nomer_tag, nsind, numeric_or_string, numeric_index, static_cast<int32_t>(bytes.size()), buf,
     kUaCliBufferHigh);
}
