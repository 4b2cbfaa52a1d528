// The functions scripts call. Each works on the snapshot of its arguments (TLuaCall) and
// answers there; n is the number of arguments. A function whose count or kind test fails
// either returns nothing, or leaves the stack as it is and reports one result (KeepTop).
#include "scripting/script_api.h"

#include <cstdio>

#include "core/arrays_vars.h"
#include "core/engine.h"
#include "core/service_log.h"
#include "core/tag_lookup.h"
#include "platform/date_time.h"
#include "platform/file_io.h"
#include "platform/log_text.h"
#include "platform/number_text.h"
#include "scripting/database_api.h"
#include "scripting/lua_code_page.h"

namespace {

TMyLua& Self(TLuaBinding& b) { return static_cast<TMyLua&>(b); }

void WriteStdout(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void HelloWorld(TLuaBinding&, TLuaCall& c) {
  std::string out = "Hello from the dedirar Lua interpreter\nArguments: " + std::to_string(c.Count()) + "\n";
  for (size_t i = 1; i <= c.Count(); ++i) out += "Arg" + std::to_string(i) + ": " + std::to_string(c.Arg(i).integer) + "\n";
  WriteStdout(out);
  c.Clear();
  c.PushInteger(101);
  c.PushInteger(102);
}

void rask(TLuaBinding&, TLuaCall&) {}

void ExecSQL(TLuaBinding&, TLuaCall& c) {
  if (c.Count() != 2) return;
  const std::string name = c.Text(1), statement = c.Text(2);
  c.Clear();
  ExecSQL_Extracted(name, statement);
}

void SQLQueryToJSON(TLuaBinding&, TLuaCall& c) {
  if (c.Count() != 2) return c.KeepTop();
  const std::string json = SQLQueryToJSON_Extracted(c.Text(1), c.Text(2));
  c.Clear();
  c.PushText(json.empty() ? "NULL" : json);
}

void SQLQueryToJsonForChartJS(TLuaBinding&, TLuaCall& c) {
  if (c.Count() != 3) return c.KeepTop();
  const std::string json = SQLQueryToJsonForChartJS_Extracted(c.Text(1), c.Text(2), c.Text(3));
  c.Clear();
  c.PushText(json.empty() ? "{}" : json);
}

// The value goes through the source update, as a value from a device would.
void SetNewValue(TLuaBinding&, TLuaCall& c) {
  if (c.Count() != 2) return;
  c.Clear();
  if (!c.Arg(2).isNumber) return;
  const std::string name = c.Text(1);
  const std::string text = platform::FloatToText(c.Arg(2).number);
  const TFind_Val f = Find_value(name);
  Set_New_Value_to_perem(name, f.Nomer_Perem, text);
}

void GetStrValue(TLuaBinding&, TLuaCall& c) {
  if (c.Count() != 1 || !c.Arg(1).isString) return c.KeepTop();
  const TFind_Val f = Find_value(c.Text(1));
  c.Clear();
  c.PushText(f.value);
}

void GetFloatValue(TLuaBinding&, TLuaCall& c) {
  if (c.Count() != 1 || !c.Arg(1).isString) return c.KeepTop();
  const TFind_Val f = Find_value(c.Text(1));
  c.Clear();
  c.PushNumber(platform::TextToFloatDef(f.value, 0.0));
}

// Works on the bytes as the script holds them: the name is single-byte text there.
void GetParamVal(TLuaBinding&, TLuaCall& c) {
  if (c.Count() != 3 || !c.Arg(3).isString) return c.KeepTop();
  const std::string& query = c.Arg(1).isString ? c.Arg(1).text : std::string();
  const std::string& name = c.Arg(2).isString ? c.Arg(2).text : std::string();
  const std::string value = GetParamVal_text(query, name, c.Arg(3).text);
  c.Clear();
  c.PushRaw(value);
}

void GetParamCount(TLuaBinding& b, TLuaCall& c) {
  c.Clear();
  c.PushInteger(Self(b).ParamCount_lua);
}

// The low 32 bits as an unsigned count of milliseconds; zero or a negative count does not
// sleep. A stop request (of the process or of the run) ends the sleep.
void sleeplua(TLuaBinding& b, TLuaCall& c) {
  if (c.Count() != 1 || !c.Arg(1).isInteger) return;
  const int64_t v = c.Arg(1).integer;
  c.Clear();
  if (v > 0) b.Sleep(static_cast<int64_t>(static_cast<uint32_t>(v)));
}

void NowLua(TLuaBinding&, TLuaCall& c) {
  c.Clear();
  c.PushNumber(platform::Now());
}

void FormatDateTimeLua(TLuaBinding&, TLuaCall& c) {
  if (c.Count() != 2 || !c.Arg(2).isNumber) return c.KeepTop();
  const std::string text = platform::FormatDateTime(c.Text(1), c.Arg(2).number);
  c.Clear();
  c.PushText(text);
}

// An empty text when argument 1 is not a number or argument 2 not an integer.
void FloatToStrFormat(TLuaBinding&, TLuaCall& c) {
  if (c.Count() != 3 || !c.Arg(3).isInteger) return c.KeepTop();
  std::string text;
  if (c.Arg(1).isNumber && c.Arg(2).isInteger)
    text = FloatToStrF_fixed(c.Arg(1).number, c.Arg(2).integer, c.Arg(3).integer);
  c.Clear();
  c.PushText(text);
}

bool AllIntegers(const TLuaCall& c) {
  for (size_t i = 1; i <= c.Count(); ++i)
    if (!c.Arg(i).isInteger) return false;
  return true;
}

uint16_t Word(const TLuaCall& c, size_t i) { return static_cast<uint16_t>(c.Arg(i).integer); }

// 0 when the count or a kind is wrong.
void EncodeTimeLua(TLuaBinding&, TLuaCall& c) {
  double v = 0;
  if (c.Count() == 4 && AllIntegers(c)) v = EncodeTime_checked(Word(c, 1), Word(c, 2), Word(c, 3), Word(c, 4));
  c.Clear();
  c.PushNumber(v);
}

void EncodeDateLua(TLuaBinding&, TLuaCall& c) {
  double v = 0;
  if (c.Count() == 3 && AllIntegers(c)) v = EncodeDate_checked(Word(c, 1), Word(c, 2), Word(c, 3));
  c.Clear();
  c.PushNumber(v);
}

void ParamStrLua(TLuaBinding& b, TLuaCall& c) {
  if (c.Count() != 1 || !c.Arg(1).isInteger) return c.KeepTop();
  const int32_t i = static_cast<int32_t>(static_cast<uint32_t>(c.Arg(1).integer));
  c.Clear();
  c.PushText(i >= 0 && i <= 10 ? Self(b).Params_lua[i] : std::string("Error"));
}

void HelloWorld2(TLuaBinding&, TLuaCall&) { WriteStdout("Hello from dedirar: HelloWorld2\n"); }
void HelloWorld3(TLuaBinding&, TLuaCall&) { WriteStdout("Hello from dedirar: HelloWorld3\n"); }

const TLuaPublished kFunctions[] = {
    {"HelloWorld", &HelloWorld},
    {"rask", &rask},
    {"ExecSQL", &ExecSQL},
    {"SQLQueryToJSON", &SQLQueryToJSON},
    {"SQLQueryToJsonForChartJS", &SQLQueryToJsonForChartJS},
    {"SetNewValue", &SetNewValue},
    {"GetStrValue", &GetStrValue},
    {"GetFloatValue", &GetFloatValue},
    {"GetParamVal", &GetParamVal},
    {"GetParamCount", &GetParamCount},
    {"sleeplua", &sleeplua},
    {"NowLua", &NowLua},
    {"FormatDateTimeLua", &FormatDateTimeLua},
    {"FloatToStrFormat", &FloatToStrFormat},
    {"EncodeTimeLua", &EncodeTimeLua},
    {"EncodeDateLua", &EncodeDateLua},
    {"ParamStrLua", &ParamStrLua},
    {"HelloWorld2", &HelloWorld2},
    {"HelloWorld3", &HelloWorld3},
};

}  // namespace

TMyLua::TMyLua() : TLuaBinding(kFunctions, sizeof kFunctions / sizeof kFunctions[0]) {
  OnMemoryLimit = [this] { Log_memory_limit(Log_name); };
}

void Log_memory_limit(const std::string& script) {
  static TKeyedLogLimiter log;
  log.Log(script, "Скрипт " + platform::ForLog(script) + ": превышен предел памяти интерпретатора Lua (" +
                      std::to_string(Lua_limits().MemoryBytes) + " байт)");
}

void TMyLua::Use_own_handlers() {
  OnPrint = [this](const std::string& s) { OnPrint2(s); };
  OnError = [this](const std::string& s) { OnErr2(s); };
}

void TMyLua::OnErr2(const std::string& text) {
  Err_message = text;
  const std::string file = Name_script + ".txt";
  // The log lies in the application directory; a name that would lead out of it writes nothing.
  if (platform::StaysInsideFolder(Name_script)) LogToFileLUAs(text, Application_path + "/" + file);
}

void LogToFileLUAs(const std::string& text, const std::string& path) {
  try {
    platform::AppendToFile(path, To_lua_text(text) + "\n");
  } catch (...) {
    // Ignored, as every failure of this log.
  }
}
