// Script-backed feeds: every launch-mode-4 script whose feed name matches runs in an
// interpreter made for the request, with the raw query as its parameter 0.
#include "scripting/script_feeds.h"

#include <exception>

#include "core/project_records.h"
#include "scripting/script_api.h"
#include "scripting/script_launch.h"

void Ask_json_USER(const std::string& name, const std::string& query, platform::StringList& lines,
                   const std::function<bool()>& client_gone) {
  const std::string json = name + ".json";
  for (int32_t k = 1; k <= kol_LUA_scripts; ++k) {
    const TLUA_scripts* s = Lua_script(k);
    if (!s) break;
    if (s->Sposob_zapusk != 4 || s->Name_json != json) continue;
    if (!s->Good_script) {
      lines.push_back("Скрипт " + s->Name_s + " " + s->comment + " " + " содержит ошибку ");
      continue;
    }
    try {
      TMyLua lua;
      lua.LibraryPath = s->Lua_Library;
      lua.Log_name = s->Name_s;
      lua.StopWhen = client_gone;
      lua.Use_own_handlers();
      lua.Params_lua[0] = query;
      const int status = lua.DoString(Script_source(*s));
      // A failed run leaves Err_message empty (DoString reports nothing): an empty line.
      lines.push_back(status == 0 ? lua.OUTMsg : lua.Err_message);
      lua.Clear_printBuff();
    } catch (const std::exception& e) {
      lines.push_back(e.what());
      lines.push_back("err in script");
    } catch (...) {
      lines.push_back("");
      lines.push_back("err in script");
    }
  }
}
