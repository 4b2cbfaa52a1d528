// The script functions, one table of cases run in fresh interpreters against the real Lua 5.3
// library and tag engine: what the script printed, the error it ended with, and the tag texts
// afterwards. Every function is covered with its wrong-count and wrong-kind forms.
#include <chrono>
#include <ostream>
#include <stdexcept>

#include "scripting/lua_library.h"
#include "tests/scripting/script_fixture.h"

namespace scripttest {
namespace {

using Tags = std::vector<std::pair<std::string, std::string>>;

struct ApiCase {
  const char* script;
  std::string out;         // OUTMsg after the run
  std::string error;       // "" for a run that succeeds; else the start of the Lua error, or
                           // "exception: " and the message of the exception DoString raises
  Tags after = {};         // tag texts afterwards
};

// Tags of every case: T1 internal, T2 without data, T3 a number, a Cyrillic name, a formula.
const Tags kTags = {{"T1", "5"}, {"T2", "??"}, {"T3", "12.5"}, {"Насос", "Вкл"}, {"T5", "True"}};

const ApiCase kCases[] = {
    // print: the texts of one call joined by TAB; the last call wins; no call, no text.
    {"print('a', 1, nil)", "a\t1\tnil", ""},
    {"print('x') print('y')", "y", ""},
    {"local x = 1", "", ""},
    {"print()", "", ""},
    {"print(1.5, true, 2^63)", "1.5\ttrue\t9.2233720368548e+18", ""},
    {"tostring = function() return nil end print(1)", "", "'tostring' must return a string to 'print'"},
    // test functions
    {"local a, b = HelloWorld(1, 2.0, '3', 'x') print(a, b)", "101\t102", ""},
    {"print(rask(1, 2))", "", ""},
    {"print(HelloWorld2(), HelloWorld3())", "nil", ""},
    // SQL with no connection of that name
    {"print(ExecSQL('db', 'insert into t values (1)'))", "", ""},
    {"print(SQLQueryToJSON('db', 'select 1'))", "NULL", ""},
    {"print(SQLQueryToJSON('select 1'))", "select 1", ""},
    {"print(SQLQueryToJsonForChartJS('db', 'select 1', 'label'))", "{}", ""},
    {"print(SQLQueryToJsonForChartJS('db', 'select 1'))", "select 1", ""},
    // SetNewValue: numbers and numeric strings through the source update
    {"SetNewValue('T1', 12)", "", "", {{"T1", "12"}}},
    {"SetNewValue('T1', '12')", "", "", {{"T1", "12"}}},
    {"SetNewValue('T1', 0.5)", "", "", {{"T1", "0.5"}}},
    {"SetNewValue('T1', 1/3)", "", "", {{"T1", "0.333333333333333"}}},
    {"SetNewValue('T1', 1e20)", "", "", {{"T1", "1E20"}}},
    {"SetNewValue('T1', 0.00001)", "", "", {{"T1", "0"}}},  // "1E-5": the source update's "E-" rule
    {"SetNewValue('T1', -0.0)", "", "", {{"T1", "0"}}},
    {"SetNewValue('T1', true)", "", "", {{"T1", "5"}}},
    {"SetNewValue('T1', 'x')", "", "", {{"T1", "5"}}},
    {"SetNewValue('T1')", "", "", {{"T1", "5"}}},
    {"SetNewValue('T1', 1, 2)", "", "", {{"T1", "5"}}},
    {"SetNewValue('Value', 7)", "", "", {{"T1", "5"}}},
    {"SetNewValue('nosuch', 7)", "", "", {{"T1", "5"}}},
    {"SetNewValue('Насос', 1)", "", "", {{"Насос", "1"}}},
    // GetStrValue / GetFloatValue through the tag lookup
    {"print(GetStrValue('T1'), GetStrValue('T2'), GetStrValue('nosuch'))", "5\tNULL\t", ""},
    {"print(GetStrValue('T5'), GetStrValue('Всегда'), GetStrValue(5))", "1\t1\t", ""},
    {"print(GetStrValue('Насос'))", "Вкл", ""},
    {"print(GetStrValue() == GetStrValue)", "true", ""},
    {"print(GetStrValue(nil))", "nil", ""},
    {"print(GetStrValue('T1', 'T3'))", "T3", ""},
    {"print(GetFloatValue('T3'), GetFloatValue('T2'), GetFloatValue('nosuch'))", "12.5\t0.0\t0.0", ""},
    {"print(GetFloatValue({}) ~= nil, GetFloatValue() == GetFloatValue)", "true\ttrue", ""},
    // GetParamVal: the raw text, a whole parameter name only
    {"print(GetParamVal('a=1&b=2', 'b', 'x'))", "2", ""},
    {"print(GetParamVal('a=1&b=', 'b', 'x'))", "", ""},
    {"print(GetParamVal('a=1', 'c', 'x'))", "x", ""},
    {"print(GetParamVal('ab=3&b=4', 'b', 'x'))", "4", ""},
    {"print(GetParamVal('ab=3', 'b', 'x'))", "x", ""},
    {"print(GetParamVal('a=%20+1&b=2', 'a', 'x'))", "%20+1", ""},
    {"print(GetParamVal('a=1', 'c', 7))", "7", ""},
    {"print(GetParamVal('a=1', 'a'))", "a", ""},
    {"print(type(GetParamVal('a=1', 'a', {})))", "table", ""},
    {"print(GetParamVal(nil, 'a', 'd'))", "d", ""},
    {"print(GetParamCount(1, 2))", "0", ""},
    // sleeplua: only an integer above zero sleeps (a sleep of these lengths would never end)
    {"sleeplua(-1) sleeplua(0) sleeplua(3600000.0) sleeplua('3600000') sleeplua(3600000, 1) print('ok')", "ok", ""},
    // dates and numbers
    {"print(NowLua())", "36526.5", ""},
    {"print(FormatDateTimeLua('yyyy-mm-dd hh:nn:ss', EncodeDateLua(2024, 2, 29) + EncodeTimeLua(13, 5, 7, 0)))",
     "2024-02-29 13:05:07", ""},
    {"print(FormatDateTimeLua('dd \"of\" mm', '45000'))", "15 of 03", ""},
    {"print(FormatDateTimeLua('yyyy', 'abc'))", "abc", ""},
    {"print(FormatDateTimeLua('yyyy'))", "yyyy", ""},
    // an empty format: short date and long time, the time left out at midnight
    {"print(FormatDateTimeLua('', EncodeDateLua(2024, 2, 29) + EncodeTimeLua(13, 5, 7, 0)))", "29.02.2024 13:05:07",
     ""},
    {"print(FormatDateTimeLua('', EncodeDateLua(2024, 2, 29)))", "29.02.2024", ""},
    {"print(FloatToStrFormat(3.14159, 15, 2), FloatToStrFormat(2.5, 15, 0), FloatToStrFormat(-2.5, 15, 0))",
     "3.14\t3\t-3", ""},
    {"print(FloatToStrFormat(3.14159, 3, 5), FloatToStrFormat(1, 15, 3), FloatToStrFormat(0.006, 15, 2))",
     "3.14000\t1.000\t0.01", ""},
    {"print(FloatToStrFormat(12345.678, 4, 2), FloatToStrFormat(-0.001, 15, 2), FloatToStrFormat(99.99, 2, 1))",
     "1.235E4\t0.00\t1E2", ""},
    {"print(FloatToStrFormat(1234.5, 1, 30), FloatToStrFormat('7.25', 15, 1))", "1.2E3\t7.3", ""},
    {"print(FloatToStrFormat('x', 15, 2) == '', FloatToStrFormat(1, 2.0, 2) == '')", "true\ttrue", ""},
    {"print(FloatToStrFormat(1, 15, 2.0))", "2.0", ""},
    {"print(EncodeTimeLua(12, 0, 0, 0), EncodeTimeLua(6, 0, 0, 0))", "0.5\t0.25", ""},
    {"print(EncodeTimeLua(1, 2), EncodeTimeLua(1, 2, 3, 4.0))", "0.0\t0.0", ""},
    {"print(EncodeDateLua(1899, 12, 30), EncodeDateLua(1, 1, 1), EncodeDateLua(2000, 1, 1))",
     "0.0\t-693593.0\t36526.0", ""},
    {"print(EncodeDateLua(2024, '2', 1))", "0.0", ""},
    {"print('before') EncodeTimeLua(24, 0, 0, 0) print('after')", "before",
     "exception: Invalid argument to time encode"},
    {"EncodeDateLua(2023, 2, 29)", "", "exception: Invalid argument to date encode"},
    // a kept exception cannot be swallowed by the script
    {"pcall(EncodeDateLua, 0, 1, 1) print('swallowed')", "", "exception: Invalid argument to date encode"},
    {"while true do pcall(EncodeTimeLua, 99, 0, 0, 0) end", "", "exception: Invalid argument to time encode"},
    // run parameters
    {"print(ParamStrLua(0), ParamStrLua(1), ParamStrLua(2))", "7.5\tT1\tУровень", ""},
    {"print(ParamStrLua(11), ParamStrLua(-1), ParamStrLua(3) == '')", "Error\tError\ttrue", ""},
    {"print(ParamStrLua(1.0), math.type(ParamStrLua(1.0)), ParamStrLua('1'))", "1.0\tfloat\t1", ""},
    {"print(ParamStrLua(4294967296))", "7.5", ""},  // cut to 32 bits: 0
    // errors of the script itself: a failed status, nothing kept
    {"local t = nil; t.x = 1", "", "[string \"local t = nil; t.x = 1\"]:1: attempt to index"},
    {"print('a' .. )", "", "[string \"print('a' .. )\"]:1: unexpected symbol"},
    {"error('own')", "", "[string \"error('own')\"]:1: own"},
};

void PrintTo(const ApiCase& c, std::ostream* os) { *os << c.script; }

class ScriptApi : public ScriptTest, public ::testing::WithParamInterface<ApiCase> {};

TEST_P(ScriptApi, Case) {
  const ApiCase& c = GetParam();
  for (const auto& [name, text] : kTags) AddTag(name, text);
  platform::SetNowForTests([] { return platform::EncodeDateTime(2000, 1, 1, 12, 0, 0, 0); });
  TMyLua lua;
  Setup(lua);
  lua.Params_lua[0] = "7.5";
  lua.Params_lua[1] = "T1";
  lua.Params_lua[2] = "Уровень";
  std::string error;
  try {
    if (lua.DoString(c.script) != 0) {
      size_t len = 0;
      const char* m = Lua_library_loaded()->lua_tolstring(lua.LuaState(), -1, &len);
      error = m ? std::string(m, len) : "<no message>";
    }
  } catch (const std::exception& e) {
    error = std::string("exception: ") + e.what();
  }
  EXPECT_EQ(lua.OUTMsg, c.out) << c.script;
  if (c.error.empty()) EXPECT_EQ(error, "") << c.script;
  else EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.script << "\n" << error;
  EXPECT_EQ(lua.Err_message, "") << "DoString reports nothing to OnErr2";
  for (const auto& [name, text] : c.after) EXPECT_EQ(Text(name), text) << c.script;
}

// Named by the script and the case's place in the table.
INSTANTIATE_TEST_SUITE_P(Functions, ScriptApi, ::testing::ValuesIn(kCases), [](const auto& info) {
  return testutil::TestName(info.param.script) + "_" + std::to_string(info.index);
});

// sleeplua with an integer sleeps that long (at least).
TEST_F(ScriptTest, SleepluaWithAnIntegerSleeps) {
  TMyLua lua;
  Setup(lua);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(lua.DoString("sleeplua(100)"), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

// Under a Russian locale a script sees one byte per Cyrillic letter (windows-1251) and its
// texts come back as UTF-8; under every other locale they cross unchanged.
struct CodePageCase {
  TLuaCodePage cp;
  const char* out;
};
void PrintTo(const CodePageCase& c, std::ostream* os) { *os << (c.cp == TLuaCodePage::Cp1251 ? "windows-1251" : "UTF-8"); }

class ScriptCodePage : public ScriptTest, public ::testing::WithParamInterface<CodePageCase> {};

TEST_P(ScriptCodePage, TextsCrossInTheLocalesCodePage) {
  Set_lua_code_page(GetParam().cp);
  AddTag("Насос", "Вкл");
  TMyLua lua;
  Setup(lua);
  lua.Params_lua[2] = "Уровень";
  ASSERT_EQ(lua.DoString("SetNewValue('Насос', 1)\n"
                         "print(#'Ж', #GetStrValue('Насос'), #ParamStrLua(2), GetStrValue('Насос'), 'Жук')"),
            0);
  EXPECT_EQ(lua.OUTMsg, GetParam().out);
  EXPECT_EQ(Text("Насос"), "1");
}

INSTANTIATE_TEST_SUITE_P(Locales, ScriptCodePage,
                         ::testing::Values(CodePageCase{TLuaCodePage::Cp1251, "1\t1\t7\t1\tЖук"},
                                           CodePageCase{TLuaCodePage::Utf8, "2\t1\t14\t1\tЖук"}),
                         [](const auto& info) {
                           return info.param.cp == TLuaCodePage::Cp1251 ? "windows_1251" : "UTF_8";
                         });

TEST(LuaCodePage, RussianLocalesOnly) {
  EXPECT_EQ(Lua_code_page_of_locale("ru_RU.UTF-8"), TLuaCodePage::Cp1251);
  EXPECT_EQ(Lua_code_page_of_locale("ru_RU.CP1251"), TLuaCodePage::Cp1251);
  EXPECT_EQ(Lua_code_page_of_locale("ru"), TLuaCodePage::Cp1251);
  EXPECT_EQ(Lua_code_page_of_locale("C"), TLuaCodePage::Utf8);
  EXPECT_EQ(Lua_code_page_of_locale("POSIX"), TLuaCodePage::Utf8);
  EXPECT_EQ(Lua_code_page_of_locale("C.UTF-8"), TLuaCodePage::Utf8);
  EXPECT_EQ(Lua_code_page_of_locale("en_US.UTF-8"), TLuaCodePage::Utf8);
  EXPECT_EQ(Lua_code_page_of_locale("run_XX"), TLuaCodePage::Utf8);
}

// Each run is a fresh state: no global survives, and both the published functions and the
// standard libraries are there.
TEST_F(ScriptTest, EveryInterpreterHasItsOwnState) {
  TMyLua a, b;
  Setup(a);
  Setup(b);
  ASSERT_EQ(a.DoString("x = 1 print(type(string.format), type(SetNewValue), type(io.write))"), 0);
  EXPECT_EQ(a.OUTMsg, "function\tfunction\tfunction");
  ASSERT_EQ(b.DoString("print(x)"), 0);
  EXPECT_EQ(b.OUTMsg, "nil");
}

// Coroutines inherit what the state's functions need: the published functions work inside them
// and a kept exception still ends the whole run.
TEST_F(ScriptTest, FunctionsWorkInsideCoroutines) {
  AddTag("T1", "0");
  TMyLua lua;
  Setup(lua);
  ASSERT_EQ(lua.DoString("local co = coroutine.wrap(function() SetNewValue('T1', 3) coroutine.yield() end)\n"
                         "co() print(GetStrValue('T1'))"),
            0);
  EXPECT_EQ(lua.OUTMsg, "3");
  TMyLua bad;
  Setup(bad);
  EXPECT_THROW(bad.DoString("local co = coroutine.wrap(function() EncodeTimeLua(30, 0, 0, 0) end)\n"
                            "pcall(co) print('swallowed')"),
               std::runtime_error);
  EXPECT_EQ(bad.OUTMsg, "");
}

// A print handler that is not set writes to standard output and leaves OUTMsg alone.
TEST_F(ScriptTest, PrintWithoutHandlerGoesToStandardOutput) {
  TMyLua lua;
  lua.LibraryPath = Library_so_path + "/liblua53.so";
  testing::internal::CaptureStdout();
  ASSERT_EQ(lua.DoString("print('to', 'stdout')"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "to\tstdout\n");
  EXPECT_EQ(lua.OUTMsg, "");
}

}  // namespace
}  // namespace scripttest
