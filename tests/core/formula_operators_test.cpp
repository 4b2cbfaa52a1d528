/*
 * Tests the operator functions behind formulas one at a time, without any formula text: each is
 * looked up by name with FindOperator and called with an EvalState and two operands. Most
 * expectations are table rows that RunTable checks either for a value or for the failed flag in
 * the state. The remaining tests cover what a row cannot express: one operator's result fed to
 * another, the sign of a zero, the text printed on failure, and the edges of the int64 conversion.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "core/formula_ops.h"

using formula::EvalState;
using formula::FindOperator;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kFail = -1e300;  // marks a row whose operation fails
// A marker is needed because NaN equals nothing, itself included, so a NaN in the want column
// could not be recognised with ==.
constexpr double kIsNaN = -2e300;  // marks a row whose result is not a number
constexpr double kHalfPi = 1.5707963267948966;
// 2^63, one past the largest int64. Its negative is exactly the smallest int64, so the two mark
// both ends of the range.
constexpr double kTwo63 = 9223372036854775808.0;

// Prefix operators share the two-operand signature; their rows carry 0 in y.
struct OpCase {
  const char* op;
  double x, y;
  double want;
};

// An unknown operator name ends the table at that row, because ASSERT leaves this function, but
// the calling test carries on after it.
void RunTable(const OpCase* cases, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const OpCase& c = cases[i];
    formula::OpFn fn = FindOperator(c.op);
    ASSERT_NE(fn, nullptr) << c.op;
    // A new state for each row, so a failure in one row cannot show up in the next.
    EvalState st;
    double r = fn(st, c.x, c.y);
    std::string what = std::string(c.op) + "(" + std::to_string(c.x) + ", " + std::to_string(c.y) + ")";
    // After a failure only the flag counts; the returned number is printed but not checked.
    if (c.want == kFail) {
      EXPECT_TRUE(st.failed) << what << " gave " << r;
      continue;
    }
    EXPECT_FALSE(st.failed) << what;
    if (c.want == kIsNaN)
      EXPECT_TRUE(std::isnan(r)) << what << " gave " << r;
    else
      EXPECT_EQ(r, c.want) << what;
  }
}

TEST(FormulaOperators, Binary) {
  // Shift counts wrap at 64: a count of 64 acts as 0 and -1 as 63, so 3 shl -1 keeps only the top
  // bit, -2^63. shr fills with zeros, hence -1 shr 60 is 15. mod takes the sign of the left
  // operand. A divisor of 0.5 truncates to 0 and fails, and -2^63 div -1 fails because 2^63 does
  // not fit. For / a NaN divisor fails, while a NaN dividend passes through.
  const OpCase cases[] = {
      // comparisons give exactly 1 or 0; a NaN operand gives 0 for all of them
      {"<>", 1, 2, 1}, {"<>", 2, 2, 0}, {"<>", kNaN, 2, 0}, {"<>", kNaN, kNaN, 0},
      {"<=", 2, 2, 1}, {"<=", 3, 2, 0}, {"<=", kNaN, 2, 0},
      {">=", 2, 2, 1}, {">=", 1, 2, 0}, {">=", 2, kNaN, 0},
      {">", 2, 1, 1},  {">", 1, 1, 0},  {">", kNaN, 1, 0},
      {"<", 1, 2, 1},  {"<", 2, 2, 0},  {"<", 1, kNaN, 0},
      {"=", 1, 1.0, 1}, {"=", 1, 1.0000000000000002, 0}, {"=", kNaN, kNaN, 0},
      {"+", 0.1, 0.2, 0.1 + 0.2}, {"+", kInf, 1, kInf}, {"+", kInf, -kInf, kIsNaN},
      {"-", 5, 7, -2}, {"*", 1e200, 1e200, kInf}, {"*", -3, 0.5, -1.5},
      {"/", 7, 2, 3.5}, {"/", 1, 3, 1.0 / 3}, {"/", 5, 0, kFail}, {"/", 0, 0, kFail}, {"/", 5, kNaN, kFail},
      {"/", kNaN, 5, kIsNaN}, {"/", 1, kInf, 0},
      // bitwise on truncated operands
      {"and", 6, 3, 2}, {"or", 6, 3, 7}, {"eor", 6, 3, 5}, {"and", 6.9, 3.9, 2},
      {"and", 1e20, 1, kFail}, {"or", kNaN, 1, kFail}, {"eor", 1, kInf, kFail},
      {"or", -kTwo63, 0, -kTwo63}, {"or", kTwo63, 0, kFail},
      {"mod", 7, 2, 1}, {"mod", -7, 2, -1}, {"mod", 7, -2, 1}, {"mod", 7.9, 2, 1}, {"mod", 7, 0, kFail},
      {"mod", 7, 0.5, kFail}, {"mod", -kTwo63, -1, kFail}, {"mod", kNaN, 2, kFail},
      {"div", 7, 2, 3}, {"div", -7, 2, -3}, {"div", 7, 0, kFail}, {"div", 7, 0.5, kFail},
      {"div", -kTwo63, -1, kFail}, {"div", -kTwo63, 1, -kTwo63}, {"div", 1, 1e19, kFail},
      {"shl", 1, 4, 16}, {"shl", 1, 64, 1}, {"shl", 1, 63, -kTwo63}, {"shl", 3, -1, -kTwo63},
      {"shr", -1, 60, 15}, {"shr", 256, 4, 16}, {"shr", -1, 0, -1}, {"shr", kInf, 1, kFail},
      // power: 0 first, then positive bases, then negative bases with whole exponents
      {"^", 2, 10, 1024}, {"^", 2, 3, 8}, {"^", 2, 0.5, std::sqrt(2.0)}, {"^", 0, 0, 0}, {"^", 0, -1, 0},
      {"^", -2, 3, -8}, {"^", -2, -1, -0.5}, {"^", -2, 2, 4}, {"^", -8, 1.0 / 3, kFail},
      {"^", -2, 1e20, kFail}, {"^", 10, 400, kInf}, {"^", 10, -400, 0}, {"^", 10, 15, 1e15},
      {"^", 3, 40, 12157665459056928801.0},
  };
  RunTable(cases, std::size(cases));
}

TEST(FormulaOperators, LongDoublePowerKeepsWholeResults) {
  // In double, exp(3 ln 2) is 7.9999999999999982; computed wider it rounds to 8, so
  // "2^3 mod 5" gives 3.
  EvalState st;
  double p = FindOperator("^")(st, 2, 3);
  // mod truncates its operands, so a power of 7.9999999999999982 would become 7 and give 2 here.
  EXPECT_EQ(FindOperator("mod")(st, p, 5), 3);
  for (int b = 2; b <= 12; ++b)
    for (int e = 0; e <= 12; ++e) {
      double want = std::pow(static_cast<double>(b), e);
      if (want > 9007199254740992.0) continue;
      EXPECT_EQ(FindOperator("^")(st, b, e), want) << b << "^" << e;
    }
  EXPECT_FALSE(st.failed);
}

TEST(FormulaOperators, Prefix) {
  // pred and succ truncate before stepping: 5.5 becomes 5, then 4. round sends ties to the even
  // neighbour, so 2.5 gives 2 and 3.5 gives 4. trunc fails on 1e19, which is outside int64, while
  // int keeps it as a double. fac drops the fraction, so 5.9 gives 120.
  const OpCase cases[] = {
      {"not", 0, 0, -1}, {"not", 1, 0, -2}, {"not", -1, 0, 0}, {"not", kNaN, 0, kFail},
      {"sinc", 0, 0, 1}, {"sinc", kInf, 0, kFail}, {"sinc", kHalfPi, 0, 1 / kHalfPi},
      {"sinh", 0, 0, 0}, {"sinh", 800, 0, kInf}, {"sinh", -800, 0, -kInf}, {"sinh", 1, 0, std::sinh(1.0)},
      {"cosh", 0, 0, 1}, {"cosh", -800, 0, kInf},
      {"tanh", 0, 0, 0}, {"tanh", 800, 0, kIsNaN}, {"tanh", -800, 0, kIsNaN},
      {"coth", 0, 0, kInf},
      {"sin", 0, 0, 0}, {"sin", kHalfPi, 0, 1}, {"sin", kInf, 0, kFail}, {"sin", -kInf, 0, kFail},
      {"cos", 0, 0, 1}, {"cos", kInf, 0, kFail}, {"tan", 0, 0, 0}, {"tan", kInf, 0, kFail},
      {"cot", 0, 0, kInf}, {"cot", kInf, 0, kFail},
      {"sqrt", 16, 0, 4}, {"sqrt", -4, 0, kFail}, {"sqrt", 0, 0, 0}, {"sqr", -3, 0, 9},
      {"arcsinh", 0, 0, 0}, {"arcsinh", 1e10, 0, std::asinh(1e10)}, {"arcsinh", -1e10, 0, kFail},
      {"arccosh", 1, 0, 0}, {"arccosh", 0.5, 0, kFail}, {"arccosh", -1, 0, kFail}, {"arccosh", -2, 0, kFail},
      {"arctanh", 0, 0, 0}, {"arctanh", 1, 0, kInf}, {"arctanh", -1, 0, kFail}, {"arctanh", 2, 0, kFail},
      {"arctanh", 0.5, 0, 0.5493061443340549},
      {"arccoth", 2, 0, 0.5493061443340549}, {"arccoth", 1, 0, kInf}, {"arccoth", -1, 0, kFail},
      {"arccoth", 0.5, 0, kFail}, {"arccoth", 0, 0, kFail},
      {"arcsin", 1, 0, 1.5707963267948966}, {"arcsin", -1, 0, -1.5707963267948966}, {"arcsin", 0, 0, 0},
      {"arcsin", 1.1, 0, kFail}, {"arcsin", -1.1, 0, kFail},
      {"arccos", 1, 0, 0}, {"arccos", 0, 0, kHalfPi}, {"arccos", 1.1, 0, kFail},
      {"arctan", kInf, 0, kHalfPi}, {"arctan", -kInf, 0, -kHalfPi}, {"arctan", 0, 0, 0},
      {"arccot", 0, 0, kHalfPi}, {"arccot", kInf, 0, 0},
      {"heavy", 0, 0, 0}, {"heavy", 0.001, 0, 1}, {"heavy", -1, 0, 0},
      {"sgn", -3, 0, -1}, {"sgn", 0, 0, 0}, {"sgn", 0.25, 0, 1},
      {"frac", -2.75, 0, -0.75}, {"frac", -1.5, 0, -0.5}, {"frac", 3, 0, 0},
      {"exp", 0, 0, 1}, {"exp", 1, 0, 2.718281828459045}, {"exp", 710, 0, kInf}, {"exp", -800, 0, 0},
      {"abs", -2.5, 0, 2.5},
      {"trunc", -2.7, 0, -2}, {"trunc", 2.7, 0, 2}, {"trunc", 1e19, 0, kFail}, {"trunc", kNaN, 0, kFail},
      {"ln", 1, 0, 0}, {"ln", 0, 0, kFail}, {"ln", -0.0, 0, kFail}, {"ln", -1, 0, kFail}, {"ln", kInf, 0, kInf},
      {"odd", -3, 0, 1}, {"odd", 4, 0, 0}, {"odd", 3.9, 0, 1}, {"odd", kInf, 0, kFail},
      {"pred", 5.5, 0, 4}, {"succ", -5.5, 0, -4}, {"succ", kNaN, 0, kFail},
      {"round", 2.5, 0, 2}, {"round", 3.5, 0, 4}, {"round", -2.5, 0, -2}, {"round", -0.5, 0, 0},
      {"round", 2.6, 0, 3}, {"round", 1e19, 0, kFail}, {"round", kNaN, 0, kFail},
      {"int", -2.7, 0, -2}, {"int", 1e19, 0, 1e19}, {"int", kInf, 0, kInf},
      {"fac", 5, 0, 120}, {"fac", 5.9, 0, 120}, {"fac", 0.5, 0, 1}, {"fac", 0, 0, 1}, {"fac", 1, 0, 1},
      {"fac", 171, 0, kInf}, {"fac", 1e18, 0, kInf}, {"fac", kInf, 0, kInf}, {"fac", -1, 0, kFail},
  };
  RunTable(cases, std::size(cases));
  EvalState st;
  // 170 is the last factorial that fits a double, about 7.257e306; the row for 171 expects
  // infinity. A lower bound is used so that rounding in the long product does not matter.
  double f170 = FindOperator("fac")(st, 170, 0);
  EXPECT_TRUE(std::isfinite(f170));
  EXPECT_GT(f170, 7.25e306);
  // The table row for -0.5 cannot see this, since -0.0 == 0; the sign bit shows that the zero is
  // positive.
  EXPECT_EQ(std::signbit(FindOperator("round")(st, -0.5, 0)), false);
}

TEST(FormulaOperators, CannotComputeLines) {
  EvalState st;
  ::testing::internal::CaptureStdout();
  // Both calls must run while stdout is captured, and in this order, since the expected text joins
  // their two messages.
  FindOperator("^")(st, -8, 1.0 / 3);
  FindOperator("fac")(st, -1, 0);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, " Немогу вычислить x^y \n Немогу вычислить факториал \n");
  EXPECT_TRUE(st.failed);
}

// The accepted range includes -2^63 but excludes 2^63. The largest int64, 2^63 - 1, has no double
// of its own and rounds up to 2^63, so an upper check that allowed equality would let an
// overflowing value through.
TEST(FormulaOperators, TruncToInt64Range) {
  int64_t v = 0;
  EXPECT_TRUE(formula::TruncToInt64(-kTwo63, v));
  EXPECT_EQ(v, std::numeric_limits<int64_t>::min());
  EXPECT_TRUE(formula::TruncToInt64(9223372036854774784.0, v));  // largest double below 2^63
  EXPECT_EQ(v, 9223372036854774784LL);
  EXPECT_FALSE(formula::TruncToInt64(kTwo63, v));
  // The next double below -2^63; doubles there are 2048 apart.
  EXPECT_FALSE(formula::TruncToInt64(-9223372036854777856.0, v));
  // Truncation goes toward zero, so -0.9 becomes 0 and not -1.
  EXPECT_TRUE(formula::TruncToInt64(-0.9, v));
  EXPECT_EQ(v, 0);
}

}  // namespace
