// Lua 5.3, opened at run time, as an independent reference for formula tests and benchmarks.
#pragma once
#include <lua5.3/lauxlib.h>
#include <lua5.3/lua.h>
#include <lua5.3/lualib.h>

#include <string>

#include "platform/dynamic_library.h"

// Loads the Lua shared library by name while the program runs and calls it through function
// pointers, so nothing here has to link against Lua. Open must return true before Run, Exec or
// SetGlobal, which use the pointers and the one state without a null check. Globals and
// definitions left by SetGlobal and Exec stay in that state for later chunks.
class LuaReference {
 public:
  LuaReference() = default;
  LuaReference(const LuaReference&) = delete;
  LuaReference& operator=(const LuaReference&) = delete;
  ~LuaReference() {
    // The state is closed in the destructor body, before the member lib_ is destroyed, because
    // close_ points into that library.
    if (L_) close_(L_);
  }

  // Loads the library and makes one state with the standard libraries.
  bool Open(const std::string& path = "liblua5.3.so.0") {
    if (!lib_.Load(path)) return false;
    bool ok = lib_.Resolve("luaL_newstate", newstate_) && lib_.Resolve("luaL_openlibs", openlibs_) &&
              lib_.Resolve("luaL_loadstring", loadstring_) && lib_.Resolve("lua_pcallk", pcallk_) &&
              lib_.Resolve("lua_tonumberx", tonumberx_) && lib_.Resolve("lua_settop", settop_) &&
              lib_.Resolve("lua_close", close_) && lib_.Resolve("lua_pushnumber", pushnumber_) &&
              lib_.Resolve("lua_setglobal", setglobal_) && lib_.Resolve("lua_tolstring", tolstring_);
    if (!ok) return false;
    L_ = newstate_();
    if (!L_) return false;
    openlibs_(L_);
    return true;
  }

  // Compiles and runs a chunk that returns one number.
  bool Run(const char* chunk, double& out) {
    // Asking for exactly one result makes Lua pad a chunk that returns nothing with nil, which
    // then fails the number test below.
    bool ok = loadstring_(L_, chunk) == LUA_OK && pcallk_(L_, 0, 1, 0, 0, nullptr) == LUA_OK;
    if (ok) {
      int isnum = 0;
      out = static_cast<double>(tonumberx_(L_, -1, &isnum));
      ok = isnum != 0;
    } else {
      const char* m = tolstring_(L_, -1, nullptr);
      error_ = m ? m : "";
    }
    // Empties the stack on success and failure alike, so repeated runs do not pile up values.
    settop_(L_, 0);
    return ok;
  }
  // Runs a chunk for its effects (definitions).
  bool Exec(const char* chunk) {
    bool ok = loadstring_(L_, chunk) == LUA_OK && pcallk_(L_, 0, 0, 0, 0, nullptr) == LUA_OK;
    settop_(L_, 0);
    return ok;
  }
  void SetGlobal(const char* name, double v) {
    pushnumber_(L_, v);
    setglobal_(L_, name);
  }
  const std::string& Error() const { return error_; }

 private:
  platform::DynamicLibrary lib_;
  lua_State* L_ = nullptr;
  std::string error_;
  // decltype takes the signature from the header without evaluating the operand, so no link-time
  // reference arises.
  decltype(&luaL_newstate) newstate_ = nullptr;
  decltype(&luaL_openlibs) openlibs_ = nullptr;
  decltype(&luaL_loadstring) loadstring_ = nullptr;
  decltype(&lua_pcallk) pcallk_ = nullptr;
  decltype(&lua_tonumberx) tonumberx_ = nullptr;
  decltype(&lua_settop) settop_ = nullptr;
  decltype(&lua_close) close_ = nullptr;
  decltype(&lua_pushnumber) pushnumber_ = nullptr;
  decltype(&lua_setglobal) setglobal_ = nullptr;
  decltype(&lua_tolstring) tolstring_ = nullptr;
};
