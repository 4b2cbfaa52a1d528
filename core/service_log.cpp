/*
 * Writes dated service-log lines and holds back repeated ones. A line that passes a limiter goes
 * through LogService to LogToFile2, which escapes and cuts it, hands it to the thread's innermost
 * capture and appends it to the file. A limiter releases its own lock before writing, so its lock
 * is not held during file access.
 */
#include "core/service_log.h"

#include "core/arrays_vars.h"
#include "platform/date_time.h"
#include "platform/file_io.h"
#include "platform/log_text.h"

std::mutex service_log_lock;

namespace {
thread_local TServiceLogCapture* t_capture = nullptr;
}  // namespace

// Captures must end in reverse order on the thread that made them, since each restores the one
// before it.
TServiceLogCapture::TServiceLogCapture() : outer_(t_capture) { t_capture = this; }
TServiceLogCapture::~TServiceLogCapture() { t_capture = outer_; }

void LogToFile2(const std::string& st, const std::string& fname) {
  try {
    std::string path = platform::ExtractFilePath(Application_exename) + fname;
    platform::TDateTime now = platform::Now();
    const auto& fs = platform::DefaultFormatSettings();
    const std::string text = platform::ForLog(st, 2000);
    // Kept before the append, so a failed file write does not lose the captured line.
    if (t_capture && fname == kServiceLogName) t_capture->lines_.push_back(text);
    std::string line = platform::FormatDateTime(fs.ShortDateFormat, now, fs) + " " +
                       platform::FormatDateTime(fs.LongTimeFormat, now, fs) + " " + text + "\n";
    std::lock_guard<std::mutex> g(service_log_lock);
    platform::AppendToFile(path, line);
  } catch (...) {
    // The line is lost; the caller never hears of it.
  }
}

void TServiceLogLimiter::Log(const std::string& st) {
  std::string line;
  {
    std::lock_guard<std::mutex> g(m_);
    const auto now = std::chrono::steady_clock::now();
    // Lines at 0, 20, 50 and 61 s: the first passes, two are held, and the last goes out reporting
    // 2.
    if (any_ && now - last_ < std::chrono::minutes(1)) {
      ++held_;
      return;
    }
    line = st;
    if (held_ > 0) line += " (пропущено: " + std::to_string(held_) + ")";
    any_ = true;
    last_ = now;
    held_ = 0;
  }
  LogService(line);
}

void TKeyedLogLimiter::Log(const std::string& key, const std::string& st) {
  TServiceLogLimiter* limiter = &rest_;
  {
    std::lock_guard<std::mutex> g(m_);
    auto it = limiters_.find(key);
    if (it != limiters_.end()) limiter = &it->second;
    else if (limiters_.size() < max_keys_) limiter = &limiters_[key];
  }
  limiter->Log(st);  // the map's nodes stay where they are
}
