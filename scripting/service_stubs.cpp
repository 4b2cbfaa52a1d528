// Stand-ins for the parts of scripts and databases that are not built yet.
#include "scripting/scripting_service.h"

void Connect_to_all_bd() {}
void Free_database_connections() {}
void Prepare_scriptsLUA() {}
void exec_script_onStartLUA() {}
void Create_Independ_script_ThreadLUA() {}
void Create_Thread_scriptLUA() {}
void Stop_script_threads() {}
void Free_script_interpreters() {}
void exec_script_from_txLUA(int) {}
