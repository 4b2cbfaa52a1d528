// Drives a built server library the way the daemon binds it: loaded by path with dlopen,
// its 13 entry points looked up by name, the run call on a thread of its own, pushes from
// any thread, and a record of the write callbacks. Header-only: the benchmark uses it too.
#pragma once
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_util.h"

namespace opcuatest {

struct WriteRecord {
  int32_t index = 0;
  int32_t i = 0;
  double d = 0;
  bool b = false;
};

// A socket listening on 127.0.0.1 at a port the kernel hands out (into `port`); nothing
// accepts on it unless the caller does, so a client that connects waits for answers that never
// come. The caller closes it.
inline int ListenOnLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 8);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// A TCP port free at the time of asking.
inline int FreePort() { return testutil::FreeTcpPort(); }

// Whether something accepts connections on 127.0.0.1:port.
inline bool PortOpen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The folder the build puts libopcua.so and libopcua3.so in.
inline std::string BuiltLibraryDir() {
#ifdef DEDIRAR_BINARY_DIR
  return std::string(DEDIRAR_BINARY_DIR) + "/lib";
#else
  return "lib";
#endif
}

// Makes the built server libraries available in an application directory, as the daemon
// expects them there (Library_so_path is the application directory): links both files.
inline bool LinkServerLibraries(const std::string& appDir, const std::string& libDir = BuiltLibraryDir()) {
  bool ok = true;
  for (const char* f : {"libopcua.so", "libopcua3.so"}) {
    std::error_code ec;
    std::filesystem::create_symlink(libDir + "/" + f, appDir + "/" + f, ec);
    ok = ok && (!ec || ec == std::errc::file_exists);
  }
  return ok;
}

class Host {
 public:
  using RunFn = void* (*)(int32_t, int32_t, int32_t, int32_t, void (*)(int32_t), const uint8_t*, int32_t);
  using BoolFn = bool (*)(bool);
  using GroupFn = int32_t (*)(int32_t, int32_t, const uint8_t*, int32_t);
  using VarFn = int32_t (*)(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, const uint8_t*, int32_t);
  using SetValFn = int32_t (*)(int32_t, int32_t, int32_t, double, uint32_t, int64_t, int64_t);
  using GetIntFn = int32_t (*)(int32_t);
  using GetDoubleFn = double (*)(int32_t);
  using GetBoolFn = bool (*)(int32_t);
  using SetQualityFn = int32_t (*)(int32_t, uint32_t, int64_t, int64_t);
  using ArraysFn = int32_t (*)(int32_t, int32_t);

  RunFn run = nullptr;
  BoolFn setrunning = nullptr, getrunning = nullptr;
  GroupFn addGroup = nullptr;
  VarFn addVar = nullptr;
  SetValFn setVal = nullptr;
  GetIntFn getInt = nullptr;
  GetDoubleFn getDouble = nullptr;
  GetBoolFn getBool = nullptr;
  SetQualityFn setQuality = nullptr;
  ArraysFn arrays = nullptr;

  // Called inside the write callback after the three readings (e.g. to push the value back).
  std::function<void(const WriteRecord&)> onWrite;

  ~Host() { Stop(); }

  // Links the built library into `dir` (the application directory) and loads it from there.
  bool Load(const std::string& libDir, const std::string& dir, bool byPassword) {
    const char* file = byPassword ? "libopcua.so" : "libopcua3.so";
    std::error_code ec;
    std::filesystem::create_symlink(libDir + "/" + file, dir + "/" + file, ec);
    handle_ = ::dlopen((dir + "/" + file).c_str(), RTLD_LAZY);
    if (!handle_) return false;
    auto sym = [&](const char* n) { return ::dlsym(handle_, n); };
    run = reinterpret_cast<RunFn>(sym("UA_ServerNetworkLayerTCP_dll"));
    setrunning = reinterpret_cast<BoolFn>(sym("setrunning_bool"));
    getrunning = reinterpret_cast<BoolFn>(sym("getrunning_bool"));
    addGroup = reinterpret_cast<GroupFn>(sym("add_new_group"));
    addVar = reinterpret_cast<VarFn>(sym("Add_new_perem"));
    setVal = reinterpret_cast<SetValFn>(sym("Set_new_val_to_perem"));
    getInt = reinterpret_cast<GetIntFn>(sym("get_int32_valwrite_by_index"));
    getDouble = reinterpret_cast<GetDoubleFn>(sym("get_double_valwrite_by_index"));
    getBool = reinterpret_cast<GetBoolFn>(sym("get_bool_valwrite_by_index"));
    setQuality = reinterpret_cast<SetQualityFn>(sym("Set_new_quality_to_perem"));
    arrays = reinterpret_cast<ArraysFn>(sym("create_din_arrays"));
    return run && setrunning && getrunning && addGroup && addVar && setVal && getInt && getDouble && getBool &&
           setQuality && arrays;
  }

  static int32_t Text(const std::string& s, uint8_t* buf) {
    size_t n = std::min<size_t>(s.size(), 99);
    std::memcpy(buf, s.data(), n);
    return static_cast<int32_t>(n);
  }

  // The daemon's address space: folder 80000 "varevazad", variables 1..n; `isBool(i)` picks
  // Boolean (type 0) over Double (type 10).
  void Build(int n, bool writable, const std::function<bool(int)>& isBool = {},
             const std::function<std::string(int)>& name = {}) {
    uint8_t buf[101];
    arrays(n + 3, 3);
    addGroup(Text("varevazad", buf), 80000, buf, 100);
    for (int i = 1; i <= n; ++i) {
      std::string nm = name ? name(i) : "Tag" + std::to_string(i);
      addVar(Text(nm, buf), i, isBool && isBool(i) ? 0 : 10, 80000, 1, writable ? 1 : 0, buf, 100);
    }
  }

  void Start(int port, bool byPassword = false, const std::string& user = "", const std::string& password = "") {
    current_ = this;
    std::string creds = user + password;
    thread_ = std::thread([this, port, byPassword, creds, ul = static_cast<int32_t>(user.size()),
                           pl = static_cast<int32_t>(password.size())] {
      uint8_t buf[101] = {};
      std::memcpy(buf, creds.data(), std::min<size_t>(creds.size(), 101));
      returned_ = false;
      run(port, byPassword ? 1 : 0, ul, pl, &Host::Callback, buf, 100);
      returned_ = true;
    });
  }

  bool Returned() const { return returned_; }

  void Stop() {
    if (thread_.joinable()) {
      setrunning(false);
      thread_.join();
    }
  }

  void Unload() {
    Stop();
    if (handle_) ::dlclose(handle_);
    handle_ = nullptr;
  }

  std::vector<WriteRecord> Writes() {
    std::lock_guard lk(m_);
    return writes_;
  }
  size_t WriteCount() {
    std::lock_guard lk(m_);
    return writes_.size();
  }

 private:
  static void Callback(int32_t index) {
    Host* h = current_;
    WriteRecord r;
    r.index = index;
    r.i = h->getInt(index);
    r.d = h->getDouble(index);
    r.b = h->getBool(index);
    if (h->onWrite) h->onWrite(r);
    std::lock_guard lk(h->m_);
    h->writes_.push_back(r);
  }

  static inline Host* current_ = nullptr;
  void* handle_ = nullptr;
  std::thread thread_;
  std::atomic<bool> returned_{false};
  std::mutex m_;
  std::vector<WriteRecord> writes_;
};

}  // namespace opcuatest
