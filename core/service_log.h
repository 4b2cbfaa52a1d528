// The service log: one dated line per call, appended to a file of the application directory.
#pragma once
#include <chrono>
#include <mutex>
#include <string>

// Appends "<date> <time> " + st + LF to the directory of Application_exename + fname.
// Never reports a failure.
void LogToFile2(const std::string& st, const std::string& fname);

// The service log's file name.
inline const char* const kServiceLogName = "log_service.txt";
inline void LogService(const std::string& st) { LogToFile2(st, kServiceLogName); }

// Lets at most one service-log line a minute through; the next line that goes out says how
// many were held back meanwhile. For faults that may repeat on every poll.
class TServiceLogLimiter {
 public:
  void Log(const std::string& st);

 private:
  std::mutex m_;
  bool any_ = false;
  std::chrono::steady_clock::time_point last_;
  long held_ = 0;
};

// The service-log lock (a leaf lock).
extern std::mutex service_log_lock;
