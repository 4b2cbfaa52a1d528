/*
 * Keeps the prepared form of each scheme by number and finds a scheme's number from a page or
 * document name. Forms are swapped whole under the lock and readers take a shared pointer, so a
 * form in use outlives its replacement. The lookups walk List_schemes from 1, outside that lock.
 */
#include "web/schemes.h"

#include <mutex>

#include "core/project_records.h"

namespace {

std::mutex g_preparedLock;  // leaf lock of the published forms
std::vector<std::shared_ptr<const TPreparedScheme>> g_prepared;

bool Scheme_exists(int32_t k) { return k >= 1 && k <= Kol_List_schemes && k < static_cast<int32_t>(List_schemes.size()); }

}  // namespace

std::shared_ptr<const TPreparedScheme> Prepared_scheme(int32_t k) {
  std::lock_guard<std::mutex> g(g_preparedLock);
  return k >= 0 && static_cast<size_t>(k) < g_prepared.size() ? g_prepared[static_cast<size_t>(k)] : nullptr;
}

void Publish_prepared_scheme(int32_t k, std::shared_ptr<const TPreparedScheme> p) {
  if (k < 0) return;
  std::lock_guard<std::mutex> g(g_preparedLock);
  if (g_prepared.size() <= static_cast<size_t>(k)) g_prepared.resize(static_cast<size_t>(k) + 1);
  // The old form moves into the parameter p, which outlives g, so it is released after the unlock.
  g_prepared[static_cast<size_t>(k)].swap(p);
  // The replaced form is freed here (unless a reader still holds it).
}

int32_t Find_scheme_of_page(const std::string& page_name) {
  std::string s = page_name;
  if (s.size() > 1) {
    if (s[0] == '/') s.erase(0, 1);
    size_t h = s.find(".html");
    if (h != std::string::npos) s.erase(h, 5);
  }
  for (int32_t k = 1; Scheme_exists(k); ++k)
    if (List_schemes[static_cast<size_t>(k)].Name_sh == s) return k;
  return 0;
}

// The match is exact, so the caller drops the leading slash first: "pump.html" finds scheme
// "pump", "/pump.html" does not.
int32_t Find_svg(const std::string& document) {
  if (document == "index.html" || document == "/" || document == "\\") return 1;
  for (int32_t k = 1; Scheme_exists(k); ++k)
    if (List_schemes[static_cast<size_t>(k)].Name_sh + ".html" == document) return k;
  return 0;
}

std::string Find_name_sh_By_Document(const std::string& document) {
  const int32_t k = Find_scheme_of_page(document);
  if (k < 1) return "";
  const TList_schemes& sc = List_schemes[static_cast<size_t>(k)];
  return sc.comment.empty() ? sc.Name_sh : sc.comment;
}
