// Helpers shared by the test programs.
#pragma once
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace testutil {

// A fresh folder under /tmp, removed with its contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Polls `cond` until it holds or `timeout` passes; gives the last result.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(20),
             std::chrono::milliseconds step = std::chrono::milliseconds(20));

// A TCP port that was free a moment ago on every address, below the range the kernel hands to
// outgoing connections (so many clients elsewhere cannot take it before its server binds).
int FreeTcpPort();

// A TCP connection to `host`:`port` from the local address `from`, bound before connecting so
// that another loopback address (127.0.0.2, ...) stands for another peer; null or "" leaves the
// local address to the kernel. -1 when it cannot bind or connect.
struct ConnectOptions {
  const char* host = "127.0.0.1";
  bool noDelay = false;  // TCP_NODELAY
};
int ConnectFrom(int port, const char* from, const ConnectOptions& options = {});

// A parameterised test's name made from a text: its ASCII letters and digits, every other run
// of characters as one '_', at most `max` characters.
std::string TestName(std::string_view text, size_t max = 40);

std::string ReadFile(const std::string& path);
// The fields of /proc/<pid>/stat after the process's name, the state first (ppid at [1],
// session at [3], start time at [19]); none when there is no such process.
std::vector<std::string> ProcStatFields(int pid);
// The file a shared-library name (such as "liblua5.3.so.0") resolves to for this process, ""
// when it does not load.
std::string LibraryFile(const char* soname);
void WriteFile(const std::string& path, const std::string& data);

// windows-1251 bytes decoded by iconv(3); "<iconv failed>" when they do not decode.
std::string FromCp1251(const std::string& bytes);

// One run of /usr/bin/curl -s with `args`: its exit code, the status, the body and the
// header block it received (kept in files of `dir` while it runs).
struct CurlResult {
  int exitCode = -1;
  int status = 0;
  std::string body;
  std::string headers;
};
CurlResult Curl(const std::string& dir, const std::vector<std::string>& args);

// Runs `argv` (argv[0] a full path) with its standard output to `out`, its errors to nowhere,
// and waits; gives its exit code (-1 when it did not start or end normally).
int RunProgram(const std::vector<std::string>& argv, const std::string& out = "/dev/null");

// A folder made once per build by `make` (given an empty folder to fill) and kept under the
// build tree; processes that ask at the same time wait for the first. Gives its path.
std::string CachedFolder(const std::string& name, const std::function<void(const std::string& dir)>& make);

// The system's locale sources for `language` (such as "ko_KR") compiled with UTF-8 by
// localedef, once per build: gives the folder to name in LOCPATH, through which the process can
// open "`language`.UTF-8" although the machine has not generated it; "" when it cannot be made.
std::string CompiledLocale(const std::string& language);

}  // namespace testutil
