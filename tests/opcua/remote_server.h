// node-opcua's server (tests/opcua/js/remote_server.js) as the remote server of the OPC UA
// client tests: started on a given port, driven by command files, watched through the writes
// and the state it records.
#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/opcua/node_runner.h"

namespace opcuatest {

class RemoteServer {
 public:
  // Starts the server and waits until it listens; a user name makes it take that login only.
  // Port 0: a free port, another one when that was taken meanwhile.
  bool Start(int port, const std::string& user = "", const std::string& password = "", int ramp = 0);
  // Why the last start failed (the script's error output).
  const std::string& Failure() const { return failure_; }
  // Ends the process at once (SIGKILL): its clients see the connection drop.
  void Kill();
  int Port() const { return port_; }
  std::string Url() const { return "opc.tcp://127.0.0.1:" + std::to_string(port_); }
  // Applies one command (see the script) and waits until the server has taken it.
  bool Command(const nlohmann::json& cmd);
  // Every client write so far, in order ({node, type, value}).
  std::vector<nlohmann::json> Writes() const;
  // {sessions, subscriptions, sessionsEver}; null before the first report.
  nlohmann::json State() const;

 private:
  std::unique_ptr<NodeProcess> node_;
  int port_ = 0;
  int commands_ = 0;
  std::string failure_;
};

}  // namespace opcuatest
