// The bounds of every interpreter against the real Lua 5.3 library: the memory limit (a
// script past it gets Lua's memory error, the interpreter goes on working, the service log
// says so once a minute per script) and a run's own stop condition (a feed script whose
// client has gone ends, whatever it is busy with).
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "scripting/lua_library.h"
#include "scripting/script_feeds.h"
#include "tests/scripting/script_fixture.h"

namespace scripttest {
namespace {

using namespace std::chrono_literals;

constexpr size_t kLimit = size_t{8} << 20;  // small, so that the cases run fast

class LuaLimits : public ScriptTest {
 protected:
  void SetUp() override {
    ScriptTest::SetUp();
    saved_ = Lua_limits();
    Lua_limits().MemoryBytes = kLimit;
  }
  void TearDown() override {
    Lua_limits() = saved_;
    ScriptTest::TearDown();
  }
  int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }

 private:
  TLuaLimits saved_;
};

struct HogCase {
  const char* script;
  int status;       // of DoString
  const char* out;  // what it printed
};

const HogCase kHogs[] = {
    // A table that grows without end, of numbers and of objects.
    {"local t = {} local i = 0 while true do i = i + 1 t[i] = i end", LUA_ERRMEM, ""},
    {"local t = {} local i = 0 while true do i = i + 1 t[i] = {i, tostring(i)} end", LUA_ERRMEM, ""},
    // One string doubling; one asked far beyond the limit at once, through a library buffer.
    {"local s = 'x' while true do s = s .. s end", LUA_ERRMEM, ""},
    {"print(pcall(string.rep, 'x', 1 << 30))", LUA_OK, "false\tnot enough memory for buffer allocation"},
    // Caught by the script: it goes on, the memory error's message in hand.
    {"local ok, e = pcall(function() local t = {} while true do t[#t + 1] = {} end end) print(ok, e)", LUA_OK,
     "false\tnot enough memory"},
    // Within the limit nothing fails.
    {"local t = {} for i = 1, 100000 do t[i] = i end print(#t)", LUA_OK, "100000"},
};

// Every script past its limit gets Lua's memory error; the same interpreter then runs the next
// script as well as a fresh one would, and holds less than its limit.
TEST_F(LuaLimits, PastTheLimitAnAllocationFailsAndTheInterpreterGoesOn) {
  for (const HogCase& c : kHogs) {
    TMyLua lua;
    Setup(lua);
    EXPECT_EQ(lua.DoString(c.script), c.status) << c.script;
    EXPECT_EQ(lua.OUTMsg, c.out) << c.script;
    EXPECT_LE(lua.MemoryInUse(), kLimit) << c.script;
    lua.Clear_printBuff();
    EXPECT_EQ(lua.DoString("local t = {} for i = 1, 1000 do t[i] = tostring(i) end print(#t, t[1000])"), LUA_OK)
        << c.script;
    EXPECT_EQ(lua.OUTMsg, "1000\t1000") << c.script;
  }
}

// A limit too small for the standard libraries makes opening fail with an error, never a
// panic that ends the process.
TEST_F(LuaLimits, ALimitTooSmallToOpenIsAnError) {
  for (size_t limit : {size_t{256}, size_t{8} << 10}) {
    Lua_limits().MemoryBytes = limit;
    TMyLua lua;
    Setup(lua);
    EXPECT_THROW(lua.DoString("print(1)"), std::runtime_error) << limit;
    EXPECT_FALSE(lua.Opened());
  }
}

// The memory error ends a feed's run like any script error (an empty line) and a tag's script
// without a report to the changing thread; the service log names each script once a minute.
TEST_F(LuaLimits, MemoryErrorsAreLoggedOnceAMinutePerScript) {
  const char* hog = "local t = {} local i = 0 while true do i = i + 1 t[i] = {i} end";
  AddScript("Hog", hog, 4, "hog.json");
  AddScript("Other", hog, 4, "other.json");
  AddScript("OnLevel", std::string(hog), 1);
  AddTag("Level", "0", "OnLevel");
  Prepare_scriptsLUA();
  for (int i = 0; i < 3; ++i) {
    platform::StringList lines;
    Ask_json_USER("hog", "", lines);
    EXPECT_EQ(lines, platform::StringList{""});
  }
  platform::StringList lines;
  Ask_json_USER("other", "", lines);
  EXPECT_EQ(lines, platform::StringList{""});
  Set_New_Value_to_perem("Level", Find_nomer_Perem("Level"), "1");
  Set_New_Value_to_perem("Level", Find_nomer_Perem("Level"), "2");
  EXPECT_EQ(Text("Level"), "2");
  const std::string log = ServiceLog();
  const std::string says = ": превышен предел памяти интерпретатора Lua (" + std::to_string(kLimit) + " байт)";
  EXPECT_EQ(Count(log, "Скрипт Hog" + says), 1) << log;
  EXPECT_EQ(Count(log, "Скрипт Other" + says), 1) << log;
  EXPECT_EQ(Count(log, "Скрипт OnLevel" + says), 1) << log;
  EXPECT_EQ(Count(log, says), 3) << log;
}

// A run's own stop condition ends it whatever it is busy with: a bare loop, a loop that
// catches the stop's error, a loop inside a coroutine, a long sleep, a loop of callbacks from a
// library function, a script at its memory limit that keeps trying. The condition is asked on
// the running thread only.
TEST_F(LuaLimits, AStopConditionEndsTheRun) {
  const char* loops[] = {
      "while true do end",
      "while true do pcall(function() while true do end end) end",
      "coroutine.wrap(function() while true do end end)()",
      "sleeplua(2000000000)",
      "while true do sleeplua(1000) end",
      "local s = string.rep('x', 100) while true do s = s:gsub('x', function(c) return c end) end",
      "local t = {} while true do pcall(function() while true do t[#t + 1] = {} end end) end",
  };
  for (const char* src : loops) {
    std::atomic<bool> gone{false}, otherThread{false};
    auto run = std::async(std::launch::async, [&] {
      const std::thread::id self = std::this_thread::get_id();
      TMyLua lua;
      Setup(lua);
      lua.StopWhen = [&] {
        if (std::this_thread::get_id() != self) otherThread = true;
        return gone.load();
      };
      return lua.DoString(src);
    });
    EXPECT_EQ(run.wait_for(300ms), std::future_status::timeout) << src;
    gone = true;
    ASSERT_EQ(run.wait_for(30s), std::future_status::ready) << src;
    EXPECT_NE(run.get(), LUA_OK) << src;
    EXPECT_FALSE(otherThread.load()) << src;
  }
}

// A run whose condition never holds runs to its end, sleeps included; the stop request of the
// process still ends it.
TEST_F(LuaLimits, AConditionThatNeverHoldsChangesNothing) {
  TMyLua lua;
  Setup(lua);
  std::atomic<int> asked{0};
  lua.StopWhen = [&] {
    ++asked;
    return false;
  };
  ASSERT_EQ(lua.DoString("sleeplua(450) local n = 0 for i = 1, 1000000 do n = n + i end print(n)"), LUA_OK);
  EXPECT_EQ(lua.OUTMsg, "500000500000");
  EXPECT_GE(asked.load(), 1);
  auto run = std::async(std::launch::async, [&] { return lua.DoString("while true do end"); });
  EXPECT_EQ(run.wait_for(300ms), std::future_status::timeout);
  Lua_request_stop();
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
  EXPECT_NE(run.get(), LUA_OK);
}

// A feed whose client has gone: its looping script ends and the request is answered (the
// line of a failed run).
TEST_F(LuaLimits, FeedScriptEndsWhenItsClientHasGone) {
  AddScript("Spin", "print('started') while true do end", 4, "spin.json");
  Prepare_scriptsLUA();
  std::atomic<bool> gone{false};
  auto ask = std::async(std::launch::async, [&] {
    platform::StringList lines;
    Ask_json_USER("spin", "", lines, [&] { return gone.load(); });
    return lines;
  });
  EXPECT_EQ(ask.wait_for(300ms), std::future_status::timeout);
  gone = true;
  ASSERT_EQ(ask.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(ask.get(), platform::StringList{""});
}

}  // namespace
}  // namespace scripttest
