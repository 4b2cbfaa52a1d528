// The day that the journal and archive feeds and pages look back at, that day's files, and
// the cell rules both read them with.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "platform/text_file_lines.h"

namespace web {

struct TChosenDay {
  int year = 0, month = 0, day = 0;
};

// The day a raw query asks for: the keys "p_year=", "p_mounth=" and "p_day=" (first
// occurrence, value up to the next '&'), today's part where a key is missing or its value is
// no integer; each part is held as an unsigned 16-bit number. Throws when the three form no
// date (year 1..9999).
TChosenDay Chosen_day(std::string_view query);
// Today by the local clock.
TChosenDay Today();

// Zero-padded decimal: Pad_digits(5, 2) is "05".
std::string Pad_digits(int v, int width);
// The full path of a file in the day folder of `d`.
std::string Chosen_day_file(const TChosenDay& d, const std::string& name);
// A file of the day a raw query asks for, read line by line as often as needed: its byte order
// mark decides the encoding (UTF-8 without one), invalid sequences are repaired, and every
// reading gives the lines the file held when it was opened.
class TChosenDayFile {
 public:
  // Throws as Chosen_day does, or when the file exists but cannot be opened.
  TChosenDayFile(std::string_view query, const char* name);
  // From the first line again; false when the file is missing.
  bool Start();
  const TChosenDay day;
  const std::string path;
  platform::TTextFileLines file;

 private:
  bool present_ = false;
};

// A number in fixed notation with exactly two decimals, rounded half away from zero on its
// shortest decimal text (2.345 gives 2.35, 7 gives 7.00; "-0.00" is written "0.00").
void Two_decimals(double v, std::string& out);
// The same for a number text; false when the text is no number.
bool Format_two_decimals(std::string_view text, std::string& out);

// Position of the first '"' of a text, else of its first '\''; npos when it holds neither.
size_t Find_quote(std::string_view s);

// The cells of an archive row: each text ended by ';'; the text after the last ';' is not a
// cell. `cells` is cleared first.
void Split_archive_row(std::string_view row, std::vector<std::string_view>& cells);

}  // namespace web
