/*
 * Opens the Lua library on the first call and hands every later caller the same table of entry
 * points. A load runs in a fixed order: open the file, prove it is Lua 5.3, resolve each name,
 * then publish the table. Callers that find the table published take no lock; the others queue on
 * one mutex, so a single thread does the loading. A failure at any step throws and leaves nothing
 * published, so a later call may try again, even with another path.
 */
#include "scripting/lua_library.h"

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "platform/dynamic_library.h"

namespace {

std::mutex g_loadLock;
platform::DynamicLibrary g_library;  // never unloaded (its destructor leaves it loaded)
// Written only under g_loadLock and before g_loaded points to it; read without a lock afterwards.
TLuaApi g_api;
std::atomic<const TLuaApi*> g_loaded{nullptr};

std::runtime_error LoadError(const std::string& path, const std::string& why) {
  return std::runtime_error("Не удалось загрузить библиотеку Lua " + path + ": " + why);
}

// F comes from the member passed in, so the pointer has the header's type. The compiler cannot
// check that the name string and the member agree.
template <class F>
void Need(const platform::DynamicLibrary& lib, const char* name, F& fn) {
  if (!lib.Resolve(name, fn)) throw LoadError(lib.Path(), std::string("нет функции ") + name);
}

// Tells Lua 5.3 from the other versions before `lua_version` is called: 5.4 and later return
// the number itself, not its address, so calling theirs through the 5.3 type would crash.
void CheckVersion(const platform::DynamicLibrary& lib) {
  decltype(&::lua_version) version = nullptr;
  if (!lib.Resolve("lua_version", version)) throw LoadError(lib.Path(), "это не библиотека Lua 5.3");
  void* later = lib.Symbol("lua_newuserdatauv");
  if (later) throw LoadError(lib.Path(), "это не библиотека Lua 5.3 (версия 5.4 или новее)");
  // Lua 5.3 accepts a null state here and gives the address of its own version number, so no
  // interpreter has to exist yet.
  const lua_Number* v = version(nullptr);
  // 503 is 5 * 100 + 3. A 5.2 library gives 502 and is refused; a null pointer is reported as
  // version 0.
  if (!v || *v != 503) {
    throw LoadError(lib.Path(), "это не библиотека Lua 5.3 (версия " +
                                    std::to_string(v ? static_cast<long long>(*v) : 0) + ")");
  }
}

void ResolveAll(const platform::DynamicLibrary& lib, TLuaApi& a) {
  Need(lib, "lua_newstate", a.lua_newstate);
  Need(lib, "luaL_openlibs", a.luaL_openlibs);
  Need(lib, "luaL_loadstring", a.luaL_loadstring);
  Need(lib, "luaL_traceback", a.luaL_traceback);
  Need(lib, "luaL_callmeta", a.luaL_callmeta);
  Need(lib, "lua_close", a.lua_close);
  Need(lib, "lua_version", a.lua_version);
  Need(lib, "lua_pcallk", a.lua_pcallk);
  Need(lib, "lua_callk", a.lua_callk);
  Need(lib, "lua_error", a.lua_error);
  Need(lib, "lua_sethook", a.lua_sethook);
  Need(lib, "lua_gettop", a.lua_gettop);
  Need(lib, "lua_settop", a.lua_settop);
  Need(lib, "lua_rotate", a.lua_rotate);
  Need(lib, "lua_pushvalue", a.lua_pushvalue);
  Need(lib, "lua_type", a.lua_type);
  Need(lib, "lua_typename", a.lua_typename);
  Need(lib, "lua_isstring", a.lua_isstring);
  Need(lib, "lua_isnumber", a.lua_isnumber);
  Need(lib, "lua_isinteger", a.lua_isinteger);
  Need(lib, "lua_tolstring", a.lua_tolstring);
  Need(lib, "lua_tonumberx", a.lua_tonumberx);
  Need(lib, "lua_tointegerx", a.lua_tointegerx);
  Need(lib, "lua_touserdata", a.lua_touserdata);
  Need(lib, "lua_pushnil", a.lua_pushnil);
  Need(lib, "lua_pushnumber", a.lua_pushnumber);
  Need(lib, "lua_pushinteger", a.lua_pushinteger);
  Need(lib, "lua_pushlstring", a.lua_pushlstring);
  Need(lib, "lua_pushfstring", a.lua_pushfstring);
  Need(lib, "lua_pushcclosure", a.lua_pushcclosure);
  Need(lib, "lua_pushlightuserdata", a.lua_pushlightuserdata);
  Need(lib, "lua_getglobal", a.lua_getglobal);
  Need(lib, "lua_setglobal", a.lua_setglobal);
  Need(lib, "lua_concat", a.lua_concat);
}

}  // namespace

const TLuaApi* Lua_library_loaded() { return g_loaded.load(std::memory_order_acquire); }

const TLuaApi& Lua_library(const std::string& path) {
  if (const TLuaApi* a = Lua_library_loaded()) return *a;
  std::lock_guard<std::mutex> g(g_loadLock);
  // Another thread may have finished the load while this one waited for the lock.
  if (const TLuaApi* a = Lua_library_loaded()) return *a;
  if (!g_library.Load(path)) throw LoadError(path, g_library.Error());
  try {
    CheckVersion(g_library);
    // Filled locally, so a missing name halfway leaves g_api untouched.
    TLuaApi a;
    ResolveAll(g_library, a);
    g_api = a;
  } catch (...) {
    g_library.Unload();
    throw;
  }
  // The release store pairs with the acquire load in Lua_library_loaded: a thread that sees the
  // pointer also sees the filled table.
  g_loaded.store(&g_api, std::memory_order_release);
  return g_api;
}
