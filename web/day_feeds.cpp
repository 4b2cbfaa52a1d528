/*
 * Writes the three day feeds as JSON text, line by line, while reading the chosen day's file.
 * Day_feed picks the source; its constructor fixes the day and the file, and each Write starts
 * reading again from the first line. The journal feed splits lines into time and event, while the
 * two archive feeds share StartArchive, the header scan and the number rule. The chart feed must
 * put all labels before the first dataset, so it gathers column values during the label pass and
 * rereads the file when they outgrow the budget. The Ask_json functions collect the same output
 * into a list.
 */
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
  // On false, out keeps its old content, so callers must choose another text: the analog feed
  // sends the cell as it stands, the chart sends null.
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

// Does the work of Quoted in a buffer the caller keeps, so that a long file does not need a new
// string for each cell.
void PutQuoted(TLineWriter& out, std::string_view s, std::string& scratch) {
  scratch.assign(1, '"');
  platform::AppendJsonEscaped(scratch, s);
  scratch += '"';
  out.Put(scratch);
}

class TRegFeed : public TLineSource {
 public:
  explicit TRegFeed(const std::string& query) : day_(query, "reg.txt") {}
  void Write(TLineWriter& out) override {
    // A missing file still gives a valid array with one placeholder row numbered "0"; an existing
    // but empty file gives an empty array.
    if (!day_.Start()) {
      for (const char* l : {"[", "  {", "    \"N\": \"0\",", "    \"Время\": \"Нет данных\",",
                            "    \"Событие\": \"Нет файла \"", "  }", "]"})
        out.Line(l);
      return;
    }
    out.Line("[");
    std::string time, event, scratch;
    std::string_view line;
    for (size_t i = 1; day_.file.Next(line); ++i) {
      Get_time_and_event(line, time, event);
      out.Line("  {");
      out.Put("    \"N\": \"");
      out.Put(std::to_string(i));
      out.Line("\",");
      out.Put("    \"Время\": ");
      PutQuoted(out, time, scratch);
      out.Line(",");
      out.Put("    \"Событие\": ");
      PutQuoted(out, event, scratch);
      out.EndLine();
      // Last() is asked after Next, so it tells whether the line just written was the final one,
      // which must have no comma after it.
      out.Line(day_.file.Last() ? "  }" : "  },");
    }
    out.Line("]");
  }

 private:
  web::TChosenDayFile day_;
};

// The archive feeds: a header line and at least one row, else nothing at all.
bool StartArchive(web::TChosenDayFile& day, std::string& header) {
  std::string_view h;
  if (!day.Start() || !day.file.Next(h)) return false;
  header.assign(h);
  // With a header but no rows the answer is false, and the feed then writes no line, not even the
  // brackets.
  return !day.file.Last();
}

class TAnalogFeed : public TLineSource {
 public:
  explicit TAnalogFeed(const std::string& query) : day_(query, "archiv.csv") {}
  void Write(TLineWriter& out) override {
    std::string header;
    if (!StartArchive(day_, header)) return;
    platform::StringList keys = Archive_header_names(header);
    // The keys are cleaned and quoted once, ahead of the rows. Dots are replaced too: "T.1 (C)"
    // becomes "T_1 _C_". Columns whose cleaned names are equal repeat the same key.
    for (std::string& k : keys) k = Quoted(Good_str_name_comment(k, false));
    out.Line("[");
    std::vector<std::string_view> cells;
    std::string number, scratch;
    std::string_view row;
    while (day_.file.Next(row)) {
      out.Line("  {");
      web::Split_archive_row(row, cells);
      // A short row gives an object with fewer keys, and cells beyond the header's names are
      // dropped.
      const size_t n = std::min(cells.size(), keys.size());
      for (size_t c = 0; c < n; ++c) {
        out.Put("  ");
        out.Put(keys[c]);
        out.Put(": ");
        // Numbers go out as quoted text, "12.3" as "12.30". A cell that FeedNumber rejects,
        // including -123456, keeps its original text.
        PutQuoted(out, FeedNumber(cells[c], number) ? std::string_view(number) : cells[c], scratch);
        if (c + 1 < n) out.Put(",");
        out.EndLine();
      }
      out.Line(day_.file.Last() ? "  }" : "  },");
    }
    out.Line("]");
  }

 private:
  web::TChosenDayFile day_;
};

