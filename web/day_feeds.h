// The feeds of a chosen day on the mimic server: "reg" (the event journal), "analog" (the
// interval archive, one object per row) and "chart" (a Chart.js 2 line chart of the archived
// tags the query names). The builders themselves are declared in web/report_hooks.h.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "platform/string_list.h"
#include "web/report_hooks.h"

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
