// Tag lookup by name for formulas, scripts and the web.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

struct TFind_Val {
  int32_t flag = 0;  // 0: the value is a number; 1: it is not, or no tag has the name
  std::string value;
  int32_t Nomer_Perem = 0;  // tag index, 0 = none
};

// The special names, else the first tag of that name, its value text mapped for formulas
// ("True"/"False" to "1"/"0", bad texts to "NULL"); the stored text never changes.
TFind_Val Find_value(std::string_view name);
// The same, also giving the value read as a number when `numeric` comes back true (saves
// the formula compiler reading it twice).
TFind_Val Find_value(std::string_view name, double& number, bool& numeric);
// Index of the first tag of that name, 0 when none.
int32_t Find_nomer_Perem(std::string_view name);
// Builds the name-to-first-index map; the loader runs it once the project is loaded. Lookups
// read it without a lock; while kolTXT differs from the count it was built for, or a name it
// points at has changed, they scan the table instead. Renaming a tag in place needs a rebuild.
void Rebuild_tag_index();
