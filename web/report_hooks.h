// Builders that the mimic router calls and that other parts of the web servers provide: the
// journal and archive feeds and the classic report pages. Each appends lines to the list it
// is given; a builder that appends nothing makes the router answer 404.
#pragma once
#include <string>

#include "platform/string_list.h"

// Feeds "reg", "analog", "chart" (name and raw query as the router gives them).
void Ask_json_reg(const std::string& name, const std::string& query, platform::StringList& lines);
void Ask_json_analog(const std::string& name, const std::string& query, platform::StringList& lines);
void Ask_json_chart(const std::string& name, const std::string& query, platform::StringList& lines);

// The classic report pages: head, body (page kind and raw query), foot.
void Ask_verh(const std::string& document, platform::StringList& lines);
void Ask_Alarm(const std::string& kind, const std::string& query, platform::StringList& lines);
void Ask_client(const std::string& kind, const std::string& query, platform::StringList& lines);
void Ask_Arch(const std::string& kind, const std::string& query, platform::StringList& lines);
void Ask_niz(const std::string& document, platform::StringList& lines);
