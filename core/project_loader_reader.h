// The line reader of the project file: numbers, texts and comma lists, one sequential pass
// over the file held whole in memory.
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/string_list.h"

namespace gpr {

// A value that cannot be read; carries the line where it stood.
class ReadError : public std::runtime_error {
 public:
  ReadError(const char* reason, int line) : std::runtime_error(reason), line_(line) {}
  int line() const { return line_; }

 private:
  int line_;
};

inline constexpr const char* kInvalidNumber = "Invalid numeric input";
inline constexpr const char* kInvalidCount = "Invalid count";

class Reader {
 public:
  // The reader keeps a view: the bytes must outlive it.
  explicit Reader(std::string_view data) : d_(data) {}
  explicit Reader(const char* data) : d_(data) {}
  explicit Reader(std::string&&) = delete;

  // Integer line: blanks and line ends before it are skipped, the token runs to the next
  // character of code 32 or lower and must be wholly an integer, the rest of the line is
  // dropped. At the end of the file: 0.
  int32_t Int() {
    int32_t v = IntItem();
    EndLine();
    return v;
  }
  bool Flag() { return Int() == 1; }
  double Real() {
    double v = RealItem();
    EndLine();
    return v;
  }
  // One number of a number line; the caller ends the line with EndLine().
  int32_t IntItem();
  double RealItem();
  void EndLine();

  // The whole line without its line end; CRs dropped, invalid UTF-8 replaced with U+FFFD.
  // At the end of the file: "".
  std::string Text();
  // A text line read and dropped.
  void SkipText() { RawLine(); }
  // A list line in comma form.
  platform::StringList List();

  // 1-based number of the line the reader stands on.
  int Line() const { return line_; }
  bool AtEnd() const { return pos_ >= d_.size(); }
  // For entry loops: false at the end of the file (which then counts as read past).
  bool More() {
    if (pos_ < d_.size()) return true;
    MarkPastEnd();
    return false;
  }
  // Some read found nothing left: the file ended before the value it wanted.
  bool ReadPastEnd() const { return past_end_; }
  int PastEndLine() const { return past_end_line_; }

 private:
  std::string_view RawLine();
  std::string_view Token();
  void MarkPastEnd() {
    if (!past_end_) {
      past_end_ = true;
      past_end_line_ = line_;
    }
  }

  std::string_view d_;
  size_t pos_ = 0;
  int line_ = 1;
  bool past_end_ = false;
  int past_end_line_ = 0;
};

// Clean text of a raw line: CRs removed, invalid UTF-8 replaced.
std::string CleanText(std::string_view raw);

}  // namespace gpr