class TChartFeed : public TLineSource {
 public:
  explicit TChartFeed(const std::string& query) : day_(query, "archiv.csv") { Get_array_from_str_rh(query, wanted_); }
  void Write(TLineWriter& out) override {
    std::string header;
    if (!StartArchive(day_, header)) return;
    if (!planned_) Plan(header);
    const size_t budget = Day_feed_limits.ChartHeldBytes;
    out.Line("{");
    out.Line("  \"type\":\"line\",");
    out.Line("  \"data\":{\"labels\":[");
    // The labels, and the drawn columns' values while they fit.
    std::vector<std::string> held(drawn_.size());
    // The exact length of each column's joined values: "1.00" and "null" count 4 + 1 + 4 = 9 bytes
    // for "1.00,null". Counting goes on after the held values are dropped, because the batches
    // below are planned from it.
    std::vector<uint64_t> sizes(drawn_.size(), 0);
    bool allHeld = true;
    uint64_t heldBytes = 0;
    std::vector<std::string_view> cells;
    std::string number, scratch;
    std::string_view row;
    for (bool first = true; day_.file.Next(row); first = false) {
      web::Split_archive_row(row, cells);
      out.Put("  ");
      // A row without cells still gets an empty label, and its values become null, so the labels
      // and each dataset keep the same length.
      PutQuoted(out, cells.empty() ? std::string_view() : cells[0], scratch);
      if (!day_.file.Last()) out.Put(",");
      out.EndLine();
      for (size_t k = 0; k < drawn_.size(); ++k) {
        const std::string_view v = Value(cells, drawn_[k], number);
        sizes[k] += v.size() + (first ? 0 : 1);
        if (!allHeld) continue;
        if (!first) held[k] += ',';
        held[k].append(v);
        heldBytes += v.size() + 1;
      }
      // Checked once per row, so the held text can pass the budget by one row's values before it
      // is released.
      if (allHeld && heldBytes > budget) {
        allHeld = false;
        std::vector<std::string>(drawn_.size()).swap(held);
      }
    }
    out.Line("   ],");
    out.Line("    \"datasets\":[");
    if (allHeld) {
      for (size_t k = 0; k < drawn_.size(); ++k) Dataset(out, k, &held[k], scratch);
    } else {
      // Columns in order, as many at a time as fit in one more reading of the file.
      for (size_t k = 0; k < drawn_.size();) {
        size_t end = k + 1;
        // With a budget of 100 and sizes 40, 50, 30 and 120, the first two columns share one
        // reading (90), the third goes alone because 30 + 120 is too much, and the fourth is
        // streamed. At least one column is taken each time, so the loop always advances.
        uint64_t batch = sizes[k];
        while (end < drawn_.size() && batch + sizes[end] <= budget) batch += sizes[end++];
        // Only a single column can exceed the budget here, since others join a batch only while
        // the sum fits.
        if (batch > budget) {
          Dataset(out, k, nullptr, scratch);
        } else {
          std::vector<std::string> values(end - k);
          ReadColumns(k, end, values);
          for (size_t j = k; j < end; ++j) Dataset(out, j, &values[j - k], scratch);
        }
        k = end;
      }
    }
    const web::TChosenDay& d = day_.day;
    const std::string title =
        "График за " + web::Pad_digits(d.day, 2) + "." + web::Pad_digits(d.month, 2) + "." + web::Pad_digits(d.year, 4);
    // The first two lines close the datasets and data opened above; the rest are fixed chart
    // options around the title.
    for (const std::string& l : std::initializer_list<std::string>{
             "\t\t ]", "  },", "   \"options\":{", "   \"title\":{\"text\":\"" + title + "\",\"display\":true},",
             "\t\t\"responsive\":true,",
             "\t\t\"tooltips\":{\"backgroundColor\":\"rgba(0,0,0,0.8)\",\"mode\":\"index\",\"intersect\":false},",
             "\t\t\"hover\":{\"mode\":\"nearest\",\"intersect\":true},", "\t\t\"scales\":{",
             "\t\t  \"xAxes\":[{\"type\":\"category\",\"display\":true,\"scaleLabel\":{\"display\":true,\"labelString\":"
             "\"Время\"}}],",
             "\t\t\"yAxes\":[{\"type\":\"linear\",\"display\":true,\"scaleLabel\":{\"display\":true,\"labelString\":"
             "\"Значения\"}}]",
             "\t\t\t    }", "\t}", "}"})
      out.Line(l);
  }

 private:
  // The columns drawn, fixed at the first writing so that every writing gives the same bytes.
  void Plan(const std::string& header) {
    names_ = Archive_header_names(header);
    platform::StringList tags;
    perem_rusname_to_en_name(names_, tags);
    // Column 0 supplies the labels and is never drawn. Tags run parallel to the names, so the
    // query is matched against the tag, or against the column name where no tag was found.
    for (size_t c = 1; c < names_.size(); ++c)
      if (Is_st_in_perem(tags[c], wanted_)) drawn_.push_back(c);
    planned_ = true;
  }

  // A drawn cell: two decimals when it is a number; a cell that is no number, and one that a
  // short row lacks, is null, so Chart.js leaves a gap there instead of plotting a reading.
  static std::string_view Value(const std::vector<std::string_view>& cells, size_t c, std::string& number) {
    // The view points into number and is valid only until the next call with the same buffer, so
    // it must be used or copied first.
    return c < cells.size() && FeedNumber(cells[c], number) ? std::string_view(number) : std::string_view("null");
  }

  // The values of drawn columns [from, to) from another reading of the file.
  void ReadColumns(size_t from, size_t to, std::vector<std::string>& values) {
    std::string header;
    // Rewinds the file and steps past the header, whose text is not needed here. This is done only
    // after the label pass has finished, as both use the same reader.
    StartArchive(day_, header);
    std::vector<std::string_view> cells;
    std::string number;
    std::string_view row;
    for (bool first = true; day_.file.Next(row); first = false) {
      web::Split_archive_row(row, cells);
      for (size_t k = from; k < to; ++k) {
        if (!first) values[k - from] += ',';
        values[k - from].append(Value(cells, drawn_[k], number));
      }
    }
  }

