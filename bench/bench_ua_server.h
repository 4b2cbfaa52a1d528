// The OPC UA push as the daemon wires it, for the benchmarks: our server library
// (libopcua3.so, built beside them) loaded through the daemon's binding from an application
// directory, serving every tag of the table, and the change pipeline's push pointed at it.
#pragma once
#include <chrono>
#include <string>
#include <thread>

#include "core/arrays_vars.h"
#include "core/hand_offs.h"
#include "core/project_records.h"
#include "opcua/opcua_service.h"
#include "opcua/server_binding.h"
#include "tests/opcua/opcua_host.h"

namespace benchutil {

class UaServer {
 public:
  ~UaServer() { Stop(); }
  // Serves Tx[1..kolTXT] from the library linked into `appDir`; false when it does not run.
  bool Start(const std::string& appDir) {
    if (!opcuatest::LinkServerLibraries(appDir)) return false;
    Library_so_path = appDir;
    OPC_UA_by_pwd = false;
    OPC_UA_use = true;
    OPC_UA_Port = opcuatest::FreePort();
    Ua_server_push = {&Push_value_to_ua_server, &Push_quality_to_ua_server};
    create_groups_vars(0);
    for (int i = 0; i < 1500 && !opcuatest::PortOpen(OPC_UA_Port); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    running_ = OPC_UA_use && OPCUAThread && opcuatest::PortOpen(OPC_UA_Port);
    return running_;
  }
  void Stop() {
    if (Stop_OPC_UA_server() || !OPCUAThread) Unload_OPC_UA_server_library();
    Ua_server_push = {};
    OPC_UA_use = false;
    running_ = false;
  }
  bool Running() const { return running_; }

 private:
  bool running_ = false;
};

}  // namespace benchutil
