// Compile-and-evaluate per change of a formula over a loaded table of 15000 tags, beside
// Lua 5.3 compiling and running the same expression (luaL_loadstring + lua_pcall in one
// reused state, the tag values preset as globals).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "core/arrays_vars.h"
#include "core/tag_lookup.h"
#include "core/formula.h"
#include "tests/core/lua_reference.h"

namespace {

const char* const kTwoTags = "T7001+T14999";
const char* const kLonger = "(T7001-T14999)*x/100+sqrt(T2)";

void LoadTags() {
  static bool done = false;
  if (done) return;
  done = true;
  ResetArraysVars();
  for (int i = 1; i <= kMaxTags; ++i) {
    Tx[i].perem = "T" + std::to_string(i);
    Tx[i].Text = std::to_string(i) + ".5";
  }
  kolTXT = kMaxTags;
  Rebuild_tag_index();
}

LuaReference& Lua() {
  static LuaReference* lua = [] {
    auto* l = new LuaReference();
    if (!l->Open()) {
      std::fprintf(stderr, "Lua 5.3 (liblua5.3.so.0) not found\n");
      std::exit(1);
    }
    l->SetGlobal("T7001", 7001.5);
    l->SetGlobal("T14999", 14999.5);
    l->SetGlobal("T2", 2.5);
    l->SetGlobal("x", 250);
    l->Exec("sqrt = math.sqrt");
    return l;
  }();
  return *lua;
}

void Formula(benchmark::State& state, const char* text) {
  LoadTags();
  std::string f = text;
  double sink = 0;
  for (auto _ : state) {
    int32_t flag = 0;
    sink += EvaluateFormula(f, 250, flag);
    if (flag) state.SkipWithError("formula failed");
  }
  benchmark::DoNotOptimize(sink);
}

void LuaChunk(benchmark::State& state, const char* text) {
  LuaReference& lua = Lua();
  std::string chunk = std::string("return ") + text;
  double sink = 0;
  for (auto _ : state) {
    double r = 0;
    if (!lua.Run(chunk.c_str(), r)) state.SkipWithError("lua failed");
    sink += r;
  }
  benchmark::DoNotOptimize(sink);
}

BENCHMARK_CAPTURE(Formula, two_tags, kTwoTags);
BENCHMARK_CAPTURE(LuaChunk, two_tags, kTwoTags);
BENCHMARK_CAPTURE(Formula, longer, kLonger);
BENCHMARK_CAPTURE(LuaChunk, longer, kLonger);

}  // namespace

BENCHMARK_MAIN();
