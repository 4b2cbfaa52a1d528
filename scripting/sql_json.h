// SQL results as JSON: the rows as an array of row objects, the columns as a Chart.js
// line-chart configuration.
#pragma once
#include <string>

#include "scripting/db_connection.h"

// The JSON array of all rows, one line per bracket, brace and field, each line ended by LF;
// every value is a JSON string (NULL an empty one). The second argument is not used.
void DataSetToStringListJson_v(const db::ResultSet& ds, const std::string& unused, std::string& text);
// The Chart.js configuration of the columns: labels from the last column named `label` (the
// first column when none is, or when there are no rows), one dataset per other column.
// Labels and names are JSON strings; a cell that is empty or no number is null. Empty when the
// result has no columns.
std::string DataSetToJsonForChart_ext(const db::ResultSet& ds, const std::string& label);
