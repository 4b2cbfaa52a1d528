// The Lua 5.3 library, opened once per process at run time: the C API entry points resolved
// by name into pointers typed from the library's own headers. Nothing links the library.
#pragma once
#include <lua5.3/lua.hpp>

#include <string>

// The entry points the interpreters use; each member bears the name of its C function.
struct TLuaApi {
  decltype(&::lua_newstate) lua_newstate = nullptr;  // with our allocator (the memory limit)
  decltype(&::luaL_openlibs) luaL_openlibs = nullptr;
  decltype(&::luaL_loadstring) luaL_loadstring = nullptr;
  decltype(&::luaL_traceback) luaL_traceback = nullptr;
  decltype(&::luaL_callmeta) luaL_callmeta = nullptr;
  decltype(&::lua_close) lua_close = nullptr;
  decltype(&::lua_version) lua_version = nullptr;
  decltype(&::lua_pcallk) lua_pcallk = nullptr;
  decltype(&::lua_callk) lua_callk = nullptr;
  decltype(&::lua_error) lua_error = nullptr;
  decltype(&::lua_sethook) lua_sethook = nullptr;
  decltype(&::lua_gettop) lua_gettop = nullptr;
  decltype(&::lua_settop) lua_settop = nullptr;
  decltype(&::lua_rotate) lua_rotate = nullptr;
  decltype(&::lua_pushvalue) lua_pushvalue = nullptr;
  decltype(&::lua_type) lua_type = nullptr;
  decltype(&::lua_typename) lua_typename = nullptr;
  decltype(&::lua_isstring) lua_isstring = nullptr;
  decltype(&::lua_isnumber) lua_isnumber = nullptr;
  decltype(&::lua_isinteger) lua_isinteger = nullptr;
  decltype(&::lua_tolstring) lua_tolstring = nullptr;
  decltype(&::lua_tonumberx) lua_tonumberx = nullptr;
  decltype(&::lua_tointegerx) lua_tointegerx = nullptr;
  decltype(&::lua_touserdata) lua_touserdata = nullptr;
  decltype(&::lua_pushnil) lua_pushnil = nullptr;
  decltype(&::lua_pushnumber) lua_pushnumber = nullptr;
  decltype(&::lua_pushinteger) lua_pushinteger = nullptr;
  decltype(&::lua_pushlstring) lua_pushlstring = nullptr;
  decltype(&::lua_pushfstring) lua_pushfstring = nullptr;
  decltype(&::lua_pushcclosure) lua_pushcclosure = nullptr;
  decltype(&::lua_pushlightuserdata) lua_pushlightuserdata = nullptr;
  decltype(&::lua_getglobal) lua_getglobal = nullptr;
  decltype(&::lua_setglobal) lua_setglobal = nullptr;
  decltype(&::lua_concat) lua_concat = nullptr;
};

// The library's entry points, loading the library from `path` when the process has not
// loaded it yet (later paths are not used: the library stays loaded until the process ends).
// Throws std::runtime_error naming the path when the file cannot be loaded, is not Lua 5.3 or
// lacks an entry point.
const TLuaApi& Lua_library(const std::string& path);
// The entry points once loaded, else nullptr.
const TLuaApi* Lua_library_loaded();
