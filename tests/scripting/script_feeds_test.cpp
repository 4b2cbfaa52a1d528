// Script-backed feeds: every reply form, from the lines the mimic router turns into the reply.
#include <atomic>
#include <thread>

#include "scripting/lua_library.h"
#include "scripting/script_feeds.h"
#include "tests/scripting/script_fixture.h"

namespace scripttest {
namespace {

using Lines = platform::StringList;

class ScriptFeeds : public ScriptTest {
 protected:
  Lines Ask(const std::string& name, const std::string& query = "") {
    Lines lines;
    Ask_json_USER(name, query, lines);
    return lines;
  }
};

TEST_F(ScriptFeeds, ReplyForms) {
  AddTag("Level", "12.5");
  AddScript("Twice", "print('first') print('{\"level\": ' .. GetStrValue('Level') .. '}')", 4, "twice.json");
  AddScript("Silent", "local x = 1", 4, "silent.json");
  AddScript("Broken", "local t = nil; t.x = 1", 4, "broken.json");
  AddScript("Syntax", "print('a' ..)", 4, "syntax.json");
  AddScript("Date", "print('before') EncodeDateLua(2024, 2, 30)", 4, "date.json");
  AddScript("Query", "print(ParamStrLua(0) .. '|' .. GetParamVal(ParamStrLua(0), 'b', 'none'))", 4, "query.json");
  AddScript("Pair1", "print('one')", 4, "pair.json");
  AddScript("Other", "print('not a feed')", 2, "pair.json");
  AddScript("Pair2", "print('two')", 4, "pair.json");
  AddScript("Lines", "print('a\\nb')", 4, "lines.json");
  AddScript("Case", "print('x')", 4, "Case.json");
  Prepare_scriptsLUA();
  EXPECT_EQ(Ask("twice"), (Lines{"{\"level\": 12.5}"}));
  EXPECT_EQ(Ask("silent"), (Lines{""}));
  EXPECT_EQ(Ask("broken"), (Lines{""}));
  EXPECT_EQ(Ask("syntax"), (Lines{""}));
  EXPECT_EQ(Ask("date"), (Lines{"Invalid argument to date encode", "err in script"}));
  EXPECT_EQ(Ask("query", "a=1&b=%D0%96"), (Lines{"a=1&b=%D0%96|%D0%96"}));
  EXPECT_EQ(Ask("pair"), (Lines{"one", "two"}));
  EXPECT_EQ(Ask("lines"), (Lines{"a\nb"}));
  EXPECT_EQ(Ask("nosuch"), Lines{});
  EXPECT_EQ(Ask("case"), Lines{});
  EXPECT_EQ(Ask("Case"), (Lines{"x"}));
}

// Before preparation a matching script answers that it holds an error.
TEST_F(ScriptFeeds, UnpreparedScriptSaysItHoldsAnError) {
  AddScript("Feed", "print(1)", 4, "feed.json");
  EXPECT_EQ(Ask("feed"), (Lines{"Скрипт Feed comment of Feed  содержит ошибку "}));
}

// The library cannot be loaded: the error's message and "err in script".
TEST_F(ScriptFeeds, LibraryErrorAnswersWithItsMessage) {
  // The library stays loaded for the life of the process (ctest runs each test alone).
  if (Lua_library_loaded()) GTEST_SKIP() << "Lua is already loaded in this process";
  TLUA_scripts& s = AddScript("Feed", "print(1)", 4, "feed.json");
  s.Lua_Library = dir.path() + "/missing/liblua53.so";
  s.Good_script = true;
  const Lines lines = Ask("feed");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(dir.path() + "/missing/liblua53.so"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], "err in script");
}

// Feed scripts run at the same time on many threads, each in its own state.
TEST_F(ScriptFeeds, ConcurrentRequests) {
  AddTag("Hits", "0");
  AddScript("Echo", "local q = ParamStrLua(0) sleeplua(5) print(q)", 4, "echo.json");
  Prepare_scriptsLUA();
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < 20; ++n) {
        const std::string q = "t=" + std::to_string(t) + "&n=" + std::to_string(n);
        if (Ask("echo", q) == Lines{q}) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good, 160);
}

}  // namespace
}  // namespace scripttest
