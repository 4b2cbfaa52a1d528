// The service log: one dated line per call, appended to a file of the application directory.
#pragma once
#include <mutex>
#include <string>

// Appends "<date> <time> " + st + LF to the directory of Application_exename + fname.
// Never reports a failure.
void LogToFile2(const std::string& st, const std::string& fname);

// The service log's file name.
inline const char* const kServiceLogName = "log_service.txt";
inline void LogService(const std::string& st) { LogToFile2(st, kServiceLogName); }

// The service-log lock (a leaf lock).
extern std::mutex service_log_lock;
