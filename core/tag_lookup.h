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
// Index of the first tag of that name, 0 when none.
int32_t Find_nomer_Perem(std::string_view name);
// Builds the name-to-first-index map; run once after the project is loaded.
void Rebuild_tag_index();
