// The event journal: one line per event appended to "reg.txt" of the day folder.
#include <stdexcept>

#include "core/arrays_vars.h"
#include "core/engine.h"
#include "core/history.h"
#include "core/history_file_cache.h"
#include "platform/file_io.h"

std::mutex journal_lock;

namespace {

[[noreturn]] void Raise_io_error(const std::string& path, int err) { throw std::runtime_error(Errno_text(path, err)); }

// The lines of the thread's hand-over not yet written, all of one day folder.
struct TGatheredLines {
  std::string day;
  platform::TDateTime first = 0;  // when the first of them was made
  std::string text;
};
thread_local TGatheredLines t_gathered;

// One write at the end of the file; lines that do not fit are cut off again. 0 or the error.
int Append_lines(const std::string& day, platform::TDateTime now, const std::string& lines) {
  std::lock_guard<std::mutex> g(journal_lock);
  return Journal_files().Append(day, "reg.txt", now, lines.data(), lines.size(), 1);
}

}  // namespace

void Journal_write_gathered() noexcept {
  TGatheredLines& p = t_gathered;
  if (p.text.empty()) return;
  try {
    if (const int err = Append_lines(p.day, p.first, p.text))
      Report_history_write_error(THistoryFile::kJournal, Errno_text(p.day + "reg.txt", err));
  } catch (...) {
  }
  p.text.clear();
}

void Add_Record_To_Reg(const std::string& /*Namep*/, int32_t nom_p, const std::string& val, const std::string& comanda,
                       bool /*isalarm*/) {
  const platform::TDateTime now = platform::Now();
  const std::string& day = Day_folder_cached(now);

  // Record 0 holds no tag; an index outside the table is treated like it.
  const bool inTable = nom_p >= 0 && nom_p <= kMaxTags;
  std::string obj = inTable ? Tx[nom_p].Obj_Rus_Name : std::string();
  std::string disp = inTable ? Tag_display_name(nom_p) : std::string();
  std::string line = platform::FormatDateTime("hh:nn:ss ", now) + One_line(obj) + " " + One_line(disp);
  if (!comanda.empty())
    line += " " + One_line(comanda);
  else if (val == "1" || val == "-1" || val == "True")
    line += " Включение ";
  else if (val == "0" || val == "False")
    line += " Отключение ";
  line += '\n';

  // Within a hand-over the lines wait for its end (in their order, those of a tag's script
  // too) and go out in one write; a new day folder first writes what waits for the last one.
  if (History_batch_open() && History_file_settings.journal_gathered) {
    TGatheredLines& p = t_gathered;
    if (!p.text.empty() && p.day != day) Journal_write_gathered();
    if (p.text.empty()) {
      p.day = day;
      p.first = now;
    }
    p.text += line;
    return;
  }
  if (const int err = Append_lines(day, now, line)) Raise_io_error(day + "reg.txt", err);
}

bool Try_Add_Record_To_Reg(const std::string& name, int32_t nomer, const std::string& value, const std::string& text,
                           bool flag) {
  try {
    Add_Record_To_Reg(name, nomer, value, text, flag);
    return true;
  } catch (const std::exception& e) {
    Report_history_write_error(THistoryFile::kJournal, e.what());
  } catch (...) {
    Report_history_write_error(THistoryFile::kJournal, "");
  }
  return false;
}