  // One dataset line; without held values they go out while the file is read again.
  void Dataset(TLineWriter& out, size_t k, const std::string* values, std::string& scratch) {
    const size_t c = drawn_[k];
    // The colour follows the column's place in the file, not in the selection, so a tag keeps its
    // colour whichever others are drawn. Colours repeat every ten columns: 3 and 13 share one.
    const std::string color = array_color[c % 10];
    out.Put("{\"data\":[");
    if (values) {
      out.Put(*values);
    } else {
      std::string header, number;
      StartArchive(day_, header);
      std::vector<std::string_view> cells;
      std::string_view row;
      for (bool first = true; day_.file.Next(row); first = false) {
        web::Split_archive_row(row, cells);
        if (!first) out.Put(",");
        out.Put(Value(cells, c, number));
      }
    }
    out.Put("],\"label\": ");
    PutQuoted(out, names_[c], scratch);
    out.Put(",\"fill\":false,\"backgroundColor\": \"" + color + "\", \"borderColor\": \"" + color + "\"}");
    if (k + 1 < drawn_.size()) out.Put(",");
    out.EndLine();
  }

  web::TChosenDayFile day_;
  platform::StringList wanted_;
  bool planned_ = false;
  platform::StringList names_;
  // Indexes into names_ and into a row's cells, in ascending order. The k used while writing
  // counts places in this list, not file columns.
  std::vector<size_t> drawn_;
};

}  // namespace

TDayFeedLimits Day_feed_limits;

void Get_time_and_event(std::string_view line, std::string& time, std::string& event) {
  // Only the first blank splits: "12:00:01 Pump on" gives "12:00:01" and "Pump on". A second blank
  // in a row would stay at the front of the event.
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
  // Only the first character is changed, so "12V" becomes "n2V".
  if (r[0] >= '0' && r[0] <= '9') r[0] = 'n';
  static const std::string_view kReplaced = "!@#$%^&*()-=+\\|/,<>?:;'\"`";
  // The replaced characters are all ASCII, so the bytes of multibyte UTF-8 letters never match and
  // such names stay whole.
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
  // Each pass removes at least one quote, so the scan ends on any input. For "A";"B" the first
  // pass drops the opening quote, takes A up to the closing one and cuts through the semicolon,
  // leaving "B" for the next pass.
  while (!h.empty() && web::Find_quote(h) != std::string::npos) {
    h.erase(web::Find_quote(h), 1);
    const size_t close = web::Find_quote(h);
    // A name whose quote is never closed takes the whole remaining text, semicolons included.
    names.push_back(close == std::string::npos ? h : h.substr(0, close));
    if (close != std::string::npos) h.erase(0, close + 1);
    size_t semi = h.find(';');
    // Without a semicolon the cut goes through the next single quote. In 'A''B' that removes the
    // opening quote of B, and the following pass then takes out its closing one and still yields
    // B.
    if (semi == std::string::npos) semi = h.find('\'');
    if (semi != std::string::npos) h.erase(0, semi + 1);
  }
  return names;
}

void perem_rusname_to_en_name(const platform::StringList& names, platform::StringList& tags) {
  tags = names;
  std::unordered_map<std::string, std::vector<size_t>> columns;
  // Columns are grouped by name, so the tag table is walked once, and columns that share a name
  // all receive the same tag.
  for (size_t j = 0; j < names.size(); ++j) columns[names[j]].push_back(j);
  // The display name is what the archive writes into its header.
  for (int32_t i = 1; i <= kolTXT; ++i) {
    auto it = columns.find(Tag_display_name(i));
    if (it == columns.end()) continue;
    // Later tags overwrite earlier ones, so the ascending order of the table decides which wins
    // when display names repeat.
    for (size_t j : it->second) tags[j] = Tx[static_cast<size_t>(i)].perem;
  }
}

std::unique_ptr<TLineSource> Day_feed(const std::string& name, const std::string& query) {
  if (name == "reg") return std::make_unique<TRegFeed>(query);
  if (name == "analog") return std::make_unique<TAnalogFeed>(query);
  if (name == "chart") return std::make_unique<TChartFeed>(query);
  return nullptr;
}

void Ask_json_reg(const std::string& /*name*/, const std::string& query, platform::StringList& lines) {
  // The fixed name always yields a feed, so the pointer is not null, and the temporary lives until
  // Write_lines returns. The same holds for the two functions below.
  Write_lines(*Day_feed("reg", query), lines);
}

void Ask_json_analog(const std::string& /*name*/, const std::string& query, platform::StringList& lines) {
  Write_lines(*Day_feed("analog", query), lines);
}

void Ask_json_chart(const std::string& /*name*/, const std::string& query, platform::StringList& lines) {
  Write_lines(*Day_feed("chart", query), lines);
}
