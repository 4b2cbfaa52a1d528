#include "web/day_feeds.h"

#include <unordered_map>

#include "core/arrays_vars.h"
#include "core/history.h"
#include "platform/json_text.h"
#include "platform/number_text.h"
#include "web/day_files.h"
#include "web/mimic_feeds.h"

namespace {

// The feeds' number rule: two decimals, except that exactly -123456 counts as no number.
bool FeedNumber(std::string_view cell, std::string& out) {
  double v = 0;
  if (!platform::TryTextToFloat(cell, v) || v == -123456) return false;
  web::Two_decimals(v, out);
  return true;
}

std::string Quoted(std::string_view s) {
  std::string r = "\"";
  platform::AppendJsonEscaped(r, s);
  r += '"';
  return r;
}

// The archive of the chosen day as lines (views into its text).
struct ArchiveDay {
  web::TChosenDay day;
  std::string text;
  std::vector<std::string_view> lines;
  ArchiveDay() = default;
  ArchiveDay(const ArchiveDay&) = delete;
  ArchiveDay& operator=(const ArchiveDay&) = delete;
  // False when the file is missing or holds no data row.
  bool Read(const std::string& query) {
    day = web::Chosen_day(query);
    if (!web::Read_chosen_day_text(day, "archiv.csv", text)) return false;
    lines = platform::SplitLineViews(text);
    return lines.size() > 1;
  }
};

}  // namespace

void Get_time_and_event(std::string_view line, std::string& time, std::string& event) {
  const size_t blank = line.find(' ');
  if (blank == std::string_view::npos) {
    time.assign(line);
    event.clear();
    return;
  }
  time.assign(line.substr(0, blank));
  event.assign(line.substr(blank + 1));
}

std::string Good_str_name_comment(const std::string& name, bool keep_dot) {
  std::string r = name;
  if (r.empty()) return r;
  if (r[0] >= '0' && r[0] <= '9') r[0] = 'n';
  static const std::string_view kReplaced = "!@#$%^&*()-=+\\|/,<>?:;'\"`";
  for (char& c : r)
    if (kReplaced.find(c) != std::string_view::npos || (c == '.' && !keep_dot)) c = '_';
  return r;
}

void Get_array_from_str_rh(const std::string& query, platform::StringList& values) {
  Get_array_from_str_arr_PHP("chart", query, "rh", values);
}

platform::StringList Archive_header_names(std::string_view header) {
  platform::StringList names;
  std::string h(header);
  while (!h.empty() && web::Find_quote(h) != std::string::npos) {
    h.erase(web::Find_quote(h), 1);
    const size_t close = web::Find_quote(h);
    names.push_back(close == std::string::npos ? h : h.substr(0, close));
    if (close != std::string::npos) h.erase(0, close + 1);
    size_t semi = h.find(';');
    if (semi == std::string::npos) semi = h.find('\'');
    if (semi != std::string::npos) h.erase(0, semi + 1);
  }
  return names;
}

void perem_rusname_to_en_name(const platform::StringList& names, platform::StringList& tags) {
  tags = names;
  std::unordered_map<std::string, std::vector<size_t>> columns;
  for (size_t j = 0; j < names.size(); ++j) columns[names[j]].push_back(j);
  // The display name is what the archive writes into its header.
  for (int32_t i = 1; i <= kolTXT; ++i) {
    auto it = columns.find(Tag_display_name(i));
    if (it == columns.end()) continue;
    for (size_t j : it->second) tags[j] = Tx[static_cast<size_t>(i)].perem;
  }
}

void Ask_json_reg(const std::string& /*name*/, const std::string& query, platform::StringList& lines) {
  const web::TChosenDay day = web::Chosen_day(query);
  std::string text;
  if (!web::Read_chosen_day_text(day, "reg.txt", text)) {
    lines.insert(lines.end(), {"[", "  {", "    \"N\": \"0\",", "    \"Время\": \"Нет данных\",",
                               "    \"Событие\": \"Нет файла \"", "  }", "]"});
    return;
  }
  lines.push_back("[");
  const std::vector<std::string_view> file = platform::SplitLineViews(text);
  std::string time, event;
  for (size_t i = 0; i < file.size(); ++i) {
    Get_time_and_event(file[i], time, event);
    lines.push_back("  {");
    lines.push_back("    \"N\": \"" + std::to_string(i + 1) + "\",");
    lines.push_back("    \"Время\": " + Quoted(time) + ",");
    lines.push_back("    \"Событие\": " + Quoted(event));
    lines.push_back(i + 1 < file.size() ? "  }," : "  }");
  }
  lines.push_back("]");
}

