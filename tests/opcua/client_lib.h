// The built client library loaded the way the daemon loads it (dlopen of libopcuacli4.so, its
// 26 entry points looked up by name), with the packing of texts into 351-byte buffers and a
// few steps the tests share.
#pragma once
#include <dlfcn.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "opcua/stack/common/client_entry_points.h"
#include "tests/opcua/node_runner.h"
#include "tests/support/test_util.h"

namespace opcuatest {

class ClientLib {
 public:
#define DEDIRAR_CLIENT_LIB_POINTER(name, ret, params) \
  using name##_fn = ret(*) params;                   \
  name##_fn name = nullptr;
  UA_CLIENT_ENTRY_POINTS(DEDIRAR_CLIENT_LIB_POINTER)
#undef DEDIRAR_CLIENT_LIB_POINTER

  ClientLib() = default;
  ~ClientLib() { Unload(); }
  ClientLib(const ClientLib&) = delete;
  ClientLib& operator=(const ClientLib&) = delete;

  // Loads the library; true when every entry point was found.
  bool Load(const std::string& path = LibraryDir() + "/libopcuacli4.so") {
    handle_ = ::dlopen(path.c_str(), RTLD_LAZY);
    if (!handle_) return false;
    bool all = true;
#define DEDIRAR_CLIENT_LIB_RESOLVE(name, ret, params)                \
  name = reinterpret_cast<name##_fn>(::dlsym(handle_, #name));      \
  all = all && name != nullptr;
    UA_CLIENT_ENTRY_POINTS(DEDIRAR_CLIENT_LIB_RESOLVE)
#undef DEDIRAR_CLIENT_LIB_RESOLVE
    return all;
  }
  void Unload() {
    if (handle_) ::dlclose(handle_);
    handle_ = nullptr;
  }

  int32_t AddNumeric(int32_t c, int32_t k, uint16_t ns, int32_t id) {
    uint8_t buf[351] = {};
    return add_tag_to_cli_with_numeric_dll(c, k, ns, 1, id, 0, buf, 350);
  }
  int32_t AddString(int32_t c, int32_t k, uint16_t ns, const std::string& id) {
    uint8_t buf[351] = {};
    std::memcpy(buf, id.data(), std::min<size_t>(id.size(), sizeof buf));
    return add_tag_to_cli_with_numeric_dll(c, k, ns, 0, 0, static_cast<int32_t>(id.size()), buf, 350);
  }
  // create_new_client_dll with user name, password and address back to back in one buffer.
  int32_t Connect(int32_t c, const std::string& url, bool byPassword = false, const std::string& user = "",
                  const std::string& password = "") {
    uint8_t buf[351] = {};
    const std::string all = user + password + url;
    std::memcpy(buf, all.data(), std::min<size_t>(all.size(), sizeof buf));
    return create_new_client_dll(byPassword ? 1 : 0, c, 250, static_cast<int32_t>(user.size()),
                                 static_cast<int32_t>(password.size()), static_cast<int32_t>(url.size()), 1, 0, buf,
                                 350);
  }
  // Publish turns until `done` holds (true) or the connection is lost or the time is up (false).
  bool PublishUntil(int32_t c, const std::function<bool()>& done,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      lastState = Subscriptions_manuallySendPublishRequest_dll(c);
      if (lastState >= 2) return false;
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Waits for tag k's next change and gives its status (the flag taken down).
  bool NextChange(int32_t c, int32_t k, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return PublishUntil(c, [&] { return Get_is_changed_tag_dll(c, k); }, timeout);
  }

  int32_t lastState = 0;

 private:
  void* handle_ = nullptr;
};

}  // namespace opcuatest
