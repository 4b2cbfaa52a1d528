// Stand-in for the formula compiler until it is built: every formula fails.
#include "scripting/formula.h"

struct TFormulaObject {};

namespace evalobj {
TFormulaObject* init(const std::string&, int32_t& EvalFlag) {
  EvalFlag = 1;
  return new TFormulaObject();
}
double eval1d(TFormulaObject*, double, int32_t& EvalFlag) {
  EvalFlag = 1;
  return kFormulaNoResult;
}
void done(TFormulaObject* obj) { delete obj; }
}  // namespace evalobj
