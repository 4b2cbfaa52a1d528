// The interval archive: one row of every interval-archived tag's value text per due tick,
// appended to "archiv.csv" of the day folder.
#include <sys/stat.h>
#include <unistd.h>

#include "core/arrays_vars.h"
#include "core/engine.h"
#include "core/history.h"
#include "platform/file_io.h"

std::mutex interval_archive_lock;

namespace {

// A header name between quotes: its own quotes doubled, so the row keeps its columns.
std::string Quoted_cell(const std::string& s) {
  std::string r;
  for (char c : One_line(s)) {
    r += c;
    if (c == '"') r += '"';
  }
  return r;
}

}  // namespace

void Archiv_Izmer_by_timer() {
  const platform::TDateTime now = platform::Now();
  const std::string target = Day_folder(now) + "archiv.csv";

  std::string row = platform::TimeToStr(now) + ";";
  for (int32_t i = 1; i <= kolTXT; ++i)
    if (Tx[i].Arch_Interval) row += Archive_cell(Tx[i].Text.get()) + ";";
  row += '\n';

  // Only the timer thread writes this file; the lock keeps a second writer from doubling a header.
  std::lock_guard<std::mutex> g(interval_archive_lock);
  int fd = Open_day_file_for_append(now, target);
  if (fd < 0) {
    // The row is lost; the next due tick tries again.
    Report_history_write_error(THistoryFile::kIntervalArchive, Errno_text(target, errno));
    return;
  }
  struct stat st;
  std::string out;
  if (::fstat(fd, &st) == 0 && st.st_size == 0) {
    // A new (or still empty) file begins with the header line.
    out = "\"Время\";";
    for (int32_t i = 1; i <= kolTXT; ++i)
      if (Tx[i].Arch_Interval) out += "\"" + Quoted_cell(Tag_display_name(i)) + "\";";
    out += "\r\n";
  }
  out += row;
  if (!platform::WriteAll(fd, out))
    Report_history_write_error(THistoryFile::kIntervalArchive, Errno_text(target, errno));
  ::close(fd);
}
