// Texts from outside (values, names, paths, peer texts, driver messages) as they may stand in
// one log line.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// CR, LF, tab and the other control characters escaped (\r, \n, \t, \xHH), invalid UTF-8
// replaced, and the text cut after `max_chars` characters with a marker: a text can neither
// start a line of its own nor flood the log.
std::string ForLog(std::string_view text, size_t max_chars = 200);

}  // namespace platform
