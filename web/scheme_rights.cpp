#include "web/scheme_rights.h"

#include <shared_mutex>

#include "core/project_records.h"
#include "web/web_service.h"

namespace {
// The normalisation may run while the mimic server answers; it and the check exclude each other.
std::shared_mutex g_permissionLock;
}  // namespace

void Prepare_permissions_Users() {
  // The loader already gives every entry its ".html"; this pass changes only what is still
  // missing it, so running it again changes nothing.
  std::unique_lock<std::shared_mutex> g(g_permissionLock);
  for (int32_t i = 1; i <= kol_Users_prof && i < static_cast<int32_t>(Users_prof.size()); ++i) {
    for (std::string& entry : Users_prof[i].Sheme_permission)
      if (entry.find(".html") == std::string::npos) entry += ".html";
  }
}

bool Find_Deny_permission_for_sheme(const std::string& document, int32_t user) {
  std::string_view s = document;
  if (s.size() > 2 && (s[0] == '/' || s[0] == '\\')) s.remove_prefix(1);
  if (user < 1 || user > kol_Users_prof || user >= static_cast<int32_t>(Users_prof.size())) return true;
  std::shared_lock<std::shared_mutex> g(g_permissionLock);
  for (const std::string& entry : Users_prof[user].Sheme_permission)
    if (entry == s) return false;
  return true;
}
