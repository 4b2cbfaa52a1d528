// The operator functions of formula nodes and the tables the splitter chooses them from.
#pragma once
#include <cstdint>
#include <string_view>

namespace formula {

// Working state of one evaluation: the variables and the failure mark.
struct EvalState {
  double x = 0, y = 0, z = 0;
  bool failed = false;
};

// Every node's operator: binary operators take (left, right); prefix functions, words and
// constants take their operand as x and ignore y.
using OpFn = double (*)(EvalState& st, double x, double y);

struct NamedOp {
  std::string_view text;
  OpFn fn;
};

// Binary operators in the splitter's test order.
extern const NamedOp kBinaryOps[18];
// Prefix functions in the splitter's test order.
extern const NamedOp kPrefixOps[33];

// The operator function for an operator text or prefix word; nullptr when there is none.
OpFn FindOperator(std::string_view text);

double myid(EvalState&, double x, double);
double myrnd(EvalState&, double, double);
double myrandom(EvalState&, double x, double);
double myevalx(EvalState&, double, double);
double myevaly(EvalState&, double, double);
double myevalz(EvalState&, double, double);

// A number from the random source: 0 <= r < 1.
double NextRandom();

// v cut toward zero to a signed 64-bit integer; false when v is not a number, infinite or
// out of range.
bool TruncToInt64(double v, int64_t& out);

}  // namespace formula
