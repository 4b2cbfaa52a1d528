// The history tree (one folder per day) and its writers: the per-tag change archive, the
// interval archive and the event journal each open, write and close their file per call.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/date_time.h"

// Base of the tree: the project file's directory + "history".
std::string History_folder();
// The day folder of `dt`'s local date, ending with '/'.
std::string Day_folder(platform::TDateTime dt);
// The same, kept by the calling thread until its next call.
const std::string& Day_folder_cached(platform::TDateTime dt);
// Makes the history folder when missing and, when `target` does not exist, the year, month
// and day folders of `dt`, one level at a time. Failures are ignored.
void Prepare_day_folder(platform::TDateTime dt, const std::string& target);
// Opens a file of the day folder for appending; when it is missing, runs the day-folder
// procedure and creates it (mode 0666 before the umask). Gives -1 with errno set on failure.
// An existing file needs no folder test: the procedure only matters for a new one.
int Open_day_file_for_append(platform::TDateTime dt, const std::string& target);

// "<reason> (<path>)" for the error number of a failed file operation.
std::string Errno_text(const std::string& path, int err);
// CR and LF become blanks, so that a written line stays one line.
std::string One_line(std::string_view s);
// The tag's display name (`Rus_name`, or `perem` when empty), read under Rus_name_lock.
std::string Tag_display_name(int32_t i);

// Appends one 24-byte record to today's "<name>.dtx". Never reports a failure.
void Arch_One_Perem_to_file(const std::string& Name_per, int32_t Nom_per, double val, bool dostvorn);

// The kinds of history file; a failed write of each kind is logged at most once a minute.
enum class THistoryFile { kJournal, kIntervalArchive, kChangeArchive };
// Logs a failed write ("Ошибка записи <what the file is> <reason>"), through the kind's
// own limiter; the caller goes on.
void Report_history_write_error(THistoryFile kind, const std::string& reason);

// A value text as one cell of the interval archive: line breaks become blanks and ';' (the
// cell separator) becomes ','.
std::string Archive_cell(std::string_view s);

// Leaf locks of the writers; `Rus_name_lock` guards the one write of `Rus_name` after loading.
extern std::mutex change_archive_lock;
extern std::mutex journal_lock;
extern std::mutex interval_archive_lock;
extern std::mutex Rus_name_lock;
