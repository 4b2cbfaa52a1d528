#include "scripting/sql_json.h"

#include <cmath>
#include <string_view>

#include "core/arrays_vars.h"
#include "platform/json_text.h"
#include "platform/number_text.h"

namespace {

constexpr size_t kColours = sizeof(array_color) / sizeof(array_color[0]);

std::string_view CellText(const db::Cell& c) { return c ? std::string_view(*c) : std::string_view(); }

// A chart cell: the first ',' becomes '.' when it is not the first character.
std::string ChartCell(std::string_view v) {
  std::string s(v);
  const size_t comma = s.find(',');
  if (comma != std::string::npos && comma >= 1) s[comma] = '.';
  return s;
}

// A data point: the number as JSON, or null for an empty cell and one that is no number.
void AppendPoint(std::string& out, std::string_view v) {
  const std::string s = ChartCell(v);
  double d;
  if (!platform::TryTextToFloat(s, d) || !std::isfinite(d)) {
    out += "null";
    return;
  }
  out += platform::IsJsonNumber(s) ? s : platform::FloatToText(d);
}

}  // namespace

void DataSetToStringListJson_v(const db::ResultSet& ds, const std::string&, std::string& text) {
  const size_t cols = ds.columns.size();
  // The field names escaped once, with their opening and closing pieces.
  std::vector<std::string> heads(cols);
  for (size_t c = 0; c < cols; ++c) {
    heads[c].push_back('"');
    platform::AppendJsonEscaped(heads[c], ds.columns[c]);
    heads[c] += "\": \"";
  }
  // One allocation for the whole text (escapes aside): its size is known from the cells.
  size_t size = 4, perRow = 6;
  for (const std::string& h : heads) perRow += h.size() + 3;
  for (const auto& row : ds.rows) {
    size += perRow;
    for (const db::Cell& c : row) size += c ? c->size() : 0;
  }
  text.reserve(text.size() + size + size / 16);
  text += "[\n";
  for (size_t r = 0; r < ds.rows.size(); ++r) {
    const std::vector<db::Cell>& row = ds.rows[r];
    text += "{\n";
    for (size_t c = 0; c < cols; ++c) {
      text += heads[c];
      if (c < row.size()) platform::AppendJsonEscaped(text, CellText(row[c]));
      text += c + 1 < cols ? "\",\n" : "\"\n";
    }
    text += r + 1 < ds.rows.size() ? "},\n" : "}\n";
  }
  text += "]\n";
}

std::string DataSetToJsonForChart_ext(const db::ResultSet& ds, const std::string& label) {
  const size_t cols = ds.columns.size();
  if (cols == 0) return std::string();
  const size_t rows = ds.rows.size();
  // The label column is found while the rows are read: with no rows it stays the first.
  size_t L = 0;
  if (rows > 0)
    for (size_t c = 0; c < cols; ++c)
      if (ds.columns[c] == label) L = c;
  auto cell = [&](size_t c, size_t r) -> std::string_view {
    return r < rows && c < ds.rows[r].size() ? CellText(ds.rows[r][c]) : std::string_view();
  };

  std::string out = "{\r\n  \"type\":\"line\",\r\n  \"data\":{\"labels\":[";
  const size_t last = rows > 0 ? rows - 1 : 0;
  for (size_t r = 0; r <= last; ++r) {
    if (r > 0) out += ',';
    out += '"';
    platform::AppendJsonEscaped(out, ChartCell(cell(L, r)));
    out += '"';
  }
  out += "],\r\n\"datasets\":[";
  bool first = true;
  for (size_t j = 0; j < cols; ++j) {
    if (j == L) continue;
    if (!first) out += ",\r\n";
    first = false;
    const char* colour = array_color[(j + 1) % kColours];
    out += "{\"data\":\r\n[";
    for (size_t r = 0; r < rows; ++r) {
      if (r > 0) out += ',';
      AppendPoint(out, cell(j, r));
    }
    out += "],\"label\": \"";
    platform::AppendJsonEscaped(out, ds.columns[j]);
    out += "\",\"fill\":false,\"backgroundColor\": \"";
    out += colour;
    out += "\", \"borderColor\": \"";
    out += colour;
    out += "\"}";
  }
  out += "  ]\r\n}\r\n}";
  return out;
}
