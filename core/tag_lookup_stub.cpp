// Stand-in for the tag lookup until it is built: a plain first-match scan.
#include "core/arrays_vars.h"
#include "core/tag_lookup.h"

TFind_Val Find_value(std::string_view name) {
  TFind_Val r;
  r.flag = 1;
  r.Nomer_Perem = Find_nomer_Perem(name);
  if (r.Nomer_Perem) r.value = Tx[r.Nomer_Perem].Text.get();
  return r;
}

int32_t Find_nomer_Perem(std::string_view name) {
  for (int i = 1; i <= kolTXT; ++i)
    if (Tx[i].perem == name) return i;
  return 0;
}

void Rebuild_tag_index() {}
