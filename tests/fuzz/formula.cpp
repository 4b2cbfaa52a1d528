// Compiles and evaluates arbitrary formula texts over a few tags whose values are formulas,
// names and cycles; nothing may crash, hang or leak.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/arrays_vars.h"
#include "core/tag_lookup.h"
#include "core/formula.h"

namespace {

void SetUpTags() {
  const std::pair<const char*, const char*> tags[] = {
      {"a", "10"},  {"b", "-2.5"},    {"A", "B"},      {"B", "A+1"},  {"c", "a*b"},
      {"d", "??"},  {"e1", "1,5"},    {"T", "True"},   {"S", "x^2"},  {"L", "(((((c)))))"},
      {"R", "R+R"}, {"N", "not-1"},   {"Z", ""},       {"F", "fac(a)"},
  };
  for (const auto& t : tags) {
    ++kolTXT;
    Tx[kolTXT].perem = t.first;
    Tx[kolTXT].Text = t.second;
  }
  Rebuild_tag_index();
  SetFormulaRandomForTests([] { return 0.5; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (SetUpTags(), true);
  (void)ready;
  std::string text(reinterpret_cast<const char*>(data), size);
  int32_t flag = 0;
  TFormulaObject* o = evalobj::init(text, flag);
  evalobj::eval1d(o, 3.5, flag);
  evalobj::done(o);
  return 0;
}
