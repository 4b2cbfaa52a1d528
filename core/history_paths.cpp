// The day-folder procedure every writer of the history tree runs, and small text helpers.
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "core/arrays_vars.h"
#include "core/history.h"
#include "core/service_log.h"
#include "platform/file_io.h"

std::mutex Rus_name_lock;

// No slash is added before "history", so the extracted path has to end with its own.
std::string History_folder() { return platform::ExtractFilePath(OpenF_GPR) + "history"; }

namespace {

// Zero-padded decimal digits (the folder names do not depend on the locale).
void Put_digits(std::string& out, int v, int width) {
  char buf[12];
  int n = 0;
  // A negative value is written as 0. Digits come out lowest first and are copied back reversed: 7
  // at width 2 gives "07", while a number wider than `width` is kept whole.
  unsigned u = v < 0 ? 0u : static_cast<unsigned>(v);
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u && n < 11);
  for (int k = n; k < width; ++k) out += '0';
  while (n) out += buf[--n];
}

struct DayParts {
  std::string year, month, day;
};

DayParts Day_parts(platform::TDateTime dt) {
  auto p = platform::DecodeDateTime(dt);
  DayParts d;
  Put_digits(d.year, p.year, 4);
  Put_digits(d.month, p.month, 2);
  Put_digits(d.day, p.day, 2);
  return d;
}

bool Path_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

void Make_one_level(const std::string& dir) {
  if (!platform::DirectoryExists(dir)) ::mkdir(dir.c_str(), 0777);  // a failure is ignored
}

}  // namespace

std::string Day_folder(platform::TDateTime dt) {
  DayParts d = Day_parts(dt);
  std::string r = History_folder();
  // The dated part "/2024/05/17/" takes 12 characters, so it fits without another allocation.
  r.reserve(r.size() + 16);
  r += '/';
  r += d.year;
  r += '/';
  r += d.month;
  r += '/';
  r += d.day;
  r += '/';
  return r;
}

const std::string& Day_folder_cached(platform::TDateTime dt) {
  // Written on every change: the text is made once a day (per thread and project path).
  thread_local std::string base, folder;
  // No real date truncates to this, so a thread's first call builds the text.
  thread_local double day = -1e300;
  // The whole part of the date is the day: 45000.25 and 45000.75 both give 45000 and share one
  // text.
  const double d = std::trunc(dt);
  if (d != day || base != OpenF_GPR) {
    folder = Day_folder(dt);
    base = OpenF_GPR;
    day = d;
  }
  return folder;
}

void Prepare_day_folder(platform::TDateTime dt, const std::string& target) {
  const std::string history = History_folder();
  Make_one_level(history);
  // The history folder is made even when this returns early.
  if (Path_exists(target)) return;
  DayParts d = Day_parts(dt);
  const std::string year = history + "/" + d.year;
  const std::string month = year + "/" + d.month;
  Make_one_level(year);
  Make_one_level(month);
  Make_one_level(month + "/" + d.day);
}

int Open_day_file_for_append(platform::TDateTime dt, const std::string& target) {
  int fd = ::open(target.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  // Without O_CREAT a missing file or folder shows as ENOENT; other errors go straight back with
  // errno untouched.
  if (fd >= 0 || errno != ENOENT) return fd;
  Prepare_day_folder(dt, target);
  // Folder failures were ignored above, so they surface here as this open's errno.
  return ::open(target.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
}

std::string Errno_text(const std::string& path, int err) {
  return "I/O error " + std::to_string(err) + ": " + std::strerror(err) + " (" + path + ")";
}

void Report_history_write_error(THistoryFile kind, const std::string& reason) {
  // Each kind has its own limiter, so repeated journal errors cannot silence those of an archive.
  static TServiceLogLimiter journal, interval, change;
  switch (kind) {
    case THistoryFile::kJournal: journal.Log("Ошибка записи журнала " + reason); break;
    case THistoryFile::kIntervalArchive: interval.Log("Ошибка записи архива измерений " + reason); break;
    case THistoryFile::kChangeArchive: change.Log("Ошибка записи архива изменений " + reason); break;
  }
}

std::string Archive_cell(std::string_view s) {
  std::string r = One_line(s);
  for (char& c : r)
    if (c == ';') c = ',';
  return r;
}

std::string One_line(std::string_view s) {
  // Each character is replaced singly, so the length stays the same and CR LF becomes two blanks.
  std::string r(s);
  for (char& c : r)
    if (c == '\r' || c == '\n') c = ' ';
  return r;
}

std::string Tag_display_name(int32_t i) {
  if (i < 0 || i > kMaxTags) return std::string();
  // The returned string is copied before the lock is released, so the caller never holds a
  // reference into the table.
  std::lock_guard<std::mutex> g(Rus_name_lock);
  const Tx2& t = Tx[i];
  return t.Rus_name.empty() ? t.perem : t.Rus_name;
}
