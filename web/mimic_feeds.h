// The live JSON feeds of the mimic server: a scheme's tags, all tags, named tags, archived
// analog tags and the alarm list.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/string_list.h"

// The value text cut to n decimals after its first '.' (else ','); an exponent is kept.
std::string Format_tx_dot(const std::string& text, int32_t n);
// Appends the feed value of a value text (cut to 2 decimals), escaped as a JSON string.
void AppendFeedValueEscaped(std::string& out, std::string_view text);

// The next two feeds are appended to the reply text itself, each line followed by LF.
// Feed of all tags; writes only for the names "all", "/" and "\".
void Ask_json_svg(const std::string& name, std::string& out);
// Feed of the scheme whose number the name is; false (nothing written) otherwise.
bool Ask_json_svg_optimized(const std::string& name, std::string& out);
// Values of the tags named in the query as val[]=name items (feed "getval").
void Ask_json_perems_from_user_array(const std::string& name, const std::string& query, platform::StringList& lines);
// The items after each key + "[]=" in the raw query, at most 101, '&' removed from each.
void Get_array_from_str_arr_PHP(const std::string& name, const std::string& query, const std::string& key,
                                platform::StringList& items);
// The analog tags the interval archive records (feed "perem").
void Ask_json_perems(const std::string& name, const std::string& query, platform::StringList& lines);
// The alarm list as the alarm scan last built it (feed "alarms"); nothing before the first scan.
void Ask_json_alarms(const std::string& name, const std::string& query, platform::StringList& lines);
// True when some entry of the list equals the text.
bool Is_st_in_perem(const std::string& text, const platform::StringList& list);
