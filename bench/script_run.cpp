// Lua script runs as the daemon makes them, beside the plain Lua 5.3 C API doing the same work
// in the same process:
//   (1) one full run of a tag script: new state, standard libraries, twenty registrations,
//       compile, run, close; ours (TMyLua) and plain (dlopen'd liblua5.3, the same twenty
//       names bound to trivial C functions);
//   (2) tag scripts per second on one thread: source updates of a tag whose script sets
//       another tag, through the whole change pipeline;
//   (3) the resident set over 100000 of our runs.
// Pin it to one core:   taskset -c 2 build/bench/bench_script_run [runs per round]
#include <lua5.3/lua.hpp>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench/bench_util.h"
#include "core/arrays_vars.h"
#include "core/engine.h"
#include "core/hand_offs.h"
#include "core/project_records.h"
#include "core/tag_lookup.h"
#include "platform/dynamic_library.h"
#include "scripting/script_api.h"
#include "scripting/scripting_service.h"
#include "tests/support/test_util.h"

namespace {

using benchutil::Clock;

const char kScript[] =
    "local v = tonumber(ParamStrLua(0)) or 0\n"
    "local s = 0\n"
    "for i = 1, 20 do s = s + v * i end\n"
    "return s\n";

const char* const kNames[20] = {"HelloWorld", "rask", "ExecSQL", "SQLQueryToJSON", "SQLQueryToJsonForChartJS",
                                "SetNewValue", "GetStrValue", "GetFloatValue", "GetParamVal", "GetParamCount",
                                "sleeplua", "NowLua", "FormatDateTimeLua", "FloatToStrFormat", "EncodeTimeLua",
                                "EncodeDateLua", "ParamStrLua", "HelloWorld2", "HelloWorld3", "print"};

// The plain C API, resolved from its own handle.
struct Plain {
  platform::DynamicLibrary lib;
  decltype(&luaL_newstate) newstate = nullptr;
  decltype(&luaL_openlibs) openlibs = nullptr;
  decltype(&luaL_loadstring) loadstring = nullptr;
  decltype(&lua_pcallk) pcallk = nullptr;
  decltype(&lua_close) close = nullptr;
  decltype(&lua_pushcclosure) pushcclosure = nullptr;
  decltype(&lua_setglobal) setglobal = nullptr;
  decltype(&lua_pushlstring) pushlstring = nullptr;
  decltype(&lua_settop) settop = nullptr;
  bool Open(const std::string& path) {
    return lib.Load(path) && lib.Resolve("luaL_newstate", newstate) && lib.Resolve("luaL_openlibs", openlibs) &&
           lib.Resolve("luaL_loadstring", loadstring) && lib.Resolve("lua_pcallk", pcallk) &&
           lib.Resolve("lua_close", close) && lib.Resolve("lua_pushcclosure", pushcclosure) &&
           lib.Resolve("lua_setglobal", setglobal) && lib.Resolve("lua_pushlstring", pushlstring) &&
           lib.Resolve("lua_settop", settop);
  }
};
Plain g_plain;

int PlainNothing(lua_State*) { return 0; }
int PlainParam(lua_State* L) {
  g_plain.settop(L, 0);
  g_plain.pushlstring(L, "12.5", 4);
  return 1;
}

bool PlainRun() {
  lua_State* L = g_plain.newstate();
  g_plain.openlibs(L);
  for (const char* name : kNames) {
    g_plain.pushcclosure(L, std::string(name) == "ParamStrLua" ? &PlainParam : &PlainNothing, 0);
    g_plain.setglobal(L, name);
  }
  bool ok = g_plain.loadstring(L, kScript) == LUA_OK && g_plain.pcallk(L, 0, LUA_MULTRET, 0, 0, nullptr) == LUA_OK;
  g_plain.close(L);
  return ok;
}

bool OurRun(const std::string& library) {
  TMyLua lua;
  lua.LibraryPath = library;
  lua.Use_own_handlers();
  lua.Params_lua[0] = "12.5";
  const bool ok = lua.DoString(kScript) == 0;
  lua.Clear_printBuff();
  return ok;
}

long RssKb() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

template <class F>
double UsPerRun(int runs, F&& run) {
  const auto start = Clock::now();
  for (int i = 0; i < runs; ++i)
    if (!run()) {
      std::fprintf(stderr, "run failed\n");
      std::exit(1);
    }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / runs;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5000;
  testutil::TempDir dir;
  const std::string system = testutil::LibraryFile("liblua5.3.so.0");
  const std::string library = dir.path() + "/liblua53.so";
  if (system.empty() || ::symlink(system.c_str(), library.c_str()) != 0 || !g_plain.Open(system)) {
    std::fprintf(stderr, "Lua 5.3 (liblua5.3.so.0) not found\n");
    return 1;
  }
  Application_path = Library_so_path = dir.path();
  Application_exename = dir.path() + "/varevazad";

  // (1) Alternating rounds, best of each side.
  double ours = 1e30, plain = 1e30;
  for (int round = 0; round < 7; ++round) {
    plain = std::min(plain, UsPerRun(runs, [] { return PlainRun(); }));
    ours = std::min(ours, UsPerRun(runs, [&] { return OurRun(library); }));
  }
  std::printf("full run (state, libraries, 20 registrations, compile, run, close):\n");
  std::printf("  plain C API  %8.2f us\n", plain);
  std::printf("  TMyLua       %8.2f us\n", ours);

  // (2) Tag scripts through the change pipeline.
  kolTXT = 2;
  Tx[1].perem = "In";
  Tx[1].slot = 1;
  Tx[1].Script = "Double";
  Tx[2].perem = "Out";
  Tx[2].slot = 1;
  Rebuild_tag_index();
  kol_LUA_scripts = 1;
  LUA_scripts.resize(2);
  LUA_scripts[1].Name_s = "Double";
  LUA_scripts[1].str_sc = {"SetNewValue('Out', tonumber(ParamStrLua(0)) * 2)"};
  LUA_scripts[1].Sposob_zapusk = 1;
  Engine_sinks.exec_script = &exec_script_from_txLUA;
  Prepare_scriptsLUA();
  const int changes = runs * 4;
  const auto start = Clock::now();
  for (int n = 0; n < changes; ++n) Set_New_Value_to_perem("In", 1, std::to_string(n));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (Tx[2].Text.get() != std::to_string(2 * (changes - 1))) {
    std::fprintf(stderr, "tag script did not run: Out = %s\n", Tx[2].Text.get().c_str());
    return 1;
  }
  std::printf("tag scripts per second on one thread: %.0f\n", changes / seconds);

  // (3) Resident set over 100000 runs.
  for (int i = 0; i < 1000; ++i) OurRun(library);
  const long before = RssKb();
  for (int i = 0; i < 100000; ++i) OurRun(library);
  const long after = RssKb();
  std::printf("resident set over 100000 runs: %ld kB -> %ld kB (%+ld kB)\n", before, after, after - before);
  Free_script_interpreters();

  std::printf("ratio TMyLua / plain C API: %.3f\n", ours / plain);
  return 0;
}
