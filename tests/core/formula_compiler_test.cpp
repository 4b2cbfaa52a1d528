#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "core/arrays_vars.h"
#include "core/tag_lookup.h"
#include "platform/date_time.h"
#include "core/formula.h"

namespace {

constexpr double kFails = kFormulaNoResult;

class FormulaCompiler : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetArraysVars();
    platform::SetNowForTests([] { return platform::EncodeDateTime(2024, 3, 15, 14, 5, 7, 250); });
    SetFormulaRandomForTests([] { return 0.55; });
  }
  void TearDown() override {
    platform::SetNowForTests(nullptr);
    SetFormulaRandomForTests(nullptr);
  }
  void Add(const std::string& name, const std::string& text) {
    ++kolTXT;
    Tx[kolTXT].perem = name;
    Tx[kolTXT].Text = text;
  }
  void AddStandardTags() {
    const std::pair<const char*, const char*> tags[] = {
        {"a", "10"},        {"b", "4"},          {"c", "2"},        {"Mot", "6"},     {"Motor1", "77"},
        {"t", "0"},         {"ake", "3.7"},      {"tor", "5"},      {"fact", "3"},    {"flagT", "True"},
        {"flagF", "False"}, {"bad", "??"},       {"failed", "???"}, {"empty", ""},    {"A", "B"},
        {"B", "A"},         {"comma", "1,5"},    {"calc", "a*2"},   {"dup", "1"},     {"dup", "2"},
        {"x", "99"},        {"pi", "5"},         {"min", "42"},     {"MINUS", "-3"},  {"sp", " 12"},
        {"self", "self+1"}, {"NAME", "7"},       {"Насос", "3"},    {"m12345", "-12345"},
        {"tagX", "x*3"},    {"big", "1e20"},     {"inf", "INF"},    {"Dx", "A+1"},
    };
    for (const auto& t : tags) Add(t.first, t.second);
    Rebuild_tag_index();
    std::lock_guard<std::mutex> g(Izmen_Val_lock);
    Izmen_Val_New = "12";
    Izmen_Val_Old = "2,5";
  }
};

struct CompileCase {
  const char* text;
  double x;
  double want;  // kFails: the evaluation fails
  int flag;
};

