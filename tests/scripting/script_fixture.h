// Scripts against the real Lua 5.3 library (Debian's liblua5.3, linked into a temporary
// application directory as liblua53.so) and the real tag engine, whose change pipeline runs the
// tags' scripts.
#pragma once
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/arrays_vars.h"
#include "core/engine.h"
#include "core/hand_offs.h"
#include "core/project_records.h"
#include "core/tag_lookup.h"
#include "platform/date_time.h"
#include "scripting/lua_code_page.h"
#include "scripting/script_api.h"
#include "scripting/scripting_service.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/test_util.h"

namespace scripttest {

// Debian's Lua 5.3.
inline std::string SystemLua() { return testutil::LibraryFile("liblua5.3.so.0"); }

// Makes dir/liblua53.so a link to `target`.
inline bool LinkLua(const std::string& dir, const std::string& target) {
  const std::string link = dir + "/liblua53.so";
  ::unlink(link.c_str());
  return !target.empty() && ::symlink(target.c_str(), link.c_str()) == 0;
}

// The engine fixture (temporary application directory, fixed clock and formats, recording
// fakes for devices and the OPC UA server) with the real tag scripts.
class ScriptTest : public enginetest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ResetProjectRecords();
    ASSERT_TRUE(LinkLua(dir.path(), SystemLua())) << "Debian's liblua5.3.so.0 is needed";
    Set_lua_code_page(TLuaCodePage::Utf8);
    Lua_reset_stop();  // a test before this one in the same process may have stopped scripts
    Engine_sinks.exec_script = &exec_script_from_txLUA;
  }

  void TearDown() override {
    Stop_script_threads();
    Free_script_interpreters();
    EngineTest::TearDown();
  }

  // An internal tag (source kind 1); gives its index.
  int32_t AddTag(const std::string& name, const std::string& text = "", const std::string& script = "") {
    const int32_t i = EngineTest::AddTag(name, 1);
    Tx[i].Rus_name = name;
    Tx[i].Text = text;
    Tx[i].Script = script;
    Rebuild_tag_index();
    return i;
  }
  std::string Text(const std::string& tag) {
    const int32_t i = Find_nomer_Perem(tag);
    return i > 0 ? Tx[i].Text.get() : "<no tag>";
  }

  // A script of the project table (not prepared).
  TLUA_scripts& AddScript(const std::string& name, const std::string& source, int32_t mode,
                          const std::string& json = "") {
    if (LUA_scripts.size() < 1) LUA_scripts.resize(1);
    TLUA_scripts& s = LUA_scripts.emplace_back();
    s.Name_s = name;
    s.comment = "comment of " + name;
    s.str_sc = platform::SplitLines(source);
    s.Sposob_zapusk = mode;
    s.Name_json = json;
    kol_LUA_scripts = static_cast<int32_t>(LUA_scripts.size()) - 1;
    return s;
  }

  // A fresh interpreter with its own handlers and the library of the application directory.
  static void Setup(TMyLua& lua) {
    lua.LibraryPath = Library_so_path + "/liblua53.so";
    lua.Use_own_handlers();
  }
};

}  // namespace scripttest
