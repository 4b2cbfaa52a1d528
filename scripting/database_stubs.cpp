// Stand-ins for the database connections, which are not built yet: every name behaves as a
// connection that does not exist.
#include "scripting/database_api.h"
#include "scripting/scripting_service.h"

void Connect_to_all_bd() {}
void Free_database_connections() {}
void ExecSQL_Extracted(const std::string&, const std::string&) {}
std::string SQLQueryToJSON_Extracted(const std::string&, const std::string&) { return std::string(); }
std::string SQLQueryToJsonForChartJS_Extracted(const std::string&, const std::string&, const std::string&) {
  return std::string();
}
