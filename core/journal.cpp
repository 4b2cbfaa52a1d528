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

}  // namespace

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

  // Within a hand-over the line waits for its end (and any failure is reported then).
  if (const int err = Journal_append_line(day, now, line)) Raise_io_error(day + "reg.txt", err);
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
