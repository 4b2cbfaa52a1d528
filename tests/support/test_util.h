// Helpers shared by the test programs.
#pragma once
#include <chrono>
#include <functional>
#include <string>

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

std::string ReadFile(const std::string& path);
// The file a shared-library name (such as "liblua5.3.so.0") resolves to for this process, ""
// when it does not load.
std::string LibraryFile(const char* soname);
void WriteFile(const std::string& path, const std::string& data);

}  // namespace testutil
