// The formula compiler and evaluator.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

// A compiled formula holding the tag values of the moment it was built.
struct TFormulaObject;

namespace evalobj {
// Compiles `text`; every tag name is looked up with Find_value and its flag ORed into
// `EvalFlag` (which belongs to this one evaluation). Never throws; a formula that cannot be
// compiled sets EvalFlag and gives an object whose evaluation fails.
TFormulaObject* init(const std::string& text, int32_t& EvalFlag);
// The formula's value with x as its variable; a failure sets EvalFlag and gives -123456.
double eval1d(TFormulaObject* obj, double x, int32_t& EvalFlag);
void done(TFormulaObject* obj);
}  // namespace evalobj

constexpr double kFormulaNoResult = -123456.0;

// Nesting deeper than this (operators, functions, parentheses, referenced values) fails the
// formula.
constexpr int kFormulaMaxDepth = 100;
// A referenced tag value longer than this that would have to be compiled fails the formula.
constexpr size_t kFormulaMaxValueText = 255;
// A formula whose tree would grow beyond this many nodes (tag values naming tags whose values
// name tags ...) fails.
constexpr size_t kFormulaMaxNodes = 10000;

// Compiles and evaluates once: what the change pipeline does for a formula tag.
double EvaluateFormula(const std::string& text, double x, int32_t& EvalFlag);

// The random source of "rnd": gives r with 0 <= r < 1. The process-wide default is a
// generator seeded once from the clock, its use serialised. Tests install a fixed source;
// an empty function restores the default. The clock words read platform::Now().
void SetFormulaRandomForTests(std::function<double()> source);