void Ask_json_analog(const std::string& /*name*/, const std::string& query, platform::StringList& lines) {
  ArchiveDay archive;
  if (!archive.Read(query)) return;
  const std::vector<std::string_view>& file = archive.lines;
  platform::StringList keys = Archive_header_names(file[0]);
  for (std::string& k : keys) k = Quoted(Good_str_name_comment(k, false));
  lines.push_back("[");
  std::vector<std::string_view> cells;
  std::string number;
  for (size_t r = 1; r < file.size(); ++r) {
    lines.push_back("  {");
    web::Split_archive_row(file[r], cells);
    const size_t n = std::min(cells.size(), keys.size());
    for (size_t c = 0; c < n; ++c) {
      std::string pair = "  " + keys[c] + ": ";
      pair += FeedNumber(cells[c], number) ? Quoted(number) : Quoted(cells[c]);
      if (c + 1 < n) pair += ',';
      lines.push_back(std::move(pair));
    }
    lines.push_back(r + 1 < file.size() ? "  }," : "  }");
  }
  lines.push_back("]");
}

void Ask_json_chart(const std::string& /*name*/, const std::string& query, platform::StringList& lines) {
  ArchiveDay archive;
  if (!archive.Read(query)) return;
  const std::vector<std::string_view>& file = archive.lines;
  const web::TChosenDay& day = archive.day;
  platform::StringList wanted;
  Get_array_from_str_rh(query, wanted);
  const platform::StringList names = Archive_header_names(file[0]);
  platform::StringList tags;
  perem_rusname_to_en_name(names, tags);

  // Only the columns that are drawn are converted; a cell that is no number, and a cell that
  // a short row lacks, is null: Chart.js leaves a gap there instead of plotting a reading.
  std::vector<size_t> drawn;
  for (size_t c = 1; c < names.size(); ++c)
    if (Is_st_in_perem(tags[c], wanted)) drawn.push_back(c);
  std::vector<std::string> data(drawn.size());
  lines.push_back("{");
  lines.push_back("  \"type\":\"line\",");
  lines.push_back("  \"data\":{\"labels\":[");
  std::vector<std::string_view> cells;
  std::string number;
  for (size_t r = 1; r < file.size(); ++r) {
    web::Split_archive_row(file[r], cells);
    lines.push_back("  " + Quoted(cells.empty() ? std::string_view() : cells[0]) + (r + 1 < file.size() ? "," : ""));
    for (size_t k = 0; k < drawn.size(); ++k) {
      const size_t c = drawn[k];
      if (r > 1) data[k] += ',';
      data[k] += c < cells.size() && FeedNumber(cells[c], number) ? number : std::string("null");
    }
  }
  lines.push_back("   ],");
  lines.push_back("    \"datasets\":[");
  for (size_t k = 0; k < drawn.size(); ++k) {
    const std::string color = array_color[drawn[k] % 10];
    std::string l = "{\"data\":[";
    l += data[k];
    l += "],\"label\": " + Quoted(names[drawn[k]]) + ",\"fill\":false,\"backgroundColor\": \"" + color +
         "\", \"borderColor\": \"" + color + "\"}";
    if (k + 1 < drawn.size()) l += ',';
    data[k].clear();
    data[k].shrink_to_fit();
    lines.push_back(std::move(l));
  }
  const std::string title =
      "График за " + web::Pad_digits(day.day, 2) + "." + web::Pad_digits(day.month, 2) + "." + web::Pad_digits(day.year, 4);
  lines.insert(
      lines.end(),
      {"\t\t ]", "  },", "   \"options\":{", "   \"title\":{\"text\":\"" + title + "\",\"display\":true},",
       "\t\t\"responsive\":true,",
       "\t\t\"tooltips\":{\"backgroundColor\":\"rgba(0,0,0,0.8)\",\"mode\":\"index\",\"intersect\":false},",
       "\t\t\"hover\":{\"mode\":\"nearest\",\"intersect\":true},", "\t\t\"scales\":{",
       "\t\t  \"xAxes\":[{\"type\":\"category\",\"display\":true,\"scaleLabel\":{\"display\":true,\"labelString\":"
       "\"Время\"}}],",
       "\t\t\"yAxes\":[{\"type\":\"linear\",\"display\":true,\"scaleLabel\":{\"display\":true,\"labelString\":"
       "\"Значения\"}}]",
       "\t\t\t    }", "\t}", "}"});
}
