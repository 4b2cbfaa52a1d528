// The operator functions of formula nodes. Each computes in long double where rounding in
// between would change the result (2^3 is exp(3 ln 2): 8 in long double, 7.999... in
// double) and gives its result rounded to a double.
#include "core/formula_ops.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <random>

#include "core/formula.h"

namespace formula {

namespace {

using LD = long double;
constexpr LD kHalfPi = 1.570796326794896619231321691639751442L;
constexpr double kInf = std::numeric_limits<double>::infinity();

// The 0 is only a filler: Eval looks at st.failed after each operand and stops, and eval1d then
// gives kFormulaNoResult in place of the number.
double Fail(EvalState& st) {
  st.failed = true;
  return 0;
}

void SayCannot(const char* line) {
  std::fputs(line, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// ln for the functions built on it: an argument of 0 (either sign) or below fails.
bool Ln(EvalState& st, LD a, LD& out) {
  // A NaN passes both tests, so its logarithm is NaN and the formula goes on without failing.
  if (a == 0 || a < 0) {
    st.failed = true;
    return false;
  }
  out = std::log(a);
  return true;
}

// Truncates both operands for the integer operators. After a false return a or b may never have
// been written, so callers must leave at once without reading them.
bool T2(EvalState& st, double x, double y, int64_t& a, int64_t& b) {
  if (TruncToInt64(x, a) && TruncToInt64(y, b)) return true;
  st.failed = true;
  return false;
}

// Comparisons: an operand that is not a number gives 0, "<>" included.
double myunequal(EvalState&, double x, double y) {
  // In C++ a NaN is unequal to everything, so without this test "<>" would give 1. The comparisons
  // below need no such test, being false for NaN by themselves.
  if (std::isnan(x) || std::isnan(y)) return 0;
  return x != y ? 1 : 0;
}
double mylessequal(EvalState&, double x, double y) { return x <= y ? 1 : 0; }
double mygreaterequal(EvalState&, double x, double y) { return x >= y ? 1 : 0; }
double mygreater(EvalState&, double x, double y) { return x > y ? 1 : 0; }
double myless(EvalState&, double x, double y) { return x < y ? 1 : 0; }
double myequal(EvalState&, double x, double y) { return x == y ? 1 : 0; }

double myadd(EvalState&, double x, double y) { return x + y; }
double mysub(EvalState&, double x, double y) { return x - y; }
double mymult(EvalState&, double x, double y) { return x * y; }

// A divisor of 0 or not a number: the division is not performed and the formula fails.
double mydivid(EvalState& st, double x, double y) {
  // Minus zero also equals 0 and fails here. An infinite divisor passes and gives 0 for a finite
  // x.
  if (y == 0 || std::isnan(y)) return Fail(st);
  return x / y;
}

// Works on the bits of the truncated operands: 5.9 eor 3 is 5 ^ 3, which is 6. Results beyond 2^53
// may lose low bits on the way back to double, here and in the other bit operators.
double myeor(EvalState& st, double x, double y) {
  int64_t a, b;
  if (!T2(st, x, y, a, b)) return 0;
  return static_cast<double>(a ^ b);
}
double myor(EvalState& st, double x, double y) {
  int64_t a, b;
  if (!T2(st, x, y, a, b)) return 0;
  return static_cast<double>(a | b);
}
double myand(EvalState& st, double x, double y) {
  int64_t a, b;
  if (!T2(st, x, y, a, b)) return 0;
  return static_cast<double>(a & b);
}

// Remainder and quotient of the truncated operands; a zero divisor and INT64_MIN by -1 fail
// (both would trap the CPU).
double mymod(EvalState& st, double x, double y) {
  int64_t a, b;
  if (!T2(st, x, y, a, b)) return 0;
  if (b == 0 || (b == -1 && a == std::numeric_limits<int64_t>::min())) return Fail(st);
  // The sign follows the dividend: -7 mod 3 is -1, and the matching quotient from mydiv is -2.
  return static_cast<double>(a % b);
}
double mydiv(EvalState& st, double x, double y) {
  int64_t a, b;
  if (!T2(st, x, y, a, b)) return 0;
  if (b == 0 || (b == -1 && a == std::numeric_limits<int64_t>::min())) return Fail(st);
  return static_cast<double>(a / b);
}

double mypower(EvalState& st, double x, double y) {
  // Settled before the logarithm, which has no finite value at 0; the exponent plays no part.
  if (x == 0) return 0;
  if (x > 0) return static_cast<double>(std::exp(static_cast<LD>(y) * std::log(static_cast<LD>(x))));
  if (x < 0) {
    int64_t n;
    if (!TruncToInt64(y, n)) return Fail(st);
    // A negative base has a real power here only for a whole exponent, and casting n back shows
    // whether truncation dropped anything. With y = 0.5, n is 0 and the formula fails.
    if (static_cast<double>(n) != y) {
      SayCannot(" Немогу вычислить x^y ");
      return Fail(st);
    }
    // Computes the power of the absolute value and puts the sign back from the lowest bit of n:
    // for (-2)^3, exp(3 ln 2) is 8 and n is odd, so the result is -8.
    LD r = std::exp(static_cast<LD>(y) * std::log(-static_cast<LD>(x)));
    return static_cast<double>((n & 1) ? -r : r);
  }
  return x;  // not a number
}

double myshl(EvalState& st, double x, double y) {
  int64_t a, b;
  if (!T2(st, x, y, a, b)) return 0;
  // The mask keeps the count within 0 to 63, as C++ leaves wider shifts undefined: a count of 65
  // shifts by 1 and -1 shifts by 63. Shifting as unsigned lets bits run into and past the sign.
  return static_cast<double>(static_cast<int64_t>(static_cast<uint64_t>(a) << (b & 63)));
}
double myshr(EvalState& st, double x, double y) {
  int64_t a, b;
  if (!T2(st, x, y, a, b)) return 0;
  // Zeros come in from the left even for a negative operand, since the shift is unsigned: -1 shr
  // 60 is 15.
  return static_cast<double>(static_cast<int64_t>(static_cast<uint64_t>(a) >> (b & 63)));
}

// Inverts every bit and is no logical negation: not 0 is -1, and not 1 is -2, which is still
// nonzero.
double mynot(EvalState& st, double a, double) {
  int64_t t;
  if (!TruncToInt64(a, t)) return Fail(st);
  return static_cast<double>(~t);
}

double mysinh(EvalState&, double a, double) {
  LD e = std::exp(static_cast<LD>(a));
  return static_cast<double>((e - 1 / e) / 2);
}
double mycosh(EvalState&, double a, double) {
  LD e = std::exp(static_cast<LD>(a));
  return static_cast<double>((e + 1 / e) / 2);
}
// Quotients of the rounded sinh and cosh: beyond about +-710 both are infinite and the
// result is not a number.
double mytanh(EvalState& st, double a, double) { return mysinh(st, a, 0) / mycosh(st, a, 0); }
double mycoth(EvalState& st, double a, double) {
  // At the pole the result is plus infinity for either sign of zero and the formula goes on,
  // unlike a division by 0; mycot does the same.
  if (a == 0) return kInf;
  return mycosh(st, a, 0) / mysinh(st, a, 0);
}

double mysin(EvalState& st, double a, double) {
  // The sine of an infinity is undefined, so it fails the formula. A NaN is let through and comes
  // out as NaN; the other circular functions share this rule.
  if (std::isinf(a)) return Fail(st);
  return static_cast<double>(std::sin(static_cast<LD>(a)));
}
double mycos(EvalState& st, double a, double) {
  if (std::isinf(a)) return Fail(st);
  return static_cast<double>(std::cos(static_cast<LD>(a)));
}
double mysinc(EvalState& st, double a, double) {
  if (std::isinf(a)) return Fail(st);
  // The limit at 0, where the quotient below would be 0 / 0.
  if (a == 0) return 1;
  return static_cast<double>(std::sin(static_cast<LD>(a)) / a);
}
double mytan(EvalState& st, double a, double) {
  if (std::isinf(a)) return Fail(st);
  LD l = a;
  return static_cast<double>(std::sin(l) / std::cos(l));
}
double mycot(EvalState& st, double a, double) {
  if (std::isinf(a)) return Fail(st);
  if (a == 0) return kInf;
  LD l = a;
  return static_cast<double>(std::cos(l) / std::sin(l));
}

double mysqrt(EvalState& st, double a, double) {
  if (a < 0) return Fail(st);
  return std::sqrt(a);
}
double mysqr(EvalState&, double a, double) { return a * a; }

double myarcsinh(EvalState& st, double a, double) {
  LD l = a, r;
  if (!Ln(st, l + std::sqrt(l * l + 1), r)) return 0;
  return static_cast<double>(r);
}
double myarccosh(EvalState& st, double a, double) {
  LD l = a;
  LD q = l * l - 1;
  if (q < 0) return Fail(st);
  // The root takes the sign of the argument, so at -1 and below the sum is negative and Ln fails
  // it: -2 gives about -3.73. Only arguments from 1 up have a result, starting with 0 at 1.
  LD sg = l > 0 ? 1 : (l < 0 ? -1 : 0);
  LD r;
  if (!Ln(st, l + sg * std::sqrt(q), r)) return 0;
  return static_cast<double>(r);
}
double myarctanh(EvalState& st, double a, double) {
  LD l = a, r;
  // Between -1 and 1 the quotient is positive: 0.5 gives 3, and half its logarithm is about 0.549.
  // Beyond them it is negative and Ln fails; -1 fails through a quotient of 0, while 1 divides by
  // zero and gives infinity.
  if (!Ln(st, (1 + l) / (1 - l), r)) return 0;
  return static_cast<double>(r / 2);
}
double myarccoth(EvalState& st, double a, double) {
  LD l = a, r;
  if (!Ln(st, (l + 1) / (l - 1), r)) return 0;
  return static_cast<double>(r / 2);
}
LD ArcSin(EvalState& st, double a) {
  LD l = a;
  LD q = 1 - l * l;
  if (q < 0) {
    st.failed = true;
    return 0;
  }
  // At 1 and -1 the root is 0, the quotient becomes an infinity of the right sign, and the
  // arctangent of that is exactly the wanted half pi. This relies on IEEE division.
  return std::atan(l / std::sqrt(q));
}
double myarcsin(EvalState& st, double a, double) { return static_cast<double>(ArcSin(st, a)); }
double myarccos(EvalState& st, double a, double) {
  LD s = ArcSin(st, a);
  // Eval calls no operator once st.failed is set, so a flag seen here comes from ArcSin, whose 0
  // is then no real angle.
  if (st.failed) return 0;
  return static_cast<double>(kHalfPi - s);
}
double myarctan(EvalState&, double a, double) { return static_cast<double>(std::atan(static_cast<LD>(a))); }
double myarccot(EvalState&, double a, double) {
  // Gives angles from 0 to pi without a jump at 0: -1 gives three quarters of pi.
  return static_cast<double>(kHalfPi - std::atan(static_cast<LD>(a)));
}

double myheavy(EvalState&, double a, double) { return a > 0 ? 1 : 0; }
double mysgn(EvalState&, double a, double) {
  // Taken out first because 0 / 0 would be NaN. An infinite argument still ends as NaN.
  if (a == 0) return 0;
  return a / std::fabs(a);
}
// Keeps the sign of the argument: -2.75 gives -0.75.
double myfrac(EvalState&, double a, double) { return a - std::trunc(a); }
double myexp(EvalState&, double a, double) { return static_cast<double>(std::exp(static_cast<LD>(a))); }
double myabs(EvalState&, double a, double) { return std::fabs(a); }
// Goes through a 64-bit integer and so fails outside its range or on NaN, while myint stays in
// double and takes 1e300 as it is.
double mytrunc(EvalState& st, double a, double) {
  int64_t t;
  if (!TruncToInt64(a, t)) return Fail(st);
  return static_cast<double>(t);
}
double myln(EvalState& st, double a, double) {
  LD r;
  if (!Ln(st, a, r)) return 0;
  return static_cast<double>(r);
}
double myodd(EvalState& st, double a, double) {
  int64_t t;
  if (!TruncToInt64(a, t)) return Fail(st);
  return (t & 1) ? 1 : 0;
}
double mypred(EvalState& st, double a, double) {
  int64_t t;
  if (!TruncToInt64(a, t)) return Fail(st);
  // Subtracts after the conversion to double, so the lowest 64-bit integer cannot overflow; mysucc
  // adds in the same way. The argument is truncated first: pred 2.7 is 1.
  return static_cast<double>(t) - 1;
}
double mysucc(EvalState& st, double a, double) {
  int64_t t;
  if (!TruncToInt64(a, t)) return Fail(st);
  return static_cast<double>(t) + 1;
}
// Half to the even neighbour (the default rounding mode).
double myround(EvalState& st, double a, double) {
  int64_t t;
  // Rounds before the range test: 2.5 becomes 2 and 3.5 becomes 4.
  if (!TruncToInt64(std::nearbyint(a), t)) return Fail(st);
  return static_cast<double>(t);
}
double myint(EvalState&, double a, double) { return std::trunc(a); }
double myfac(EvalState& st, double a, double) {
  if (a < 0) {
    SayCannot(" Немогу вычислить факториал ");
    return Fail(st);
  }
  // Without this return the loop condition would be false at once for NaN and the result would be
  // 1.
  if (std::isnan(a)) return a;
  double n = std::trunc(a);
  double r = 1;
  // Once the product is infinite it stays so: stop there instead of counting to n.
  for (double k = 1; k <= n && !std::isinf(r); k += 1) r *= k;
  return r;
}

// Guards both the installed source and the state of the generator.
std::mutex g_randomMutex;
std::function<double()> g_randomOverride;

// Call only with g_randomMutex held: the static's construction is thread-safe, but drawing from it
// is not. The seed is taken at the first draw that finds no installed source.
std::mt19937_64& Generator() {
  static std::mt19937_64 gen(static_cast<uint64_t>(
      std::chrono::system_clock::now().time_since_epoch().count()));
  return gen;
}

}  // namespace

bool TruncToInt64(double v, int64_t& out) {
  // [-2^63, 2^63): NaN fails both comparisons.
  if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0)) return false;
  out = static_cast<int64_t>(v);
  return true;
}

double NextRandom() {
  std::lock_guard<std::mutex> g(g_randomMutex);
  // The source runs with the mutex held, so it must not draw through NextRandom or install another
  // source, or the thread would lock itself out.
  if (g_randomOverride) return g_randomOverride();
  // The top 53 bits fit a double exactly; the largest result is (2^53 - 1) / 2^53, still below 1.
  return static_cast<double>(Generator()() >> 11) * 0x1.0p-53;
}

// The function of constant nodes, whose value sits in the left operand, and of tags whose value
// text became the left child.
double myid(EvalState&, double x, double) { return x; }
double myrnd(EvalState&, double, double) { return NextRandom(); }
// A whole number from 0 up to below n (n = the truncated argument as a 32-bit integer);
// n = 0 gives 0, a negative n a whole number above n up to 0.
double myrandom(EvalState& st, double x, double) {
  int64_t t;
  if (!TruncToInt64(x, t)) return Fail(st);
  // Keeps the low 32 bits and reads them as signed: 4294967301 becomes 5, and 3000000000 becomes
  // -1294967296. Holding n in 64 bits lets the negation below work for the lowest 32-bit value
  // too.
  int64_t n = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(t)));
  if (n == 0) return 0;
  int64_t m = n < 0 ? -n : n;
  int64_t r = static_cast<int64_t>(NextRandom() * static_cast<double>(m));
  // Holds the bound even when an installed source returns 1: with n = 10 the product 10 becomes 9.
  if (r >= m) r = m - 1;
  return static_cast<double>(n < 0 ? -r : r);
}
double myevalx(EvalState& st, double, double) { return st.x; }
// eval1d fills in only st.x, so y and z have whatever EvalState starts with.
double myevaly(EvalState& st, double, double) { return st.y; }
double myevalz(EvalState& st, double, double) { return st.z; }

