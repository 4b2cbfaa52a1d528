// The formula compiler: no tokenizer. At each level the splitter looks for the operator that
// divides the text into a left and a right operand, in a fixed order of operators, each at
// its rightmost occurrence with balanced parentheses behind it; operand texts that are not
// plain numbers become child nodes. All working state belongs to one compilation and one
// evaluation, so formulas are evaluated on many threads at once.
#include <cmath>
#include <cstring>
#include <forward_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/tag_lookup.h"
#include "platform/date_time.h"
#include "platform/number_text.h"
#include "core/formula.h"
#include "core/formula_ops.h"

using formula::EvalState;
using formula::OpFn;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kE = 2.71828182845904523536;

struct Node {
  int32_t f1 = -1;  // left child, -1 when the left operand is the value f1x
  int32_t f2 = -1;  // right child, -1 when the right operand is the value f2y
  double f1x = 0;
  double f2y = 0;
  OpFn f3 = formula::myid;
};

}  // namespace

struct TFormulaObject {
  std::vector<Node> nodes;  // nodes[0] is the root
  bool failed = false;      // compilation failed: every evaluation fails
};

namespace {

// A text counts as a number when the strict reader takes all of it after leading blanks.
bool IsNumber(std::string_view s, double& v) {
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  return platform::TryTextToFloat(s.substr(i), v);
}

inline bool StartsWith(std::string_view s, std::string_view w) {
  if (s.size() < w.size()) return false;
  for (size_t i = 0; i < w.size(); ++i)
    if (s[i] != w[i]) return false;
  return true;
}

constexpr int kOps = sizeof(formula::kBinaryOps) / sizeof(formula::kBinaryOps[0]);

// For each character, the operators of a table (indices in test order) whose text begins
// with it; each row ends with -1.
template <size_t N>
struct FirstCharIndex {
  int8_t ops[256][N + 1];
  explicit FirstCharIndex(const formula::NamedOp (&table)[N]) {
    for (auto& l : ops)
      for (auto& v : l) v = -1;
    for (size_t k = 0; k < N; ++k) {
      auto c = static_cast<unsigned char>(table[k].text[0]);
      int j = 0;
      while (ops[c][j] >= 0) ++j;
      ops[c][j] = static_cast<int8_t>(k);
    }
  }
};
// Built on first use: the operator tables live in another file.
const FirstCharIndex<kOps>& Starts() {
  static const FirstCharIndex<kOps> starts(formula::kBinaryOps);
  return starts;
}

// Finds, for each binary operator, its rightmost occurrence whose rest of the text has
// balanced parentheses, and gives the first operator in test order that has one. One
// backward pass serves all operators.
int FindSplit(std::string_view s, size_t& pos) {
  const size_t n = s.size();
  size_t found[kOps];
  bool have[kOps] = {};
  int best = kOps;
  // b1, b2, b3: balance of the text after p+1, p+2 and p+3 characters, kept while p goes down.
  int b1 = 0, b2 = 0, b3 = 0;
  const auto& starts = Starts();
  for (size_t p = n; p-- > 0;) {
    if (p + 1 < n) {
      b3 = b2;
      b2 = b1;
      char c1 = s[p + 1];
      b1 += c1 == '(' ? 1 : (c1 == ')' ? -1 : 0);
    }
    const int8_t* cand = starts.ops[static_cast<unsigned char>(s[p])];
    for (int j = 0; cand[j] >= 0 && cand[j] < best; ++j) {
      int k = cand[j];
      if (have[k]) continue;
      std::string_view op = formula::kBinaryOps[k].text;
      if (!StartsWith(s.substr(p), op)) continue;
      if ((op.size() == 1 ? b1 : op.size() == 2 ? b2 : b3) != 0) continue;
      have[k] = true;
      found[k] = p;
      best = k;
      break;  // the other operators starting here come later in the test order
    }
    if (best == 0) break;
  }
  if (best == kOps) return -1;
  pos = found[best];
  return best;
}

constexpr int kPrefixCount = sizeof(formula::kPrefixOps) / sizeof(formula::kPrefixOps[0]);
const FirstCharIndex<kPrefixCount>& PrefixStartsTable() {
  static const FirstCharIndex<kPrefixCount> table(formula::kPrefixOps);
  return table;
}

struct Compiler {
  TFormulaObject& obj;
  int32_t& EvalFlag;
  std::forward_list<std::string> texts;     // texts made while compiling (blanks deleted, values)
  std::vector<std::string_view> resolving;  // tag names whose value text is being compiled

