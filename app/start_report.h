// A start that leaves part of what the project asks for down is told apart from a full one:
// each cause writes one warning to the system log (naming its path or port) when it is found,
// and the start-up ends with one service-log line after "Полный запуск " that lists them all.
// Used by the main thread only, during the start-up.
#pragma once
#include <string>

// Notes a cause: `warning` goes to the system log at once as "Warning: " + warning (escaped),
// `reason` (Russian) into the closing service-log line.
void Report_start_cause(const std::string& warning, const std::string& reason);

// After the timer thread has started: waits (at most `wait_ms`, or until a stop is asked for)
// for the OPC UA server's run call to open its port or give up and notes a server that stays
// down; then writes "Запуск неполный: " + the reasons to the service log when there are any.
void Finish_start_report(int wait_ms = 30000);
