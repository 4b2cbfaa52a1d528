// The mimic schemes as the web servers serve them: the prepared form of each scheme beside
// the loaded one, and the lookups from a page or document name to a scheme.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/string_list.h"

// What the mimic preparation makes of a scheme; published whole.
struct TPreparedScheme {
  platform::StringList SVG;
  std::vector<int32_t> tx_a;  // 1..Kol_tx_a (entry 0 unused)
  int32_t Kol_tx_a = 0;
  platform::StringList jquery_set_attrs;
};

// The prepared form of scheme k (1..Kol_List_schemes); null until the preparation has
// published it, and until then the scheme is served as loaded.
std::shared_ptr<const TPreparedScheme> Prepared_scheme(int32_t k);
void Publish_prepared_scheme(int32_t k, std::shared_ptr<const TPreparedScheme> p);

// The scheme a page name names: one leading '/' dropped and the first ".html" removed (when
// longer than one character), then the first scheme of that name; 0 for none.
int32_t Find_scheme_of_page(const std::string& page_name);
// The number of the scheme a document names ("index.html", "/" and "\" name scheme 1); 0 for none.
int32_t Find_svg(const std::string& document);
// The title (comment, else name) of the scheme a page name names; "" for none.
std::string Find_name_sh_By_Document(const std::string& document);
