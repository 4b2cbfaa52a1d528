/*
 * Stores function addresses in the core's hand-off structures, through which scripting, polling,
 * OPC UA and web functions can be called. These are plain assignments, so a repeated call stores
 * the same addresses.
 */
#include "app/wiring.h"

#include "core/hand_offs.h"
#include "opcua/opcua_service.h"
#include "polling/polling_service.h"
#include "scripting/scripting_service.h"
#include "web/alarm_feed.h"

void Wire_subsystems() {
  Engine_sinks.exec_script = &exec_script_from_txLUA;
  Engine_sinks.write_mb = &Write_To_MB;
  Engine_sinks.write_ua_cli = &Write_To_OPC_UA_cli;
  Ua_server_push.set_value = &Push_value_to_ua_server;
  Ua_server_push.set_quality = &Push_quality_to_ua_server;
  Timer_steps.bufer = &M_Timer_BuferTimer;
  Timer_steps.alarm_feed = &Build_json_alarms;
  Config_checks.modbus_cfg = &Check_Modbus_cfg;
}
