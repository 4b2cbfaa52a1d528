// Stand-ins for the parts of the OPC UA gateway that are not built yet (the client side).
#include "core/project_records.h"
#include "opcua/opcua_service.h"

void Prepare_OPC_UA_Tags() {}
void Stop_UA_clients(const std::string&) { Kol_UA_Clients = 0; }
int32_t Write_To_OPC_UA_cli(int32_t, const std::string&) { return 0; }