  void Fail() {
    obj.failed = true;
    EvalFlag = 1;
  }

  // One operand: empty is 0, a number its value, else a child node. `guardName` is the tag
  // whose value text this operand is.
  void Operand(std::string_view text, int depth, std::string_view guardName, int32_t& child, double& value) {
    child = -1;
    value = 0;
    if (text.empty()) return;
    if (IsNumber(text, value)) return;
    value = 0;
    if (guardName.empty()) {
      child = Build(text, depth + 1);
      return;
    }
    if (text.size() > kFormulaMaxValueText) {
      Fail();
      return;
    }
    resolving.push_back(guardName);
    child = Build(text, depth + 1);
    resolving.pop_back();
  }

  int32_t Build(std::string_view s, int depth) {
    if (obj.failed) return -1;
    if (depth > kFormulaMaxDepth || obj.nodes.size() >= kFormulaMaxNodes) {
      Fail();
      return -1;
    }
    int32_t me = static_cast<int32_t>(obj.nodes.size());
    obj.nodes.emplace_back();
    OpFn op = formula::myid;
    std::string_view left, right, guard;
    double constant = 0;
    bool isConstant = false;

    bool blanksGone = false;
    for (;;) {
      if (s.empty()) {  // the constant 0
        isConstant = true;
        break;
      }
      if (!blanksGone) {
        blanksGone = true;
        if (s.find(' ') != std::string_view::npos) {
          std::string t;
          t.reserve(s.size());
          for (char c : s)
            if (c != ' ') t.push_back(c);
          texts.push_front(std::move(t));
          s = texts.front();
          if (s.empty()) continue;
        }
      }
      if (platform::TryTextToFloat(s, constant)) {
        isConstant = true;
        break;
      }
      size_t pos = 0;
      int k = FindSplit(s, pos);
      if (k >= 0) {
        op = formula::kBinaryOps[k].fn;
        left = s.substr(0, pos);
        right = s.substr(pos + formula::kBinaryOps[k].text.size());
        break;
      }
      if (s[0] == '(') {
        // Drop the first and the last character, whatever the last one is.
        if (++depth > kFormulaMaxDepth) {
          Fail();
          return -1;
        }
        s = s.size() >= 2 ? s.substr(1, s.size() - 2) : std::string_view();
        continue;
      }
      if (!Word(s, op, left, guard, constant, isConstant)) return -1;
      break;
    }

    if (isConstant) {
      obj.nodes[me].f1x = constant;
      return me;
    }
    int32_t c1, c2;
    double v1, v2;
    Operand(left, depth, guard, c1, v1);
    if (obj.failed) return -1;
    Operand(right, depth, {}, c2, v2);
    if (obj.failed) return -1;
    Node& n = obj.nodes[me];
    n.f3 = op;
    n.f1 = c1;
    n.f1x = v1;
    n.f2 = c2;
    n.f2y = v2;
    return me;
  }

