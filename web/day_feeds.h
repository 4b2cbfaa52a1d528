// The feeds of a chosen day on the mimic server: "reg" (the event journal), "analog" (the
// interval archive, one object per row) and "chart" (a Chart.js 2 line chart of the archived
// tags the query names). Each is made line by line from its day file while it is written, so a
// day of any size takes bounded memory (the list builders of web/report_hooks.h collect the
// same lines).
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/string_list.h"
#include "web/report_hooks.h"
#include "web/streamed_lines.h"

// time := the text before the first blank, event := the text after it; a line without a blank
// is all time.
void Get_time_and_event(std::string_view line, std::string& time, std::string& event);

// An archive column name as an object key: a leading digit becomes 'n'; the characters
// ! @ # $ % ^ & * ( ) - = + \ | / , < > ? : ; ' " ` (and '.' unless keep_dot) become '_'.
std::string Good_str_name_comment(const std::string& name, bool keep_dot);

// The "rh[]=" values of a raw query, at most 101, every '&' removed from each.
void Get_array_from_str_rh(const std::string& query, platform::StringList& values);

// The column names of an archive header line (the feeds' scan: quotes are taken out one by
// one, so text before a quote joins the name that follows it).
platform::StringList Archive_header_names(std::string_view header);

// One tag name per column name: the last tag in table order whose display name equals the
// column name, else the column name itself.
void perem_rusname_to_en_name(const platform::StringList& names, platform::StringList& tags);

// The chart holds the values of the drawn columns while it writes the labels, up to this many
// bytes; a day beyond that is read again for its datasets, as many columns at a time as fit (a
// single column larger than that goes out while it is read). Tests make it small.
struct TDayFeedLimits {
  size_t ChartHeldBytes = 4 * 1024 * 1024;
};
extern TDayFeedLimits Day_feed_limits;

// The feed "reg", "analog" or "chart" for a raw query, its day and file fixed now; null for any
// other name. Throws when the query names no existing date or the day file exists but cannot
// be opened.
std::unique_ptr<TLineSource> Day_feed(const std::string& name, const std::string& query);
