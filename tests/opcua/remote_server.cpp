#include "tests/opcua/remote_server.h"

#include <cstdio>
#include <filesystem>
#include <sstream>

#include "tests/support/test_util.h"

namespace opcuatest {

bool RemoteServer::Start(int port, const std::string& user, const std::string& password, int ramp) {
  node_ = std::make_unique<NodeProcess>();
  port_ = port;
  std::vector<std::string> args = {std::to_string(port)};
  if (!user.empty()) {
    args.push_back(user);
    args.push_back(password);
  }
  node_->Start("remote_server.js", args, {"RAMP=" + std::to_string(ramp)});
  const std::string ready = node_->Dir() + "/ready";
  return testutil::WaitFor([&] { return std::filesystem::exists(ready); }, std::chrono::seconds(90));
}

void RemoteServer::Kill() { node_.reset(); }

bool RemoteServer::Command(const nlohmann::json& cmd) {
  const int n = ++commands_;
  const std::string dir = node_->Dir();
  const std::string tmp = dir + "/cmd.tmp", file = dir + "/cmd-" + std::to_string(n) + ".json";
  testutil::WriteFile(tmp, cmd.dump());
  std::filesystem::rename(tmp, file);
  const std::string done = dir + "/done-" + std::to_string(n);
  return testutil::WaitFor([&] { return std::filesystem::exists(done); }, std::chrono::seconds(30));
}

std::vector<nlohmann::json> RemoteServer::Writes() const {
  std::vector<nlohmann::json> out;
  std::istringstream lines(testutil::ReadFile(node_->Dir() + "/writes.jsonl"));
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) out.push_back(nlohmann::json::parse(line, nullptr, false));
  return out;
}

nlohmann::json RemoteServer::State() const {
  return nlohmann::json::parse(testutil::ReadFile(node_->Dir() + "/state.json"), nullptr, false);
}

}  // namespace opcuatest
