// Preparation, the library's loading, start-up scripts and the tags' scripts, run by the real
// change pipeline.
#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/file_io.h"
#include "platform/number_text.h"
#include "scripting/lua_library.h"
#include "scripting/script_launch.h"
#include "scripting/script_threads.h"
#include "tests/scripting/script_fixture.h"

namespace scripttest {
namespace {

using namespace std::chrono_literals;

std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// A project with any script, even an empty one, needs the library: without it, or with another
// Lua than 5.3, preparation fails with an error that names the path.
struct LibraryCase {
  const char* what;
  std::string target;  // what liblua53.so links to; "" for no file at all
  const char* says;    // part of the message besides the path
};

class ScriptLibrary : public ScriptTest, public ::testing::WithParamInterface<LibraryCase> {};

void PrintTo(const LibraryCase& c, std::ostream* os) { *os << c.what; }

TEST_P(ScriptLibrary, PreparationFailsNamingThePath) {
  // The library stays loaded for the life of the process (ctest runs each test alone).
  if (Lua_library_loaded()) GTEST_SKIP() << "Lua is already loaded in this process";
  const LibraryCase& c = GetParam();
  const std::string path = dir.path() + "/liblua53.so";
  ::unlink(path.c_str());
  if (!c.target.empty()) {
    ASSERT_TRUE(LinkLua(dir.path(), c.target == "text" ? dir.file("text") : c.target));
  }
  testutil::WriteFile(dir.file("text"), "not a library");
  AddScript("Empty", "", 0);
  const std::string e = ErrorOf([] { Prepare_scriptsLUA(); });
  EXPECT_NE(e.find(path), std::string::npos) << e;
  EXPECT_NE(e.find(c.says), std::string::npos) << e;
  EXPECT_EQ(Lua_library_loaded(), nullptr);
  // With the right library in its place the next opening loads it.
  ASSERT_TRUE(LinkLua(dir.path(), SystemLua()));
  EXPECT_NO_THROW(Prepare_scriptsLUA());
  EXPECT_NE(Lua_library_loaded(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ScriptLibrary,
    ::testing::Values(LibraryCase{"missing", "", "No such file"},
                      LibraryCase{"not a library", "text", "liblua53.so"},
                      // LuaJIT (Lua 5.1) comes with wrk, which the benchmarks install.
                      LibraryCase{"Lua 5.1", testutil::LibraryFile("libluajit-5.1.so.2"), "5.3 (версия 501)"}),
    [](const auto& info) { return testutil::TestName(info.param.what); });

TEST_F(ScriptTest, PreparationBindsTagsByNameTheLaterScriptWinning) {
  AddScript("A", "SetNewValue('Out', 1)", 1);
  AddScript("B", "SetNewValue('Out', 2)", 3);
  AddScript("A", "SetNewValue('Out', 3)", 0);
  const int32_t a = AddTag("TagA", "0", "A");
  const int32_t none = AddTag("TagNone", "0", "Nothing");
  const int32_t plain = AddTag("TagPlain", "0");
  AddTag("Out", "0");
  Prepare_scriptsLUA();
  EXPECT_TRUE(Tx[a].Find_scriptLUA);
  EXPECT_EQ(Tx[a].prog_LUA_nomer, 3);
  EXPECT_EQ(Tx[a].Type_LUA_or_Dws, 1);
  EXPECT_FALSE(Tx[none].Find_scriptLUA);
  EXPECT_FALSE(Tx[plain].Find_scriptLUA);
  for (int k = 1; k <= 3; ++k) {
    EXPECT_TRUE(LUA_scripts[k].Good_script);
    EXPECT_EQ(LUA_scripts[k].Lua_Library, dir.path() + "/liblua53.so");
    ASSERT_TRUE(LUA_scripts[k].Lua_t);
    EXPECT_EQ(LUA_scripts[k].Lua_t->Name_script, LUA_scripts[k].Name_s);
  }
  // The tag's change runs the later script; modes 1 and 3 run only through tags.
  Set_New_Value_to_perem("TagA", a, "1");
  EXPECT_EQ(Text("Out"), "3");
  exec_script_onStartLUA();
  EXPECT_EQ(Text("Out"), "3");
  Set_New_Value_to_perem("TagNone", none, "1");
  EXPECT_EQ(Text("Out"), "3");
}

TEST_F(ScriptTest, StartUpScriptsRunOnceInTheirPreparedInterpreter) {
  AddTag("Count", "0");
  AddScript("Once", "SetNewValue('Count', GetFloatValue('Count') + 1)", 2);
  AddScript("Other", "SetNewValue('Count', 100)", 0);
  testutil::WriteFile(dir.file("log_scripts.txt"), "old");
  Prepare_scriptsLUA();
  EXPECT_FALSE(platform::FileExists(dir.file("log_scripts.txt")));
  exec_script_onStartLUA();
  EXPECT_EQ(Text("Count"), "1");
}

// Run reports through OnErr2: the message with its traceback, kept and appended to the
// script's file in the application directory. A script that does not compile still counts as
// prepared; its start-up run tries to call the compile message.
TEST_F(ScriptTest, StartUpErrorsGoToTheScriptsFileInTheApplicationDirectory) {
  AddScript("Broken", "local t = nil\nt.x = 1", 2);
  AddScript("Syntax", "print('a' ..)", 2);
  AddScript("After", "print('ran')", 2);
  Prepare_scriptsLUA();
  exec_script_onStartLUA();
  const std::string broken = testutil::ReadFile(dir.file("Broken.txt"));
  EXPECT_NE(broken.find("attempt to index a nil value"), std::string::npos) << broken;
  EXPECT_NE(broken.find("stack traceback:"), std::string::npos) << broken;
  EXPECT_EQ(LUA_scripts[1].Lua_t->Err_message + "\n", broken);
  const std::string syntax = testutil::ReadFile(dir.file("Syntax.txt"));
  EXPECT_NE(syntax.find("attempt to call a string value"), std::string::npos) << syntax;
  EXPECT_NE(syntax.find("stack traceback:"), std::string::npos) << syntax;
  EXPECT_TRUE(LUA_scripts[2].Good_script);
  EXPECT_EQ(LUA_scripts[3].Lua_t->OUTMsg, "ran");
  EXPECT_FALSE(platform::FileExists(dir.file("After.txt")));
}

// Script error logs lie in the application directory: a name that leads out of it (absolute,
// a ".." part, a NUL) writes nothing; any other name is a file there, in a sub-folder when it
// names one that exists. Start-up scripts (mode 2) log their errors, independent ones (mode 5)
// their exceptions.
TEST_F(ScriptTest, ScriptLogsStayInTheApplicationDirectory) {
  const std::string appDir = dir.path() + "/app";
  ASSERT_TRUE(platform::ForceDirectories(appDir + "/sub"));
  Application_path = appDir;
  const struct {
    uint8_t mode;
    std::string name;
    const char* file;  // under the application directory; nullptr: none anywhere
  } cases[] = {
      {2, "v1..2", "v1..2.txt"},
      {5, "w1..2", "w1..2.txt"},
      {2, "a\\b", "a\\b.txt"},
      {5, "c\\d", "c\\d.txt"},
      {2, "sub/x", "sub/x.txt"},
      {5, "sub/y", "sub/y.txt"},
      {2, "", ".txt"},
      {2, "nosuch/x", nullptr},  // a folder that does not exist: the write fails quietly
      {2, "../Escape", nullptr},
      {5, "../Thread", nullptr},
      {2, "..", nullptr},
      {5, "sub/../../Up", nullptr},
      {2, "/abs", nullptr},
      {5, std::string("a\0b", 3), nullptr},
  };
  for (const auto& c : cases) AddScript(c.name, c.mode == 2 ? "error('x')" : "EncodeTimeLua(99, 0, 0, 0)", c.mode);
  Prepare_scriptsLUA();
  exec_script_onStartLUA();
  Create_Independ_script_ThreadLUA();
  ASSERT_EQ(Kol_script_in_independ_threadLUA, 6);
  EXPECT_TRUE(testutil::WaitFor([] {
    for (int k = 1; k <= Kol_script_in_independ_threadLUA; ++k)
      if (script_in_independ_thread_LUA[k]->Running()) return false;
    return true;
  }));
  Stop_script_threads();
  size_t want = 0;
  for (const auto& c : cases) {
    if (!c.file) continue;
    ++want;
    const std::string text = testutil::ReadFile(appDir + "/" + c.file);
    EXPECT_NE(text, "") << c.name;
    if (c.mode == 5) {
      EXPECT_NE(text.find(" Error in Script " + c.name), std::string::npos) << text;
    }
  }
  size_t files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
    files += e.symlink_status().type() == std::filesystem::file_type::regular;
  EXPECT_EQ(files, want);
  for (int k = 1; k <= kol_LUA_scripts; ++k) {
    if (LUA_scripts[k].Sposob_zapusk == 2) {
      EXPECT_NE(LUA_scripts[k].Lua_t->Err_message, "") << k;
    }
  }
}

// The tag's script gets the tag's text ("NULL" for a bad one), name and display name.
TEST_F(ScriptTest, TagScriptSeesItsTag) {
  AddTag("Seen", "");
  const int32_t i = AddTag("Pump", "", "Show");
  Tx[i].Rus_name = "Насос 1";
  AddScript("Show", "SetNewValue('Seen', #(ParamStrLua(0) .. '|' .. ParamStrLua(1) .. '|' .. ParamStrLua(2)))\n"
                    "print(ParamStrLua(0))", 1);
  Prepare_scriptsLUA();
  for (const char* v : {"??", "7"}) {
    Set_New_Value_to_perem("Pump", i, v);
    const std::string expect = std::string(std::string(v) == "??" ? "NULL" : v) + "|Pump|Насос 1";
    EXPECT_EQ(Text("Seen"), std::to_string(expect.size())) << v;
  }
}

// A script that sets its own tag: the tag takes the value once and the script does not run
// again for it.
TEST_F(ScriptTest, TagScriptSettingItsOwnTagRunsOnce) {
  AddTag("Runs", "0");
  const int32_t i = AddTag("Self", "0", "Bump");
  AddScript("Bump", "SetNewValue('Runs', GetFloatValue('Runs') + 1)\n"
                    "SetNewValue('Self', GetFloatValue('Self') + 10)", 1);
  Prepare_scriptsLUA();
  Set_New_Value_to_perem("Self", i, "1");
  EXPECT_EQ(Text("Self"), "11");
  EXPECT_EQ(Text("Runs"), "1");
  Set_New_Value_to_perem("Self", i, "2");
  EXPECT_EQ(Text("Self"), "12");
  EXPECT_EQ(Text("Runs"), "2");
}

// A's script sets B and B's script sets A, from two threads at once, many times: both threads
// finish, each outside change runs each script once.
TEST_F(ScriptTest, ScriptsSettingEachOthersTagsFromTwoThreads) {
  const int32_t a = AddTag("A", "0", "SetB");
  const int32_t b = AddTag("B", "0", "SetA");
  AddScript("SetB", "SetNewValue('B', GetFloatValue('A') + 1000)", 1);
  AddScript("SetA", "SetNewValue('A', GetFloatValue('B') + 1000)", 1);
  Prepare_scriptsLUA();
  constexpr int kRounds = 200;
  std::atomic<int> done{0};
  std::thread one([&] {
    for (int n = 1; n <= kRounds; ++n) Set_New_Value_to_perem("A", a, std::to_string(n));
    ++done;
  });
  std::thread two([&] {
    for (int n = 1; n <= kRounds; ++n) Set_New_Value_to_perem("B", b, std::to_string(-n));
    ++done;
  });
  one.join();
  two.join();
  EXPECT_EQ(done, 2);
  // Each thread's last change went through both scripts: the texts are numbers again.
  double va = 0, vb = 0;
  EXPECT_TRUE(platform::TryTextToFloat(Text("A"), va)) << Text("A");
  EXPECT_TRUE(platform::TryTextToFloat(Text("B"), vb)) << Text("B");
}

// An exception raised in a system function that the tag's script called ends the script; the
// thread that changed the tag hears nothing of it and the change stands.
TEST_F(ScriptTest, TagScriptFailureNeverReachesTheChangingThread) {
  AddTag("After", "0");
  const int32_t i = AddTag("Clock", "0", "Bad");
  AddScript("Bad", "EncodeTimeLua(25, 0, 0, 0) SetNewValue('After', 1)", 1);
  Prepare_scriptsLUA();
  EXPECT_NO_THROW(Set_New_Value_to_perem("Clock", i, "5"));
  EXPECT_EQ(Text("Clock"), "5");
  EXPECT_EQ(Text("After"), "0");
}

// A write request to an internal tag (an operator's command) runs the tag's script too.
TEST_F(ScriptTest, WriteRequestRunsTheTagsScript) {
  AddTag("Echo", "0");
  AddTag("Cmd", "0", "Copy");
  AddScript("Copy", "SetNewValue('Echo', tonumber(ParamStrLua(0)) * 2)", 1);
  Prepare_scriptsLUA();
  SetNewValueToPerem("Cmd", "21");
  EXPECT_EQ(Text("Echo"), "42");
}

// The memory clean-up releases the prepared interpreters.
TEST_F(ScriptTest, FreeReleasesThePreparedInterpreters) {
  AddScript("One", "x = 1", 2);
  Prepare_scriptsLUA();
  std::weak_ptr<TMyLua> w = LUA_scripts[1].Lua_t;
  Free_script_interpreters();
  EXPECT_TRUE(w.expired());
}

}  // namespace
}  // namespace scripttest
