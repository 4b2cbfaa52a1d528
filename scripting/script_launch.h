// Inside the script launchers: what every run of a script in a fresh interpreter shares.
#pragma once
#include <memory>
#include <string>

#include "core/project_records.h"
#include "scripting/script_api.h"

// The script's whole source text: its lines, each followed by LF.
std::string Script_source(const TLUA_scripts& s);
// The library path every interpreter is given: Library_so_path + "/liblua53.so".
std::string Lua_library_path();
// The script entry k when 1..kol_LUA_scripts names one, else nullptr.
TLUA_scripts* Lua_script(int32_t k);
// Deletes "log_scripts.txt" in the application directory when it exists (nothing writes it).
void Delete_log_scripts();
