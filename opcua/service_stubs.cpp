// Stand-ins for the parts of the OPC UA gateway that are not built yet.
#include "core/project_records.h"
#include "opcua/opcua_service.h"

Set_new_val_to_perem_fn Set_new_val_to_perem = nullptr;
Set_new_quality_to_perem_fn Set_new_quality_to_perem = nullptr;

void create_groups_vars(int32_t) {
  // No server library yet: the server is not used.
  OPC_UA_use = false;
}
bool Stop_OPC_UA_server() { return false; }
void Unload_OPC_UA_server_library() {}
void Prepare_OPC_UA_Tags() {}
void Stop_UA_clients(const std::string&) { Kol_UA_Clients = 0; }
int32_t Write_To_OPC_UA_cli(int32_t, const std::string&) { return 0; }
