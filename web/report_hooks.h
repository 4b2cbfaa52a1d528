// Builders that the mimic router calls: the journal and archive feeds (web/day_feeds.h) and the
// classic report pages (web/classic_pages.h). Each appends lines to the list it is given; a
// builder that appends nothing makes the router answer 404.
#pragma once
#include <string>

#include "platform/string_list.h"

// Feeds "reg", "analog", "chart" (name and raw query as the router gives them). They throw
// when the query names no existing date.
void Ask_json_reg(const std::string& name, const std::string& query, platform::StringList& lines);
void Ask_json_analog(const std::string& name, const std::string& query, platform::StringList& lines);
void Ask_json_chart(const std::string& name, const std::string& query, platform::StringList& lines);

// The classic report pages: head, body (page kind and raw query), foot.
void Ask_verh(const std::string& document, platform::StringList& lines);
void Ask_Alarm(const std::string& kind, const std::string& query, platform::StringList& lines);
void Ask_client(const std::string& kind, const std::string& query, platform::StringList& lines);
void Ask_Arch(const std::string& kind, const std::string& query, platform::StringList& lines);
void Ask_niz(const std::string& document, platform::StringList& lines);
