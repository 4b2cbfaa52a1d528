// Random fully parenthesised expressions over + - * / and the comparisons, evaluated by the
// formula compiler and by Lua 5.3; both must agree to the bit, and fail together.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "core/arrays_vars.h"
#include "core/formula.h"
#include "tests/core/lua_reference.h"

namespace {

// One expression in two notations, both strings grown from the same picks so they describe the
// same tree.
struct Expr {
  std::string formula;
  std::string lua;
};

class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  // Depth bounds the recursion; above zero, one pick in four still ends early in a leaf, so the
  // two sides can differ in height.
  Expr Make(int depth) {
    if (depth == 0 || Pick(4) == 0) return Leaf();
    Expr l = Make(depth - 1), r = Make(depth - 1);
    static const char* const kOps[] = {"+", "-", "*", "/", "<", ">", "<=", ">=", "=", "<>"};
    std::string op = kOps[Pick(10)];
    Expr e;
    // Brackets around both operands leave precedence no say and keep a negative leaf apart from
    // the operator: 2 minus -1 becomes (2)-(-1).
    e.formula = "(" + l.formula + ")" + op + "(" + r.formula + ")";
    if (op == "/")
      e.lua = "d(" + l.lua + "," + r.lua + ")";
    else if (op == "=")
      e.lua = "b(" + l.lua + "==" + r.lua + ")";
    else if (op == "<>")
      e.lua = "ne(" + l.lua + "," + r.lua + ")";
    else if (op == "<" || op == ">" || op == "<=" || op == ">=")
      e.lua = "b(" + l.lua + op + r.lua + ")";
    else
      e.lua = "(" + l.lua + op + r.lua + ")";
    return e;
  }

 private:
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
  Expr Leaf() {
    static const char* const kLeaves[] = {"0", "1", "2", "3", "7", "10", "0.5", "2.5", "0.1", "1.25",
                                          "-1", "-3", "-0.5", "-2.75", "100", "0.3", "x"};
    std::string t = kLeaves[Pick(sizeof(kLeaves) / sizeof(kLeaves[0]))];
    std::string lua = t;
    if (t != "x" && t.find('.') == std::string::npos) lua += ".0";  // floats, as the formulas compute
    return {t, "(" + lua + ")"};
  }
  std::mt19937 rng_;
};

TEST(FormulaVersusLua, RandomParenthesisedExpressions) {
  ResetArraysVars();
  LuaReference lua;
  ASSERT_TRUE(lua.Open()) << "Lua 5.3 (liblua5.3.so.0) is needed";
  // Plain Lua gives infinity or NaN for a float division by zero and true for NaN ~= NaN. So d
  // raises an error on a zero or NaN divisor, and ne compares each operand with itself first,
  // which makes NaN give 0.0.
  ASSERT_TRUE(lua.Exec(
      "function d(a, b) if b == 0 or b ~= b then error('division') end return a / b end\n"
      "function b(v) if v then return 1.0 else return 0.0 end end\n"
      "function ne(p, q) if p == p and q == q and p ~= q then return 1.0 else return 0.0 end end\n"));
  Generator gen(20240315);
  const double xs[] = {0, 1.5, -4, 1e-3};
  int compared = 0, failedBoth = 0;
  for (int i = 0; i < 3000; ++i) {
    // Depths run from 1 to 6. Depth and x both follow i, so odd depths meet x = 0 and -4, even
    // depths 1.5 and 0.001.
    Expr e = gen.Make(1 + i % 6);
    double x = xs[i % 4];
    lua.SetGlobal("x", x);
    double want = 0;
    bool luaOk = lua.Run(("return " + e.lua).c_str(), want);
    int32_t flag = 0;
    double got = EvaluateFormula(e.formula, x, flag);
    if (!luaOk) {
      // Only the error raised by d counts as a shared failure; a Lua syntax error must not pass as
      // one.
      ASSERT_NE(lua.Error().find("division"), std::string::npos) << e.lua << ": " << lua.Error();
      EXPECT_EQ(got, kFormulaNoResult) << e.formula;
      EXPECT_EQ(flag, 1) << e.formula;
      ++failedBoth;
      continue;
    }
    EXPECT_EQ(flag, 0) << e.formula;
    if (std::isnan(want))
      EXPECT_TRUE(std::isnan(got)) << e.formula;
    else
      EXPECT_EQ(got, want) << e.formula << " x=" << x << "\n" << e.lua;
    ++compared;
  }
  // These floors keep the loop from passing when nearly every expression fails or hardly one does.
  EXPECT_GT(compared, 2000);
  EXPECT_GT(failedBoth, 10);
}

}  // namespace
