// The service log: one dated line per call, appended to a file of the application directory.
#pragma once
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// Appends "<date> <time> " + st + LF to the directory of Application_exename + fname.
// Control characters in st are escaped (no text can start a line of its own) and a line is
// cut at 2000 characters. Never reports a failure.
void LogToFile2(const std::string& st, const std::string& fname);

// While one lives, the service-log lines its thread writes are also kept in it, as they go to
// the file (escaped and cut): the start-up learns what a step reported without reading the
// file back, which may not even be writable. Captures nest; the innermost one keeps the lines.
class TServiceLogCapture {
 public:
  TServiceLogCapture();
  ~TServiceLogCapture();
  TServiceLogCapture(const TServiceLogCapture&) = delete;
  TServiceLogCapture& operator=(const TServiceLogCapture&) = delete;
  const std::vector<std::string>& Lines() const { return lines_; }

 private:
  friend void LogToFile2(const std::string& st, const std::string& fname);
  TServiceLogCapture* outer_;
  std::vector<std::string> lines_;
};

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

// The same limit for each source of a kind of line (a tag, a peer address), for faults a peer
// can repeat at will; at most `max_keys` sources are told apart, the rest share one limit.
class TKeyedLogLimiter {
 public:
  explicit TKeyedLogLimiter(size_t max_keys = 1024) : max_keys_(max_keys) {}
  void Log(const std::string& key, const std::string& st);

 private:
  std::mutex m_;
  size_t max_keys_;
  std::map<std::string, TServiceLogLimiter> limiters_;
  TServiceLogLimiter rest_;
};

// The service-log lock (a leaf lock).
extern std::mutex service_log_lock;
