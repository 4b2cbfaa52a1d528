// Runs the node-opcua scripts of tests/opcua/js and gives their JSON output.
#pragma once
#include <sys/types.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/test_util.h"

namespace opcuatest {

struct NodeResult {
  int exitCode = -1;
  std::string out;      // stdout
  std::string err;      // stderr
  nlohmann::json json;  // the last line of stdout parsed, when it is JSON
};

// One `node tests/opcua/js/<script> args...` run, with a HOME of its own (node-opcua keeps
// its client certificate there). `Dir()` is a scratch folder the script and the test share.
class NodeProcess {
 public:
  NodeProcess();
  ~NodeProcess();
  // `env` adds NAME=value settings to the process's environment.
  void Start(const std::string& script, const std::vector<std::string>& args, const std::vector<std::string>& env = {});
  NodeResult Wait(int timeoutSec = 120);
  // True once the process has ended (it is reaped then).
  bool Exited();
  // What it wrote to stderr so far.
  std::string Errors() const;
  const std::string& Dir() const { return tmp_.path(); }

 private:
  testutil::TempDir tmp_;
  pid_t pid_ = -1;
};

NodeResult RunNode(const std::string& script, const std::vector<std::string>& args, int timeoutSec = 120);

// The folder of the built server libraries.
std::string LibraryDir();

}  // namespace opcuatest
