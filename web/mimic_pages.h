// The mimic page: head with its script and buttons, the drawing, the end.
#pragma once
#include <cstdint>
#include <string>

#include "platform/string_list.h"

// Appends the head and the body's first part (dialogs and buttons).
void Ask_verh_svg(const std::string& feed_name, const std::string& page_name, int32_t user, int32_t n,
                  platform::StringList& lines);
// Appends the drawing of the page's scheme; nothing when no scheme bears that name.
void Ask_sheme_svg(const std::string& page_name, platform::StringList& lines);
// Appends "</body>" and "</html>".
void Ask_niz_svg(const std::string& document, platform::StringList& lines);

