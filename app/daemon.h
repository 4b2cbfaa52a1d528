// Program entry and daemon life cycle.
#pragma once
#include <string>

// The start-up: application object, application directory, project file, preparation and
// link threads, cnf.ini, the service start sequence, the timer thread.
void Start_yorbcada();
// Loads the project file (OpenF_GPR + "utf8"); a missing, empty or partly read file is a
// cause of a degraded start.
void Open_project_file();
// The application directory for a HOME value: HOME + "/varevazad" when that is a
// directory (a link to one counts), else "/etc/varevazad".
std::string ChooseApplicationDirectory(const std::string& home);
// Sets OpenF_GPR, Application_path, Application_exename and Library_so_path from it.
void SetDirectoryGlobals(const std::string& dir);
// Reads the host's LC_TIME formats into the process-wide settings.
void InitFormatSettings();

// SIGTERM clears `running`; SIGHUP counts a notice the main loop writes.
void HandleSignals(int sig);
// The main loop: one-second steps while `running`, writing due SIGHUP notices.
void RunMainLoop();

// The whole program: daemonise, start, loop, stop. Never returns.
[[noreturn]] void DaemonMain();
