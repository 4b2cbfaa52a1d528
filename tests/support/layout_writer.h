// Writes a configuration file through its layout (core/file_layout.h) from the tests' own
// records: tables are std::vector or std::array, a count line gives the table's size, and a
// number or flag is written as the number it holds, so a test can write what the loader would
// refuse or repair.
#pragma once
#include <array>
#include <climits>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/file_layout.h"
#include "platform/number_text.h"
#include "platform/string_list.h"

namespace testlayout {

using layout::Line;

class Writer : public layout::VisitorBase<Writer> {
 public:
  // Only the first `sections` sections are written.
  explicit Writer(int sections = INT_MAX) : maxSections_(sections) {}

  void Section(const char*, const char*) { open_ = ++sections_ <= maxSections_; }
  template <class T>
  void Int(const T& x, const Line&) {
    Put(Number(x));
  }
  template <class T>
  void Flag(const T& x, const Line&) {
    Put(Number(x));
  }
  void Real(double x, const Line&) { Put(platform::FloatToText(x)); }
  // A real given as its text, as the file holds it.
  void Real(const std::string& x, const Line&) { Put(x); }
  void Text(const std::string& x, const Line&) { Put(x); }
  void List(const platform::StringList& x, const Line&) { Put(platform::ListToCommaText(x)); }
  // The numbers go on one line, separated by blanks.
  template <class F>
  void Numbers(const Line&, F&& fn) {
    numbers_ = std::string();
    fn(*this);
    std::string line = std::move(*numbers_);
    numbers_.reset();
    Put(line);
  }
  template <class Tab>
  int32_t Count(const Tab& t, const Line&) {
    Put(std::to_string(t.size()));
    return static_cast<int32_t>(t.size());
  }
  template <class Tab, class F>
  void Entries(const Tab& t, int32_t, const char* per, F&& fn) {
    Each(t, per, fn);
  }
  template <class Tab, class F>
  void Each(const Tab& t, const char*, F&& fn) {
    int32_t i = 0;
    for (const auto& e : t) layout::CallEntry(fn, e, ++i);
  }
  int32_t CappedCount(const int32_t& x, int32_t, const Line& l) {
    Int(x, l);
    return x;
  }
  // Cells given as [column][row]; a missing cell is an empty line.
  template <class R>
  void Cells(const R& r, int32_t cols, int32_t rows, const Line& l) {
    for (int32_t c = 0; c < cols; ++c)
      for (int32_t w = 0; w < rows; ++w) {
        const bool has = c < static_cast<int32_t>(r.cells.size()) && w < static_cast<int32_t>(r.cells[c].size());
        Text(has ? r.cells[c][w] : std::string(), l);
      }
  }

  std::string Take() { return std::move(out_); }

 private:
  template <class T>
  static std::string Number(const T& x) {
    return std::to_string(static_cast<long long>(x));
  }
  void Put(const std::string& s) {
    if (numbers_) {
      if (!numbers_->empty()) *numbers_ += ' ';
      *numbers_ += s;
      return;
    }
    if (!open_) return;
    if (s.find_first_of("\r\n") != std::string::npos) throw std::invalid_argument("a value holds a line end");
    out_ += s;
    out_ += '\n';
  }

  std::string out_;
  int sections_ = 0;
  int maxSections_;
  bool open_ = true;
  std::optional<std::string> numbers_;  // the number line being gathered
};

}  // namespace testlayout
