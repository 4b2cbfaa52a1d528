// The formula compiler and evaluator.
#pragma once
#include <cstdint>
#include <string>

// A compiled formula holding the tag values of the moment it was built.
struct TFormulaObject;

namespace evalobj {
// Compiles `text`; every tag name is looked up with Find_value and its flag ORed into
// `EvalFlag` (which belongs to this one evaluation). Never throws.
TFormulaObject* init(const std::string& text, int32_t& EvalFlag);
// The formula's value with x as its variable; a failure sets EvalFlag and gives -123456.
double eval1d(TFormulaObject* obj, double x, int32_t& EvalFlag);
void done(TFormulaObject* obj);
}  // namespace evalobj

constexpr double kFormulaNoResult = -123456.0;
