// Line lists as the system's string lists keep them.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace platform {

using StringList = std::vector<std::string>;

// Splits at CR LF, CR or LF; a line break at the very end adds no empty line,
// an empty text gives no line.
StringList SplitLines(std::string_view text);
// The same lines as views into `text`.
std::vector<std::string_view> SplitLineViews(std::string_view text);

// The lines, each followed by `eol`.
std::string JoinLines(const StringList& lines, std::string_view eol = "\n");

// Comma form of a list line: leading characters 1..32 skipped; an item beginning with '"'
// runs to the next undoubled '"' (doubled quotes stand for one); any other item runs to the
// next ',' or character of code 32 or lower; a trailing ',' adds a final empty item;
// an empty line gives an empty list.
StringList CommaTextToList(std::string_view line);

// The inverse: items that would not read back as themselves are quoted.
std::string ListToCommaText(const StringList& items);

}  // namespace platform
