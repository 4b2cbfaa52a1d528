// The per-second thread and the independent script threads; the stop request ends every script,
// however it loops.
#include <atomic>
#include <mutex>

#include "platform/file_io.h"
#include "platform/number_text.h"
#include "scripting/script_threads.h"
#include "tests/scripting/script_fixture.h"

namespace scripttest {
namespace {

using namespace std::chrono_literals;

double Number(const std::string& text) { return platform::TextToFloatDef(text, -1); }

class ScriptThreads : public ScriptTest {
 protected:
  std::mutex clockLock;
  int second = 10;

  // The per-second pass reads this clock.
  void FixClock() {
    platform::SetNowForTests([this] {
      std::lock_guard<std::mutex> g(clockLock);
      return platform::EncodeDateTime(2024, 5, 6, 7, 8, second, 0);
    });
  }
  void SetSecond(int s) {
    std::lock_guard<std::mutex> g(clockLock);
    second = s;
  }
};

// One pass per change of the clock's second: both mode-0 scripts, in table order, each in a
// fresh state; nothing when the second has not changed.
TEST_F(ScriptThreads, PassRunsModeZeroScriptsWhenTheSecondChanges) {
  AddTag("Order", "");
  AddTag("Global", "0");
  AddScript("First", "SetNewValue('Order', GetFloatValue('Order') * 10 + 1)\n"
                     "if seen then SetNewValue('Global', 1) end seen = true", 0);
  AddScript("Start", "SetNewValue('Order', 999)", 2);
  AddScript("Second", "SetNewValue('Order', GetFloatValue('Order') * 10 + 2)", 0);
  Prepare_scriptsLUA();
  FixClock();
  Tscript_threadLUA th;
  sec_old = 0;
  th.polling();
  EXPECT_EQ(Text("Order"), "12");
  EXPECT_EQ(sec_old, 10);
  th.polling();
  EXPECT_EQ(Text("Order"), "12");
  SetSecond(11);
  th.polling();
  EXPECT_EQ(Text("Order"), "1212");
  EXPECT_EQ(Text("Global"), "0");
}

// The thread with the real clock: a mode-0 script counts the seconds.
TEST_F(ScriptThreads, PerSecondThreadCountsSeconds) {
  platform::SetNowForTests(nullptr);
  AddTag("Seconds", "0");
  AddScript("Count", "SetNewValue('Seconds', GetFloatValue('Seconds') + 1)", 0);
  Prepare_scriptsLUA();
  Create_Thread_scriptLUA();
  EXPECT_TRUE(testutil::WaitFor([&] { return Number(Text("Seconds")) >= 3; }, 30s));
  Stop_script_threads();
  EXPECT_EQ(script_thread_m_LUA2, nullptr);
  const std::string stopped = Text("Seconds");
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(Text("Seconds"), stopped);
}

// A stop request while the third of five scripts runs: it ends, four and five never run.
TEST_F(ScriptThreads, StopDuringAPassEndsItAfterTheRunningScript) {
  for (const char* t : {"S1", "S2", "S3", "S4", "S5"}) AddTag(t, "0");
  AddScript("1", "SetNewValue('S1', 1)", 0);
  AddScript("2", "SetNewValue('S2', 1)", 0);
  AddScript("3", "SetNewValue('S3', 1) sleeplua(600000) SetNewValue('S3', 2)", 0);
  AddScript("4", "SetNewValue('S4', 1)", 0);
  AddScript("5", "SetNewValue('S5', 1)", 0);
  Prepare_scriptsLUA();
  FixClock();
  Create_Thread_scriptLUA();
  ASSERT_TRUE(testutil::WaitFor([&] { return Text("S3") == "1"; }));
  Stop_script_threads();
  EXPECT_EQ(Text("S2"), "1");
  EXPECT_EQ(Text("S3"), "1");
  EXPECT_EQ(Text("S4"), "0");
  EXPECT_EQ(Text("S5"), "0");
}

// A mode-5 script loops with sleeplua in its own thread until the stop.
TEST_F(ScriptThreads, IndependentScriptLoopsInItsThread) {
  AddTag("Ticks", "0");
  AddScript("Loop", "while true do SetNewValue('Ticks', GetFloatValue('Ticks') + 1) sleeplua(20) end", 5);
  AddScript("Once", "SetNewValue('Ticks', 0)", 4);
  Prepare_scriptsLUA();
  Create_Independ_script_ThreadLUA();
  EXPECT_EQ(Kol_script_in_independ_threadLUA, 1);
  EXPECT_TRUE(testutil::WaitFor([&] { return Number(Text("Ticks")) >= 5; }));
  Stop_script_threads();
  EXPECT_EQ(Kol_script_in_independ_threadLUA, 0);
  EXPECT_TRUE(script_in_independ_thread_LUA.empty());
}

// An exception raised in a system function: one dated line "... Error in Script Pump" in
// Pump.txt of the application directory. A Lua error of the script is not reported.
TEST_F(ScriptThreads, IndependentScriptExceptionIsLogged) {
  platform::SetNowForTests([] { return platform::EncodeDateTime(2024, 5, 6, 7, 8, 9, 0); });
  AddScript("Pump", "EncodeDateLua(2024, 13, 1)", 5);
  AddScript("Lua", "error('own')", 5);
  Prepare_scriptsLUA();
  Create_Independ_script_ThreadLUA();
  EXPECT_TRUE(testutil::WaitFor([] {
    return !script_in_independ_thread_LUA[1]->Running() && !script_in_independ_thread_LUA[2]->Running();
  }));
  Stop_script_threads();
  EXPECT_EQ(testutil::ReadFile(dir.file("Pump.txt")), "06.05.2024 07:08:09 Error in Script Pump\n");
  EXPECT_FALSE(platform::FileExists(dir.file("Lua.txt")));
}

// More independent scripts than the old table's 300 entries: every one runs.
TEST_F(ScriptThreads, ManyIndependentScripts) {
  constexpr int kScripts = 320;
  for (int k = 1; k <= kScripts; ++k) {
    const std::string tag = "Done" + std::to_string(k);
    AddTag(tag, "0");
    AddScript("S" + std::to_string(k), "SetNewValue('" + tag + "', 1)", 5);
  }
  Prepare_scriptsLUA();
  Create_Independ_script_ThreadLUA();
  EXPECT_EQ(Kol_script_in_independ_threadLUA, kScripts);
  EXPECT_TRUE(testutil::WaitFor([&] {
    for (int k = 1; k <= kScripts; ++k)
      if (Text("Done" + std::to_string(k)) != "1") return false;
    return true;
  }));
}

// Scripts that never return on their own end at the stop: a bare loop, a loop that catches the
// stop's error, a loop inside a coroutine, a long sleep. The joins return.
TEST_F(ScriptThreads, StopEndsScriptsThatLoopForever) {
  const char* loops[] = {
      "while true do end",
      "while true do pcall(function() while true do end end) end",
      "coroutine.wrap(function() while true do end end)()",
      "sleeplua(2000000000)",
      "local s = string.rep('x', 100) while true do s = s:gsub('x', function(c) return c end) end",
  };
  int n = 0;
  for (const char* src : loops) {
    const std::string tag = "Started" + std::to_string(++n);
    AddTag(tag, "0");
    AddScript("Loop", "SetNewValue('" + tag + "', 1) " + src, 5);
  }
  AddScript("Second", "while true do end", 0);
  Prepare_scriptsLUA();
  Create_Independ_script_ThreadLUA();
  Create_Thread_scriptLUA();
  ASSERT_TRUE(testutil::WaitFor([&] {
    for (int k = 1; k <= n; ++k)
      if (Text("Started" + std::to_string(k)) != "1") return false;
    return true;
  }));
  Interrupt_scripts();
  Stop_script_threads();
  EXPECT_TRUE(script_in_independ_thread_LUA.empty());
  // Scripts started after the stop end at once.
  TMyLua late;
  Setup(late);
  EXPECT_NE(late.DoString("while true do end"), 0);
}

}  // namespace
}  // namespace scripttest
