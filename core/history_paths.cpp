// The day-folder procedure every writer of the history tree runs, and small text helpers.
#include <cstdio>
#include <sys/stat.h>

#include "core/arrays_vars.h"
#include "core/history.h"
#include "platform/file_io.h"

std::mutex Rus_name_lock;

std::string History_folder() { return platform::ExtractFilePath(OpenF_GPR) + "history"; }

namespace {

struct DayParts {
  char year[16], month[8], day[8];
};

DayParts Day_parts(platform::TDateTime dt) {
  auto p = platform::DecodeDateTime(dt);
  DayParts d;
  std::snprintf(d.year, sizeof d.year, "%04d", p.year);
  std::snprintf(d.month, sizeof d.month, "%02d", p.month);
  std::snprintf(d.day, sizeof d.day, "%02d", p.day);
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
  return History_folder() + "/" + d.year + "/" + d.month + "/" + d.day + "/";
}

void Prepare_day_folder(platform::TDateTime dt, const std::string& target) {
  const std::string history = History_folder();
  Make_one_level(history);
  if (Path_exists(target)) return;
  DayParts d = Day_parts(dt);
  const std::string year = history + "/" + d.year;
  const std::string month = year + "/" + d.month;
  Make_one_level(year);
  Make_one_level(month);
  Make_one_level(month + "/" + d.day);
}

bool Is_safe_file_name(std::string_view name) {
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

std::string One_line(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c == '\r' || c == '\n') c = ' ';
  return r;
}

std::string Tag_display_name(int32_t i) {
  if (i < 0 || i > kMaxTags) return std::string();
  std::lock_guard<std::mutex> g(Rus_name_lock);
  const Tx2& t = Tx[i];
  return t.Rus_name.empty() ? t.perem : t.Rus_name;
}
