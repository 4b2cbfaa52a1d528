// The database calls of the script API: queue a statement, run a query into JSON rows or a
// Chart.js configuration.
#include "scripting/database_api.h"

#include <mutex>

#include "core/project_records.h"
#include "scripting/database_connections.h"
#include "scripting/sql_json.h"

namespace {

// Runs `fn` on the result of the query on every connection named `name` that is up, in table
// order, each under its connection lock; gives whether any did.
template <class F>
bool For_each_connected(const std::string& name, const std::string& query, F&& fn) {
  bool done = false;
  for (int32_t i = 1; i <= kol_Database_connections; ++i) {
    TDatabaseRuntime* rt = Database_runtime(i);
    if (!rt || !rt->FDConnection_t || Database_connections[i].Name_c != name) continue;
    db::ResultSet ds;
    {
      std::lock_guard<std::mutex> g(rt->section_t);
      if (!rt->FDConnection_t->Connected()) continue;
      Run_query(*rt, query, ds);
    }
    fn(ds);
    done = true;
  }
  return done;
}

}  // namespace

void ExecSQL_Extracted(const std::string& name, const std::string& statement) {
  for (int32_t i = 1; i <= kol_Database_connections; ++i) {
    TDatabaseRuntime* rt = Database_runtime(i);
    if (!rt) return;
    if (Database_connections[i].Name_c != name) continue;
    Queue_statement(*rt, statement);
    return;
  }
}

std::string SQLQueryToJSON_Extracted(const std::string& name, const std::string& query) {
  std::string rows = "[NULL]";
  const bool done = For_each_connected(name, query, [&](const db::ResultSet& ds) {
    if (ds.rows.empty()) return;
    rows.clear();
    DataSetToStringListJson_v(ds, std::string(), rows);
  });
  return done ? rows : std::string();
}

std::string SQLQueryToJsonForChartJS_Extracted(const std::string& name, const std::string& query,
                                               const std::string& label) {
  std::string result;
  For_each_connected(name, query, [&](const db::ResultSet& ds) { result = DataSetToJsonForChart_ext(ds, label); });
  return result;
}
