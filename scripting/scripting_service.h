// What the server core calls of formulas, scripts and databases.
#pragma once

// Database connections and their writer threads.
void Connect_to_all_bd();
// Cancels every database statement and query under way and every later one (service stop,
// right after pusk is cleared, so that no thread the stop waits for stays in a database call).
void Cancel_database_calls();
// Stops and joins every database thread, then frees the connections (memory clean-up).
void Free_database_connections();
// Lua scripts: prepare, run the start-up scripts, start the script threads.
void Prepare_scriptsLUA();
void exec_script_onStartLUA();
void Create_Independ_script_ThreadLUA();
void Create_Thread_scriptLUA();
// Tells every running script to end now, and every script started later to end at once;
// sleeps in scripts end (the first step of the stop sequence, so that no thread waits on a
// script that loops).
void Interrupt_scripts();
// Stops and joins the per-second script thread and every independent script thread.
void Stop_script_threads();
// Releases every script's prepared interpreter (memory clean-up).
void Free_script_interpreters();
// Runs the tag's script once (change pipeline, no tag lock held).
void exec_script_from_txLUA(int nomer_tx);
