#include "tests/support/test_util.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <iconv.h>
#include <link.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testutil {

TempDir::TempDir() {
  char tmpl[] = "/tmp/dedirar_test_XXXXXX";
  char* p = ::mkdtemp(tmpl);
  if (!p) throw std::runtime_error("mkdtemp failed");
  path_ = p;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout, std::chrono::milliseconds step) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return cond();
    std::this_thread::sleep_for(step);
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> ProcStatFields(int pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream in(stat.substr(close + 1));
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

namespace {

// Whether a listener could take this port on every address right now (0: let the kernel pick).
int BindablePort(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(port ? INADDR_ANY : INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof a;
  int got = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    got = ntohs(a.sin_port);
  ::close(fd);
  return got;
}

}  // namespace

int FreeTcpPort() {
  // Below the kernel's range for outgoing connections: a test that opens many connections
  // (from this or another test process) can then never take the port before its server binds.
  int low = 32768, high = 60999;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low >> high;
  constexpr int kFrom = 10000;
  if (low - kFrom >= 1000) {
    static std::atomic<uint64_t> state{static_cast<uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ull ^
                                       static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())};
    for (int tries = 0; tries < 200; ++tries) {
      uint64_t x = state.fetch_add(0x9E3779B97F4A7C15ull) + 0x9E3779B97F4A7C15ull;
      x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
      x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
      x ^= x >> 31;
      const int port = kFrom + static_cast<int>(x % static_cast<uint64_t>(low - kFrom));
      if (BindablePort(port) == port) return port;
    }
  }
  return BindablePort(0);
}

int ConnectFrom(int port, const char* from, const ConnectOptions& options) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  bool ok = true;
  if (from && *from) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ok = ::inet_pton(AF_INET, from, &local.sin_addr) == 1 &&
         ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ok = ok && ::inet_pton(AF_INET, options.host, &a.sin_addr) == 1;
  if (ok && options.noDelay) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  if (!ok || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string FromCp1251(const std::string& bytes) {
  iconv_t cd = ::iconv_open("UTF-8", "WINDOWS-1251");
  if (cd == reinterpret_cast<iconv_t>(-1)) return "<iconv failed>";
  std::string out(bytes.size() * 3 + 4, '\0');
  char* in = const_cast<char*>(bytes.data());
  size_t inLeft = bytes.size();
  char* o = out.data();
  size_t outLeft = out.size();
  const size_t r = ::iconv(cd, &in, &inLeft, &o, &outLeft);
  ::iconv_close(cd);
  if (r == static_cast<size_t>(-1)) return "<iconv failed>";
  out.resize(out.size() - outLeft);
  return out;
}

std::string TestName(std::string_view text, size_t max) {
  std::string name;
  for (const char ch : text) {
    if (name.size() >= max) break;
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) name += ch;
    else if (!name.empty() && name.back() != '_') name += '_';
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  return name;
}

int RunProgram(const std::vector<std::string>& args, const std::string& out) {
  std::vector<std::string> argv = args;
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

CurlResult Curl(const std::string& dir, const std::vector<std::string>& args) {
  static std::atomic<int> n{0};
  const std::string stem = dir + "/curl" + std::to_string(n++);
  const std::string bodyFile = stem + ".body", headFile = stem + ".head", outFile = stem + ".out";
  std::vector<std::string> argv = {"/usr/bin/curl", "-s", "-o", bodyFile, "-D", headFile, "-w", "%{http_code}"};
  argv.insert(argv.end(), args.begin(), args.end());
  CurlResult r;
  r.exitCode = RunProgram(argv, outFile);
  struct stat st {};
  if (::stat(bodyFile.c_str(), &st) == 0) r.body = testutil::ReadFile(bodyFile);
  if (::stat(headFile.c_str(), &st) == 0) r.headers = testutil::ReadFile(headFile);
  r.status = std::atoi(testutil::ReadFile(outFile).c_str());
  ::unlink(bodyFile.c_str());
  ::unlink(headFile.c_str());
  ::unlink(outFile.c_str());
  return r;
}

std::string CachedFolder(const std::string& name, const std::function<void(const std::string& dir)>& make) {
  const std::string root = std::string(DEDIRAR_BINARY_DIR) + "/test-servers";
  std::filesystem::create_directories(root);
  const std::string dir = root + "/" + name;
  const int lock = ::open((dir + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) throw std::runtime_error("cannot lock " + dir);
  ::flock(lock, LOCK_EX);
  try {
    if (!std::filesystem::exists(dir)) {
      const std::string staging = dir + ".new";
      std::filesystem::remove_all(staging);
      std::filesystem::create_directories(staging);
      make(staging);
      std::filesystem::rename(staging, dir);
    }
  } catch (...) {
    ::close(lock);
    throw;
  }
  ::close(lock);
  return dir;
}

std::string CompiledLocale(const std::string& language) {
  try {
    return CachedFolder("locale-" + language, [&](const std::string& dir) {
      if (RunProgram({"/usr/bin/localedef", "-i", language, "-f", "UTF-8", dir + "/" + language + ".UTF-8"}) != 0)
        throw std::runtime_error("localedef " + language);
    });
  } catch (const std::exception&) {
    return "";
  }
}

std::string LibraryFile(const char* soname) {
  void* h = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!h) return "";
  std::string path;
  link_map* map = nullptr;
  if (::dlinfo(h, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name) path = map->l_name;
  ::dlclose(h);
  return path;
}

}  // namespace testutil

// What the sanitizers report inside the system's libraries and nowhere in our code, for every
// test program (this file is in each of them):
// - LeakSanitizer: glibc's newlocale keeps the search path it makes from LOCPATH (a few bytes a
//   call; the tests that open the locales compiled above set LOCPATH); libfbclient keeps what it
//   sets up at its first use (character-set converters, the numbers of its SRP login) until the
//   process ends, whatever the program frees;
// - ThreadSanitizer: libfbclient takes two of its own mutexes in both orders while it attaches;
//   unixODBC's SQLCancel clears the statement's diagnostics without the statement's lock while
//   the statement runs on the writer thread (a cancel from another thread is what it is for).
extern "C" __attribute__((used, visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:__argz_add_sep\nleak:libfbclient.so\n";
}
extern "C" __attribute__((used, visibility("default"))) const char* __tsan_default_suppressions() {
  return "deadlock:libfbclient.so\nrace:libodbc.so\n";
}