TEST_F(FormulaCompiler, Table) {
  AddStandardTags();
  const double pi = 3.14159265358979323846;
  const CompileCase cases[] = {
      // numbers, blanks, empty operands, unary minus
      {"", 0, 0, 0},
      {"   ", 0, 0, 0},
      {"42", 0, 42, 0},
      {"1 + 2", 0, 3, 0},
      {" 2.5e1 ", 0, 25, 0},
      {"-5", 0, -5, 0},
      {"-x", 3, -3, 0},
      {"5-", 0, 5, 0},
      {"*3", 0, 0, 0},
      {"2*-3", 0, -3, 0},  // splits at the minus: (2*0)-3
      {"2^-1", 0, 0, 0},   // (2^0)-1
      {"1e-5", 0, 0.00001, 0},
      {"2*1e-5", 0, -5, 1},  // (2*1e)-5 with 1e an unknown tag
      {"1,5", 0, 0, 1},      // no number, no operator: a tag name
      {".5+5.", 0, 5.5, 0},
      // variables and keywords
      {"x*0.1", 250, 25, 0},
      {"y", 7, 0, 0},
      {"z", 7, 0, 0},
      {"x", 1.5, 1.5, 0},  // a tag named x is not looked up
      {"pi", 0, pi, 0},
      {"e", 0, 2.718281828459045, 0},
      {"pi2", 0, 0, 1},
      // operator order and the rightmost split
      {"a-b+c", 0, 8, 0},
      {"a-b-c", 0, 4, 0},
      {"a/b*c", 0, 5, 0},
      {"a/b/c", 0, 1.25, 0},
      {"2+3*4", 0, 14, 0},
      {"2*3^2", 0, 18, 0},
      {"2^3^2", 0, 64, 0},  // (2^3)^2
      {"1<2+5", 0, 1, 0},
      {"2>1", 0, 1, 0},
      {"1=1.0", 0, 1, 0},
      {"1<>1", 0, 0, 0},
      {"3<=3", 0, 1, 0},
      {"(a>1)and(b<2)", 0, 0, 0},
      {"(a>1)and(b>2)", 0, 1, 0},
      {"(a>5)=0", 0, 0, 0},
      {"not(1)", 0, -2, 0},
      {"6and3", 0, 2, 0},
      {"6 or 3", 0, 7, 0},
      {"6 eor 3", 0, 5, 0},
      {"7 div 2", 0, 3, 0},
      {"-7 div 2", 0, -3, 0},  // 0-(7 div 2)
      {"7 mod -2", 0, kFails, 1},  // (7 mod 0)-2: the minus splits first
      {"-1 shr 60", 0, 0, 0},      // 0-(1 shr 60)
      {"not -1", 0, -2, 0},        // not(0)-1
      {"0^-1", 0, -1, 0},          // (0^0)-1
      {"(-2)^-1", 0, 0, 0},        // ((-2)^0)-1
      {"(-2)^(-1)", 0, -0.5, 0},
      {"2^3 mod 5", 0, 3, 0},
      {"1 shl 4", 0, 16, 0},
      {"1e20 and 1", 0, kFails, 1},
      // parentheses
      {"(a+b)*2", 0, 28, 0},
      {"((x))", 3, 3, 0},
      {"(x)(y)", 0, 0, 1},  // becomes the tag name x)(y
      {"(1+2", 0, 2, 0},    // the "+" has a balanced rest: "(1" loses both characters
      {"((1+2)", 0, 2, 0},
      {"1+(2", 0, 0, 1},    // the "+" is rejected by its rest alone: a tag name
      {"(", 0, 0, 0},
      {"()", 0, 0, 0},
      {"sqrt(16)+1", 0, 5, 0},
      {"round(-0.5)", 0, 0, 0},
      {"int(-2.7)", 0, -2, 0},
      {"frac(-2.75)", 0, -0.75, 0},
      {"fac(5)", 0, 120, 0},
      {"(-8)^(1/3)", 0, kFails, 0},
      {"ln(-1)", 0, kFails, 0},
      {"x mod 0", 5, kFails, 0},
      {"x div 0.5", 5, kFails, 0},
      {"x/0", 5, kFails, 0},
      {"sin", 0, 0, 0},  // no character is needed after the word
      {"not", 0, -1, 0},
      {"sinpi", 0, std::sin(pi), 0},
      {"sqrtsqrt16", 0, 2, 0},
      {"abs-3", 0, -3, 0},  // (abs 0)-3
      // operator words inside names
      {"Motor1", 0, 7, 0},   // Mot or 1
      {"cost", 0, 1, 0},     // cos(t)
      {"intake", 0, 3, 0},   // int(ake)
      {"factor", 0, 1, 0},   // fac(t) or nothing: "or" splits before the prefix is seen
      {"min", 0, 5, 0},      // the clock's minute, not the tag
      {"NAME", 0, 7, 0},
      {"Насос*2", 0, 6, 0},
      // clock words and random numbers
      {"year", 0, 2024, 0},
      {"month", 0, 3, 0},
      {"day", 0, 15, 0},
      {"hour", 0, 14, 0},
      {"sec", 0, 7, 0},
      {"msec", 0, 250, 0},
      {"rnd", 0, 0.55, 0},
      {"rnd5", 0, 2, 0},
      {"rnd10", 0, 5, 0},
      {"rnd(10)", 0, 5, 0},
      {"rnd0", 0, 0, 0},
      {"rnd-10", 0, 0.55 - 10, 0},  // rnd - 10
      {"rnd(-10)", 0, -5, 0},
      // tag values
      {"a+b", 0, 14, 0},
      {"2*MINUS", 0, -6, 0},
      {"flagT+flagF", 0, 1, 0},
      {"bad", 0, 0, 1},
      {"failed+1", 0, 1, 1},
      {"empty+1", 0, 1, 1},
      {"comma", 0, 1.5, 1},  // ',' becomes '.', but the lookup said "not a number"
      {"calc", 0, 20, 1},    // a value that is a formula is compiled
      {"expr", 0, 1, 1},     // exp(r), r unknown
      {"tagX", 2, 6, 1},     // ... with this evaluation's x
      {"sp", 0, 12, 1},      // leading blanks: a number for the operand, not for the lookup
      {"dup", 0, 1, 0},
      {"m12345", 0, -12345, 1},
      {"nosuch", 0, 0, 1},
      {"big", 0, 1e20, 0},
      {"inf", 0, 0, 1},  // INF is no number: an unknown tag in turn
      {"A", 0, 0, 1},    // A -> B -> A ends
      {"Dx", 0, 1, 1},   // Dx -> A+1 -> B -> A (already resolving) -> 0
      {"self", 0, 1, 1},
      {"Всегда*5", 0, 5, 0},
      {"Value+1", 0, 13, 0},
      {"value_old", 0, 2.5, 0},
      {"Тек_пер_стар_зн-е", 0, 0, 1},  // the hyphen splits it
  };
  for (const auto& c : cases) {
    int32_t flag = 0;
    double r = EvaluateFormula(c.text, c.x, flag);
    if (c.want == kFails) {
      EXPECT_EQ(r, kFormulaNoResult) << c.text;
      EXPECT_EQ(flag, 1) << c.text;
      continue;
    }
    EXPECT_DOUBLE_EQ(r, c.want) << c.text;
    EXPECT_EQ(flag, c.flag) << c.text;
  }
}

