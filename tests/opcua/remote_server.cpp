/*
 * Runs a Node server script as a child process and talks to it through files in their shared
 * scratch folder. Command, Writes and State go through node_, so they need an earlier Start and no
 * Kill since.
 */
#include "tests/opcua/remote_server.h"

#include <cstdio>
#include <filesystem>
#include <sstream>

#include "tests/opcua/opcua_host.h"
#include "tests/support/test_util.h"

namespace opcuatest {

bool RemoteServer::Start(int port, const std::string& user, const std::string& password, int ramp) {
  std::vector<std::string> credentials;
  if (!user.empty()) credentials = {user, password};
  // Another process can take a free port before the script binds it, hence the retries. Each try
  // has a new NodeProcess with its own folder, so an old ready file cannot be mistaken for a new
  // one.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = port ? port : FreePort();
    std::vector<std::string> args = {std::to_string(port_)};
    args.insert(args.end(), credentials.begin(), credentials.end());
    node_ = std::make_unique<NodeProcess>();
    node_->Start("remote_server.js", args, {"RAMP=" + std::to_string(ramp)});
    const std::string ready = node_->Dir() + "/ready";
    bool exited = false;
    // An early exit also ends the wait, so a failed start does not cost the full 90 seconds.
    const bool up = testutil::WaitFor(
        [&] { return std::filesystem::exists(ready) || (exited = node_->Exited()); }, std::chrono::seconds(90));
    if (up && !exited) return true;
    failure_ = node_->Errors();
    if (port) break;  // a port given by the caller is not changed
  }
  return false;
}

void RemoteServer::Kill() { node_.reset(); }

bool RemoteServer::Command(const nlohmann::json& cmd) {
  const int n = ++commands_;
  const std::string dir = node_->Dir();
  const std::string tmp = dir + "/cmd.tmp", file = dir + "/cmd-" + std::to_string(n) + ".json";
  testutil::WriteFile(tmp, cmd.dump());
  // Renaming within one folder is atomic, so the script never sees a half-written command.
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
