/*
 * Runs scripts in the background in two ways: one polling thread runs the launch-mode-0 scripts in
 * turn, about once a second, and each launch-mode-5 script gets a thread of its own for a single
 * run. Both give a script a fresh interpreter and keep its exceptions inside the thread.
 * Prepare_scriptsLUA has to come first, since scripts not marked Good_script are skipped. Stopping
 * raises the shared Lua stop request, then ends and joins the threads.
 */
#include "scripting/script_threads.h"

#include "core/arrays_vars.h"
#include "core/project_records.h"
#include "platform/date_time.h"
#include "platform/file_io.h"
#include "scripting/script_launch.h"
#include "scripting/scripting_service.h"

// The second of the minute (0..59) in which the last completed pass began.
uint16_t sec_old = 0;
std::vector<std::unique_ptr<Tscript_in_independ_threadLUA>> script_in_independ_thread_LUA;
int32_t Kol_script_in_independ_threadLUA = 0;
std::unique_ptr<Tscript_threadLUA> script_thread_m_LUA2;

void Tscript_threadLUA::Execute() {
  do {
    try {
      polling();
    } catch (...) {
      // A pass that fails is followed by the next one.
    }
  } while (!SleepMs(100));
}

// Called about every 100 ms, but starts a pass only when the clock's second differs from sec_old.
void Tscript_threadLUA::polling() {
  const uint16_t s = static_cast<uint16_t>(platform::DecodeDateTime(platform::Now()).second);
  if (s == sec_old) return;
  for (int32_t k = 1; k <= kol_LUA_scripts; ++k) {
    if (Terminated()) break;
    TLUA_scripts* script = Lua_script(k);
    if (!script || !script->Good_script || script->Sposob_zapusk != 0) continue;
    try {
      // Made anew for each script and pass, so Lua globals do not survive from one run to the
      // next.
      TMyLua lua;
      lua.LibraryPath = script->Lua_Library;
      lua.Log_name = script->Name_s;
      lua.Use_own_handlers();
      lua.DoString(Script_source(*script));
      lua.Clear_printBuff();
    } catch (...) {
      // Dropped; the pass goes on with the next script.
    }
  }
  // Keeps the second the pass began, not the one it ended in: a pass from second 12 to 15 stores
  // 12, so the next poll starts another at once, and 13 and 14 get none.
  sec_old = s;
}

void Tscript_in_independ_threadLUA::Execute() {
  try {
    // No print or error handler: what the script prints goes to standard output.
    MyLua_th = std::make_unique<TMyLua>();
    MyLua_th->LibraryPath = Lua_library_path();
    MyLua_th->Log_name = Script_Name_t;
    // The status is dropped, so a script that merely returns an error status writes no log line;
    // only a C++ exception does.
    MyLua_th->DoString(script_ind);
    MyLua_th.reset();
  } catch (...) {
    MyLua_th.reset();
    // The log stays in the application directory: a name that would lead out of it writes nothing.
    try {
      if (platform::StaysInsideFolder(Script_Name_t))
        platform::AppendToFile(App_path + Script_Name_t + ".txt",
                               platform::DateTimeToStr(platform::Now()) + " Error in Script " + Script_Name_t + "\n");
    } catch (...) {
      // A failure to write the line is ignored.
    }
  }
}

void Create_Independ_script_ThreadLUA() {
  Kol_script_in_independ_threadLUA = 0;
  Delete_log_scripts();
  script_in_independ_thread_LUA.clear();
  // Slot 0 stays null, so threads are numbered from 1 and loops over the vector test for null.
  script_in_independ_thread_LUA.resize(1);
  for (int32_t k = 1; k <= kol_LUA_scripts; ++k) {
    TLUA_scripts* s = Lua_script(k);
    if (!s || s->Sposob_zapusk != 5 || !s->Good_script) continue;
    auto th = std::make_unique<Tscript_in_independ_threadLUA>();
    th->Script_Name_t = s->Name_s;
    th->script_ind = Script_source(*s);
    th->App_path = Application_path + "/";
    script_in_independ_thread_LUA.push_back(std::move(th));
    ++Kol_script_in_independ_threadLUA;
    // Started last, because Execute reads the fields set above. Later growth of the vector moves
    // only the owning pointers, not the running thread's object.
    script_in_independ_thread_LUA.back()->Start();
  }
}

void Create_Thread_scriptLUA() {
  script_thread_m_LUA2 = std::make_unique<Tscript_threadLUA>();
  script_thread_m_LUA2->Start();
}

void Interrupt_scripts() { Lua_request_stop(); }

void Stop_script_threads() {
  // The request comes first so that running scripts end; every thread is then told to terminate
  // before any is waited for, so they wind down together. The objects are destroyed only after the
  // joins.
  Lua_request_stop();
  if (script_thread_m_LUA2) script_thread_m_LUA2->Terminate();
  for (auto& th : script_in_independ_thread_LUA)
    if (th) th->Terminate();
  if (script_thread_m_LUA2) script_thread_m_LUA2->WaitFor();
  for (auto& th : script_in_independ_thread_LUA)
    if (th) th->WaitFor();
  script_thread_m_LUA2.reset();
  script_in_independ_thread_LUA.clear();
  Kol_script_in_independ_threadLUA = 0;
}
