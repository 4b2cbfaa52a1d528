// Which mimic schemes and pages a web user may see.
#pragma once
#include <cstdint>
#include <string>

// True when the user (1..kol_Users_prof; any other index is allowed everything) may see the
// document; false when the document is on the user's deny list.
bool Find_Deny_permission_for_sheme(const std::string& document, int32_t user);