// The order decides the grouping: FindSplit divides the text at the first operator here that
// occurs, so earlier ones bind more loosely. In 2+3*4 the "+" splits first and 3*4 becomes a
// child. Texts containing another operator stand before it, as "<=" before "<" and "eor" before
// "or". FindSplit tracks parentheses for texts of at most three characters.
const NamedOp kBinaryOps[18] = {
    {"<>", myunequal}, {"<=", mylessequal}, {">=", mygreaterequal}, {">", mygreater},
    {"<", myless},     {"=", myequal},      {"+", myadd},           {"-", mysub},
    {"eor", myeor},    {"or", myor},        {"*", mymult},          {"/", mydivid},
    {"and", myand},    {"mod", mymod},      {"div", mydiv},         {"^", mypower},
    {"shl", myshl},    {"shr", myshr},
};

// Keyword takes the first name that begins the text, so a longer name must precede any name it
// starts with: with "sin" ahead of "sinh", sinh1 would be read as the sine of a tag h1.
const NamedOp kPrefixOps[33] = {
    {"not", mynot},         {"sinc", mysinc},       {"sinh", mysinh},       {"cosh", mycosh},
    {"tanh", mytanh},       {"coth", mycoth},       {"sin", mysin},         {"cos", mycos},
    {"tan", mytan},         {"cot", mycot},         {"sqrt", mysqrt},       {"sqr", mysqr},
    {"arcsinh", myarcsinh}, {"arccosh", myarccosh}, {"arctanh", myarctanh}, {"arccoth", myarccoth},
    {"arcsin", myarcsin},   {"arccos", myarccos},   {"arctan", myarctan},   {"arccot", myarccot},
    {"heavy", myheavy},     {"sgn", mysgn},         {"frac", myfrac},       {"exp", myexp},
    {"abs", myabs},         {"trunc", mytrunc},     {"ln", myln},           {"odd", myodd},
    {"pred", mypred},       {"succ", mysucc},       {"round", myround},     {"int", myint},
    {"fac", myfac},
};

// Needs the whole text to match, unlike the compiler's prefix search. Words handled outside the
// tables, such as "rnd" and "x", give null, so check before calling.
OpFn FindOperator(std::string_view text) {
  for (const auto& o : kBinaryOps)
    if (o.text == text) return o.fn;
  for (const auto& o : kPrefixOps)
    if (o.text == text) return o.fn;
  return nullptr;
}

}  // namespace formula

void SetFormulaRandomForTests(std::function<double()> source) {
  // The same lock as in NextRandom, so the source is never replaced in the middle of a draw.
  std::lock_guard<std::mutex> g(formula::g_randomMutex);
  formula::g_randomOverride = std::move(source);
}
