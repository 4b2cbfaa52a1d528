// Script preparation, the start-up scripts and the tags' scripts.
#include "scripting/script_launch.h"

#include <unistd.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "core/arrays_vars.h"
#include "core/engine.h"
#include "platform/string_list.h"
#include "scripting/scripting_service.h"

namespace {

// Tags whose scripts run on this thread, outermost first: a script that changes its own tag,
// or a ring of scripts changing each other's tags, runs once per outside change.
thread_local std::vector<int> t_runningTags;

class RunningTag {
 public:
  explicit RunningTag(int i) { t_runningTags.push_back(i); }
  ~RunningTag() { t_runningTags.pop_back(); }
  RunningTag(const RunningTag&) = delete;
  RunningTag& operator=(const RunningTag&) = delete;
};

bool Running_on_this_thread(int i) {
  return std::find(t_runningTags.begin(), t_runningTags.end(), i) != t_runningTags.end();
}

}  // namespace

std::string Script_source(const TLUA_scripts& s) { return platform::JoinLines(s.str_sc); }

std::string Lua_library_path() { return Library_so_path + "/" + "liblua53.so"; }

TLUA_scripts* Lua_script(int32_t k) {
  if (k < 1 || k > kol_LUA_scripts || static_cast<size_t>(k) >= LUA_scripts.size()) return nullptr;
  return &LUA_scripts[static_cast<size_t>(k)];
}

void Delete_log_scripts() { ::unlink((Application_path + "/log_scripts.txt").c_str()); }

void Prepare_scriptsLUA() {
  Lua_reset_stop();  // a new service start
  Delete_log_scripts();
  for (int32_t k = 1; k <= kol_LUA_scripts; ++k) {
    TLUA_scripts* s = Lua_script(k);
    if (!s) break;
    auto lua = std::make_shared<TMyLua>();
    s->Lua_Library = Lua_library_path();
    lua->LibraryPath = s->Lua_Library;
    // The status is not examined: a script that does not compile still counts as prepared.
    // Opening the first interpreter loads the library; its failure ends the start.
    lua->LoadString(Script_source(*s));
    lua->Use_own_handlers();
    lua->Name_script = s->Name_s;
    lua->Log_name = s->Name_s;
    s->Lua_t = lua;
    s->Good_script = true;  // published last: launchers on other threads read the fields above
  }
  // Tags bound by script name; with two scripts of one name the later wins.
  std::unordered_map<std::string, int32_t> byName;
  for (int32_t k = 1; k <= kol_LUA_scripts; ++k)
    if (TLUA_scripts* s = Lua_script(k)) byName[s->Name_s] = k;
  for (int32_t i = 1; i <= kolTXT; ++i) {
    Tx2& t = Tx[static_cast<size_t>(i)];
    if (t.Script.empty()) continue;
    auto it = byName.find(t.Script);
    if (it == byName.end()) {
      t.Find_scriptLUA = false;
      continue;
    }
    t.prog_LUA_nomer = it->second;
    t.Type_LUA_or_Dws = 1;
    t.Find_scriptLUA = true;  // published last, as the interpreter is ready
  }
}

void exec_script_onStartLUA() {
  for (int32_t k = 1; k <= kol_LUA_scripts; ++k) {
    TLUA_scripts* s = Lua_script(k);
    if (!s || !s->Good_script || s->Sposob_zapusk != 2 || !s->Lua_t) continue;
    try {
      s->Lua_t->Clear_printBuff();
      s->Lua_t->Run();
    } catch (...) {
      // Dropped; the next script runs.
    }
  }
}

void exec_script_from_txLUA(int nomer_tx) {
  try {
    if (nomer_tx < 1 || nomer_tx > kolTXT || nomer_tx > kMaxTags) return;
    Tx2& t = Tx[static_cast<size_t>(nomer_tx)];
    if (!t.Find_scriptLUA) return;
    TLUA_scripts* s = Lua_script(t.prog_LUA_nomer);
    if (!s || !s->Good_script) return;
    if (Running_on_this_thread(nomer_tx)) return;
    RunningTag running(nomer_tx);
    std::string v = t.Text.get();
    if (!Is_valid_value_text(v)) v = "NULL";
    TMyLua lua;
    lua.Params_lua[0] = v;
    lua.Params_lua[1] = t.perem;
    lua.Params_lua[2] = t.Rus_name;
    lua.LibraryPath = s->Lua_Library;
    lua.Log_name = s->Name_s;
    lua.Use_own_handlers();
    // The status is not used: a Lua error ends the run without a report.
    lua.DoString(Script_source(*s));
    lua.Clear_printBuff();
  } catch (...) {
    // A failure of the tag's script never reaches the thread that changed the tag.
  }
}

void Free_script_interpreters() {
  for (int32_t k = 1; k <= kol_LUA_scripts; ++k)
    if (TLUA_scripts* s = Lua_script(k)) s->Lua_t.reset();
}
