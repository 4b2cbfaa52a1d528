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

// A TCP port on 127.0.0.1 that was free a moment ago (the kernel's pick, released again).
int FreeTcpPort();

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);

}  // namespace testutil