  // The words of steps "prefix function" to "constant", in their order.
  bool Keyword(std::string_view s, OpFn& op, std::string_view& left, double& constant, bool& isConstant) {
    const auto& ps = PrefixStartsTable();
    for (int8_t k : ps.ops[static_cast<unsigned char>(s[0])]) {
      if (k < 0) break;
      const auto& p = formula::kPrefixOps[k];
      if (StartsWith(s, p.text)) {
        op = p.fn;
        left = s.substr(p.text.size());
        return true;
      }
    }
    if (s == "rnd") {
      op = formula::myrnd;
      return true;
    }
    int clock = s == "year" ? 1 : s == "month" ? 2 : s == "day" ? 3 : s == "hour" ? 4 : s == "min" ? 5
              : s == "sec" ? 6 : s == "msec" ? 7 : 0;
    if (clock) {
      platform::DateTimeParts t = platform::DecodeDateTime(platform::Now());
      const int parts[] = {0, t.year, t.month, t.day, t.hour, t.minute, t.second, t.msec};
      constant = parts[clock];
      isConstant = true;
      return true;
    }
    if (StartsWith(s, "rnd")) {
      op = formula::myrandom;
      left = s.substr(3);
      return true;
    }
    if (s == "x" || s == "y" || s == "z") {
      op = s == "x" ? formula::myevalx : s == "y" ? formula::myevaly : formula::myevalz;
      return true;
    }
    if (s == "pi" || s == "e") {
      constant = s == "pi" ? kPi : kE;
      isConstant = true;
      return true;
    }
    return false;
  }

  // Prefix functions, keywords, clock words, constants and tag names.
  bool Word(std::string_view s, OpFn& op, std::string_view& left, std::string_view& guard, double& constant,
            bool& isConstant) {
    // Every word begins with a lower-case ASCII letter; other texts are tag names at once.
    if (s[0] >= 'a' && s[0] <= 'z' && Keyword(s, op, left, constant, isConstant)) return true;
    // A tag name. One already being resolved further up counts as an unknown tag.
    for (std::string_view r : resolving) {
      if (r == s) {
        EvalFlag |= 1;
        isConstant = true;
        constant = 0;
        return true;
      }
    }
    bool numeric = false;
    TFind_Val fv = Find_value(s, constant, numeric);
    EvalFlag |= fv.flag;
    if (numeric) {
      isConstant = true;
      return true;
    }
    for (char& c : fv.value)
      if (c == ',') c = '.';
    if (fv.value.empty()) {
      isConstant = true;
      constant = 0;
      return true;
    }
    if (IsNumber(fv.value, constant)) {
      isConstant = true;
      return true;
    }
    texts.push_front(std::move(fv.value));
    left = texts.front();
    guard = s;
    return true;
  }
};

double Eval(const TFormulaObject& o, int32_t i, EvalState& st) {
  const Node& n = o.nodes[static_cast<size_t>(i)];
  double a = n.f1 >= 0 ? Eval(o, n.f1, st) : n.f1x;
  if (st.failed) return 0;
  double b = n.f2 >= 0 ? Eval(o, n.f2, st) : n.f2y;
  if (st.failed) return 0;
  return n.f3(st, a, b);
}

}  // namespace

namespace evalobj {

TFormulaObject* init(const std::string& text, int32_t& EvalFlag) {
  auto* obj = new TFormulaObject();
  try {
    obj->nodes.reserve(8);
    Compiler c{*obj, EvalFlag, {}, {}};
    c.Build(text, 0);
  } catch (...) {  // out of memory: the formula fails, nothing leaves the compiler
    obj->failed = true;
    EvalFlag = 1;
  }
  return obj;
}

double eval1d(TFormulaObject* obj, double x, int32_t& EvalFlag) {
  if (!obj || obj->failed || obj->nodes.empty()) {
    EvalFlag = 1;
    return kFormulaNoResult;
  }
  EvalState st;
  st.x = x;
  double r = Eval(*obj, 0, st);
  if (st.failed) {
    EvalFlag = 1;
    return kFormulaNoResult;
  }
  return r;
}

void done(TFormulaObject* obj) { delete obj; }

}  // namespace evalobj

double EvaluateFormula(const std::string& text, double x, int32_t& EvalFlag) {
  TFormulaObject* obj = evalobj::init(text, EvalFlag);
  double r = evalobj::eval1d(obj, x, EvalFlag);
  evalobj::done(obj);
  return r;
}
