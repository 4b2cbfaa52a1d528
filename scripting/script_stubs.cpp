// Stand-ins for the Lua scripts, which are not built yet.
#include "scripting/script_feeds.h"
#include "scripting/scripting_service.h"

void Prepare_scriptsLUA() {}
void exec_script_onStartLUA() {}
void Create_Independ_script_ThreadLUA() {}
void Create_Thread_scriptLUA() {}
void Stop_script_threads() {}
void Free_script_interpreters() {}
void exec_script_from_txLUA(int) {}
void Ask_json_USER(const std::string&, const std::string&, platform::StringList&) {}
