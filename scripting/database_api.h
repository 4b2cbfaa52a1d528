// What the script API calls of the database connections.
#pragma once
#include <string>

// Queues a statement for the writer thread of the first connection of that name; nothing
// happens when no connection bears the name.
void ExecSQL_Extracted(const std::string& name, const std::string& statement);
// Runs a query at once and gives its rows as JSON; empty when no connection of that name is
// connected.
std::string SQLQueryToJSON_Extracted(const std::string& name, const std::string& query);
// Runs a query at once and gives a Chart.js line-chart configuration of its columns (labels
// from the column `label`); empty when no connection of that name is connected.
std::string SQLQueryToJsonForChartJS_Extracted(const std::string& name, const std::string& query,
                                               const std::string& label);