TEST_F(FormulaCompiler, ApiContract) {
  AddStandardTags();
  // The flag is ORed into what the caller holds; a good evaluation leaves it as it is.
  int32_t flag = 0;
  TFormulaObject* o = evalobj::init("nosuch+x", flag);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(evalobj::eval1d(o, 2, flag), 2);
  evalobj::done(o);
  // The object keeps the tag values of the moment it was built.
  flag = 0;
  o = evalobj::init("a*x", flag);
  Tx[1].Text = "1000";
  EXPECT_EQ(evalobj::eval1d(o, 2, flag), 20);
  EXPECT_EQ(evalobj::eval1d(o, 3, flag), 30);
  EXPECT_EQ(flag, 0);
  evalobj::done(o);
  // A failing evaluation sets the flag and gives the no-result mark.
  flag = 0;
  o = evalobj::init("x/0", flag);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(evalobj::eval1d(o, 1, flag), kFormulaNoResult);
  EXPECT_EQ(flag, 1);
  evalobj::done(o);
  flag = 0;
  EXPECT_EQ(evalobj::eval1d(nullptr, 1, flag), kFormulaNoResult);
  EXPECT_EQ(flag, 1);
  evalobj::done(nullptr);
}

TEST_F(FormulaCompiler, LeftOperandIsEvaluatedFirst) {
  std::vector<double> seq = {0.1, 0.2};
  size_t i = 0;
  SetFormulaRandomForTests([&] { return seq[i++ % seq.size()]; });
  int32_t flag = 0;
  EXPECT_DOUBLE_EQ(EvaluateFormula("rnd+rnd*10", 0, flag), 0.1 + 2.0);
  EXPECT_EQ(flag, 0);
}

TEST_F(FormulaCompiler, DefaultRandomSource) {
  SetFormulaRandomForTests(nullptr);
  for (int k = 0; k < 200; ++k) {
    int32_t flag = 0;
    double r = EvaluateFormula("rnd", 0, flag);
    EXPECT_GE(r, 0);
    EXPECT_LT(r, 1);
    double n = EvaluateFormula("rnd(10)", 0, flag);
    EXPECT_EQ(n, std::floor(n));
    EXPECT_GE(n, 0);
    EXPECT_LE(n, 9);
    EXPECT_EQ(flag, 0);
  }
}

std::string Nest(int levels, const std::string& core) {
  return std::string(levels, '(') + core + std::string(levels, ')');
}

TEST_F(FormulaCompiler, NestingIsBounded) {
  int32_t flag = 0;
  EXPECT_EQ(EvaluateFormula(Nest(kFormulaMaxDepth, "x"), 4, flag), 4);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(EvaluateFormula(Nest(kFormulaMaxDepth + 1, "x"), 4, flag), kFormulaNoResult);
  EXPECT_EQ(flag, 1);
  // Functions and operators nest as well.
  std::string fn;
  for (int i = 0; i < 200; ++i) fn += "abs";
  flag = 0;
  EXPECT_EQ(EvaluateFormula(fn + "x", 4, flag), kFormulaNoResult);
  EXPECT_EQ(flag, 1);
  std::string sum = "1";
  for (int i = 0; i < 200; ++i) sum += "+1";
  flag = 0;
  EXPECT_EQ(EvaluateFormula(sum, 0, flag), kFormulaNoResult);
  EXPECT_EQ(flag, 1);
  // Huge texts end quickly.
  auto t0 = std::chrono::steady_clock::now();
  flag = 0;
  EvaluateFormula(Nest(20000, "x"), 0, flag);
  EvaluateFormula(std::string(40000, '-'), 0, flag);
  EXPECT_EQ(flag, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST_F(FormulaCompiler, ReferencedValuesAreBounded) {
  const std::string ok = "1+1" + std::string(kFormulaMaxValueText - 3, ' ');
  Add("fits", ok);
  Add("long", ok + " ");
  // Each value names the next tag eight times: the tree would grow to 8^8 nodes.
  for (char c = 'P'; c <= 'W'; ++c) {
    std::string v;
    for (int i = 0; i < 8; ++i) v += std::string(i ? "+" : "") + static_cast<char>(c + 1);
    Add(std::string(1, c), v);
  }
  Add("X", "1");
  Rebuild_tag_index();
  int32_t flag = 0;
  EXPECT_EQ(EvaluateFormula("fits", 0, flag), 2);
  EXPECT_EQ(flag, 1);
  flag = 0;
  EXPECT_EQ(EvaluateFormula("long", 0, flag), kFormulaNoResult);
  EXPECT_EQ(flag, 1);
  auto t0 = std::chrono::steady_clock::now();
  flag = 0;
  EXPECT_EQ(EvaluateFormula("P", 0, flag), kFormulaNoResult);
  EXPECT_EQ(flag, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST_F(FormulaCompiler, ChangedValuesAreReadAtEachCompilation) {
  Add("a", "1");
  Rebuild_tag_index();
  int32_t flag = 0;
  EXPECT_EQ(EvaluateFormula("a+1", 0, flag), 2);
  Tx[1].Text = "41";
  EXPECT_EQ(EvaluateFormula("a+1", 0, flag), 42);
  platform::SetNowForTests([] { return platform::EncodeDateTime(2025, 1, 2, 23, 59, 58, 999); });
  EXPECT_EQ(EvaluateFormula("hour*100+min", 0, flag), 2359);
  EXPECT_EQ(flag, 0);
}

}  // namespace
