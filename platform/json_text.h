// JSON string contents and JSON numbers, for every feed and document the daemon writes.
#pragma once
#include <string>
#include <string_view>

namespace platform {

// How characters below U+0020 are written: the short forms where JSON has one (\b \f \n \r
// \t, the rest as \u00XX), or always \u00XX.
enum class JsonControls { kShortForms, kUnicode };

// Escapes a text for a JSON string (without the quotes): a backslash before '"' and '\',
// control characters as `controls` says, every other byte as it is.
void AppendJsonEscaped(std::string& out, std::string_view s, JsonControls controls = JsonControls::kShortForms);
std::string JsonEscape(std::string_view s, JsonControls controls = JsonControls::kShortForms);
// True when the text is a JSON number as it stands.
bool IsJsonNumber(std::string_view s);

}  // namespace platform
