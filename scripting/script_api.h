// The system's Lua interpreter: the functions scripts call (tags, SQL, run parameters, dates,
// number texts, a sleep, test functions), what the run printed and the error of a failed run.
#pragma once
#include <cstdint>
#include <string>

#include "scripting/lua_binding.h"

struct TMyLua : public TLuaBinding {
  TMyLua();

  std::string Name_script;   // names the error log of Run (preloaded interpreters only)
  std::string Log_name;      // the script's name in the service log (set by every launcher)
  std::string Err_message;   // the last failure handed to OnErr2
  std::string OUTMsg;        // the text of the last print
  std::string Params_lua[11];
  int32_t ParamCount_lua = 0;  // no launcher sets it

  void OnPrint2(const std::string& text) { OUTMsg = text; }
  // Keeps the message and appends it as one line to Name_script + ".txt" in the application
  // directory (no file for a name that would leave it).
  void OnErr2(const std::string& text);
  void Clear_printBuff(const std::string& = std::string()) {
    OUTMsg.clear();
    Err_message.clear();
  }
  std::string GetPrintResult() const { return OUTMsg; }
  // OnPrint := OnPrint2, OnError := OnErr2.
  void Use_own_handlers();
};

// A run of that script met its interpreter's memory limit: one service-log line a minute per
// script.
void Log_memory_limit(const std::string& script);

// Appends the text as one line (in the scripts' code page) to the file; failures are ignored.
void LogToFileLUAs(const std::string& text, const std::string& path);

// Pieces of the script functions, for their tests.
// The value of a parameter in a query text, or the default; the key is found only at the start
// of the query or right after a '&'.
std::string GetParamVal_text(const std::string& query, const std::string& name, const std::string& def);
// FloatToStrF in fixed-point format: `precision` significant digits (2..18), `digits` decimals
// (0..18); the general form with that precision when the integer part needs more digits.
std::string FloatToStrF_fixed(double v, int64_t precision, int64_t digits);
// Throws "Invalid argument to time encode" / "Invalid argument to date encode".
double EncodeTime_checked(uint16_t h, uint16_t m, uint16_t s, uint16_t ms);
double EncodeDate_checked(uint16_t y, uint16_t m, uint16_t d);
