// The points where the server core hands work to the subsystems built on it. Core never
// includes those subsystems: each point starts empty (an empty point is skipped) and the
// daemon's wiring fills them at start; unit tests point them at recording fakes.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// Sinks of the change pipeline and the write request.
struct TEngineSinks {
  // The tag's script, run after its change with no tag lock held (scripts).
  void (*exec_script)(int nomer_tx) = nullptr;
  // A write request to a Modbus tag (device polling).
  int (*write_mb)(int nomer_tx, const std::string& value) = nullptr;
  // A write request to an OPC UA client tag (OPC UA clients).
  int32_t (*write_ua_cli)(int32_t nomer_tx, const std::string& value) = nullptr;
};
extern TEngineSinks Engine_sinks;

// The push of tag values to the system's OPC UA server (the server library's entry points,
// or nothing while no library is loaded).
struct TUaServerPush {
  int32_t (*set_value)(int32_t kind, int32_t nomer, int32_t ival, double dval, uint32_t status, int64_t source_ts,
                       int64_t server_ts) = nullptr;
  int32_t (*set_quality)(int32_t nomer, uint32_t status, int64_t source_ts, int64_t server_ts) = nullptr;
};
extern TUaServerPush Ua_server_push;

// Steps of other subsystems that the timer thread runs each tick.
struct TTimerSteps {
  // Moves one queued Modbus write into the free write slot (device polling).
  void (*bufer)() = nullptr;
  // Renders the alarm list into the alarm feed text; runs at the end of each alarm scan with
  // Alarms_lock held (web).
  void (*alarm_feed)() = nullptr;
};
extern TTimerSteps Timer_steps;

// Checks of an uploaded configuration file that another subsystem reads at start: each reads
// the bytes into scratch tables (nothing the daemon runs on changes) and gives false, with the
// loader's reason and line in `why`, when it would not load them whole.
struct TConfigChecks {
  // Modbus.cfg (device polling).
  bool (*modbus_cfg)(std::string_view data, std::string& why) = nullptr;
};
extern TConfigChecks Config_checks;
