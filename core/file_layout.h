// The words in which line-by-line configuration files are laid out once, as code.
//
// A layout is a function template `Layout(V& v, P& p)` that walks a file's lines in their
// order and tells the visitor `v` what each line holds, with a name and a short description;
// `p` says where the values live. The loader runs a layout with a reading visitor over its
// tables, the tests' writer with a writing one over their own records, and Describer collects
// the lines for people. Every visitor offers:
//
//   Section(name, about)           a part of the file
//   Int / Flag / Real / Text / List(x, line)
//                                  one line holding one value
//   Numbers(line, fn)              one line of several numbers: fn(items), and items offers
//                                  Int / Flag / Real(x, line) and Count(table, line)
//   Count(table, line) -> n        a count line: the table gets n entries
//   Entries(table, n, per, fn)     the n entries of a count just read, each through fn
//   Table(table, line, per, fn)    Count and then Entries
//   Each(table, per, fn)           one block per entry of a table read before
//   When(cond, condition, fn)      lines that stand in the file only when cond holds
//   OnLoad(x, fn)                  what the loader does with x at this point (a fix-up); fn
//                                  takes x, or x and the loader's visitor; the other visitors
//                                  pass over it
//
// `fn` of Entries and Each takes the entry, or the entry and its number (from 1). A layout may
// ask for more where its file has more (the project file's CappedCount and Cells); Describer
// knows those too, and DescribeProjectLayout / DescribeModbusCfgLayout hand its list out.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace layout {

// What one line (or one number of a number line) holds.
struct Line {
  const char* name;             // the field it fills, as the code names it
  const char* about;            // for people: what it holds, what a switch does
  const char* label = nullptr;  // where a file names its numbers in error messages
  const char* unit = nullptr;   // the unit of a number, where it has one ("ms", "baud")
};

// A value the file carries and the loader reads and drops.
struct Skipped {};

// The value type of a setting, also of one the loader keeps in an atomic.
template <class T>
struct ValueOfT {
  using type = T;
};
template <class T>
struct ValueOfT<std::atomic<T>> {
  using type = T;
};
template <class T>
using ValueOf = typename ValueOfT<T>::type;

// Calls fn with an entry, and with its number when fn takes one.
template <class F, class E>
void CallEntry(F& fn, E& e, int32_t i) {
  if constexpr (std::is_invocable_v<F&, E&, int32_t>)
    fn(e, i);
  else
    fn(e);
}

// What every visitor shares; Derived gives the rest.
template <class Derived>
class VisitorBase {
 public:
  void Section(const char*, const char*) {}
  template <class Tab, class F>
  void Table(Tab&& t, const Line& line, const char* per, F&& fn) {
    const int32_t n = self().Count(t, line);
    self().Entries(t, n, per, fn);
  }
  template <class F>
  void When(bool cond, const char*, F&& fn) {
    if (cond) fn();
  }
  template <class T, class F>
  void OnLoad(T&&, F&&) {}

 private:
  Derived& self() { return static_cast<Derived&>(*this); }
};

// One line of a layout as Describer lists it.
struct LayoutLine {
  enum class Kind {
    kSection,  // name and about of a part of the file
    kInteger,
    kFlag,     // an integer: 1 is true, every other number false
    kReal,
    kText,
    kList,     // a list of texts in comma form
    kCount,    // the number of entries that follow
    kNumbers,  // a line of several numbers, listed one level deeper
    kCells,    // a grid of text lines, column by column
    kEntries,  // the entries of the count above, listed one level deeper; name: what one entry is
    kEach,     // one block per entry of a table read earlier, listed one level deeper
    kWhen,     // lines that stand only under the condition in about, listed one level deeper
  };
  Kind kind;
  int depth;  // 0 at the top; one more inside numbers, entries, blocks and conditions
  std::string name;
  std::string about;
  std::string label;  // how the file's error messages name a number, if they do
  std::string unit;   // the unit of a number, if it has one
  int repeat = 0;     // kEach over a fixed array: how many times its lines stand; else 0
};

const char* KindName(LayoutLine::Kind kind);

// Collects a layout's lines. It never reads or writes a value: entries are visited once, on a
// sample entry of the table's kind.
class Describer : public VisitorBase<Describer> {
 public:
  using Kind = LayoutLine::Kind;

  void Section(const char* name, const char* about) { Add(Kind::kSection, name, about); }
  template <class T>
  void Int(T&&, const Line& l) {
    Add(Kind::kInteger, l);
  }
  template <class T>
  void Flag(T&&, const Line& l) {
    Add(Kind::kFlag, l);
  }
  template <class T>
  void Real(T&&, const Line& l) {
    Add(Kind::kReal, l);
  }
  template <class T>
  void Text(T&&, const Line& l) {
    Add(Kind::kText, l);
  }
  template <class T>
  void List(T&&, const Line& l) {
    Add(Kind::kList, l);
  }
  // The numbers of the line are listed one level deeper, as lines of their own.
  template <class F>
  void Numbers(const Line& l, F&& fn) {
    Add(Kind::kNumbers, l);
    Nested([&] { fn(*this); });
  }
  template <class Tab>
  int32_t Count(Tab&&, const Line& l) {
    Add(Kind::kCount, l);
    return 1;
  }
  template <class Tab, class F>
  void Entries(Tab&& t, int32_t, const char* per, F&& fn) {
    Add(Kind::kEntries, per, "");
    OnSample(t, fn);
  }
  template <class Tab, class F>
  void Each(Tab&& t, const char* per, F&& fn) {
    Add(Kind::kEach, per, "");
    if constexpr (requires { std::tuple_size<std::remove_cvref_t<Tab>>::value; })
      lines_.back().repeat = static_cast<int>(std::tuple_size<std::remove_cvref_t<Tab>>::value);
    OnSample(t, fn);
  }
  template <class F>
  void When(bool, const char* condition, F&& fn) {
    Add(Kind::kWhen, "", condition);
    Nested(fn);
  }
  template <class T>
  int32_t CappedCount(T&&, int32_t, const Line& l) {
    Add(Kind::kCount, l);
    return 1;
  }
  template <class R>
  void Cells(R&&, int32_t, int32_t, const Line& l) {
    Add(Kind::kCells, l);
  }

  std::vector<LayoutLine> Take() { return std::move(lines_); }

 private:
  // The entry type of a table: the loader's tables name it, containers give value_type.
  template <class Tab, class = void>
  struct EntryOf {
    using type = typename Tab::value_type;
  };
  template <class Tab>
  struct EntryOf<Tab, std::void_t<typename Tab::Entry>> {
    using type = typename Tab::Entry;
  };

  template <class Tab, class F>
  void OnSample(Tab& t, F& fn) {
    using T = std::remove_cvref_t<Tab>;
    std::unique_ptr<typename EntryOf<T>::type> sample;
    if constexpr (requires { t.Sample(); })
      sample = t.Sample();
    else
      sample = std::make_unique<typename EntryOf<T>::type>();
    Nested([&] { CallEntry(fn, *sample, 0); });
  }
  template <class F>
  void Nested(F&& fn) {
    ++depth_;
    fn();
    --depth_;
  }
  void Add(Kind k, const Line& l) {
    Add(k, l.name, l.about);
    if (l.label) lines_.back().label = l.label;
    if (l.unit) lines_.back().unit = l.unit;
  }
  void Add(Kind k, const char* name, const char* about) {
    lines_.push_back({k, depth_, name ? name : "", about ? about : "", "", "", 0});
  }

  std::vector<LayoutLine> lines_;
  int depth_ = 0;
};

}  // namespace layout
