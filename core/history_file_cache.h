// Descriptors of the day folder's files that are written on every change (the change
// archive's "<tag>.dtx", the journal's "reg.txt"), kept open between records so that a record
// costs one write instead of an open, a write and a close.
//
// Each record is still one write at the end of the file (O_APPEND), so a file holds the same
// bytes as when it was opened per record, and a record is whole or absent after a kill. The
// descriptors are bounded (a file beyond the bound is opened and closed per record), closed
// when the day folder changes, when unused for a minute, and at stop.
//
// What happens under a kept descriptor is watched (inotify) and looked at before a record is
// written: a kept file that is deleted (by hand, or with its folders), renamed, or opened by
// anyone else (another writer, a reader, an editor) is closed, and the record goes to the file
// the path then names, made again when missing, exactly as when every record opened its file.
// The day folder and the folders above it up to "history" renamed or removed close them all.
// Within one hand-over of a group's values (THistoryWriteBatch) that look is taken once, at the
// first record: a file deleted while the group's records are being written gets the rest of
// them, and the next group's records go to the new file. When nothing can be watched (the
// system's inotify limits reached), no descriptor is kept.
#pragma once
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/date_time.h"

// Room for the files of a full tag table (one change-archive file per tag and day).
constexpr size_t kMaxKeptFiles = 16384;

struct THistoryFileSettings {
  int64_t idle_close_ms = 60000;  // a descriptor unused this long is closed
  // Descriptors kept for change-archive files: -1 a quarter of the process's descriptor
  // limit (the daemon raises its soft limit to the hard one at start), at most kMaxKeptFiles;
  // 0 none (every record opens and closes its file).
  int32_t change_archive_files = -1;
  int32_t journal_files = 1;
  // The journal lines of one hand-over (THistoryWriteBatch) are gathered and written in one
  // write when it ends; false: each line is written as it comes.
  bool journal_gathered = true;
};
// Tests and benchmarks may change these in-process; the product keeps the defaults.
extern THistoryFileSettings History_file_settings;

// Milliseconds of the monotonic clock the caches age their descriptors by; tests may replace
// it (nullptr restores it).
int64_t History_clock_ms();
void Set_history_clock_for_tests(int64_t (*fn)());

// While one lives on a thread (the hand-over of one group's values), the records written on
// that thread look at what happened under the kept descriptors once per cache, at the first
// record, instead of at every record. Nested ones are part of the outer one.
class THistoryWriteBatch {
 public:
  THistoryWriteBatch();
  ~THistoryWriteBatch();
  THistoryWriteBatch(const THistoryWriteBatch&) = delete;
  THistoryWriteBatch& operator=(const THistoryWriteBatch&) = delete;
};
// The thread's next record looks again (after code that may have touched the files: a tag's
// script).
void History_batch_look_again();
// Appends one journal line to "reg.txt" of the day folder `day` (made by the day-folder
// procedure of `now` when missing) in one write, under journal_lock. Within a hand-over the
// lines wait on the thread, in their order, and go out in one write when it ends (a line of
// another day folder first sends those of the last one); a failure then is reported as a
// journal write error. Gives 0, or the error number of a line written at once.
int Journal_append_line(const std::string& day, platform::TDateTime now, const std::string& line);

// One cache; its user serialises every call with its own lock.
class THistoryFileCache {
 public:
  // `capacity` is read at every append (-1: the default bound above).
  explicit THistoryFileCache(const int32_t* capacity) : capacity_(capacity) {}
  ~THistoryFileCache();
  THistoryFileCache(const THistoryFileCache&) = delete;
  THistoryFileCache& operator=(const THistoryFileCache&) = delete;

  // Appends `n` bytes in one write to the file `name` of the day folder `day` (ending with
  // '/'), made by the day-folder procedure of `dt` when missing. A file whose length is not a
  // whole number of `unit` bytes is first cut back to whole units; a write that fails leaves
  // the file as it was. Gives 0, or the error number of the step that failed.
  int Append(const std::string& day, const std::string& name, platform::TDateTime dt, const void* data, size_t n,
             size_t unit);

  // Hands over the descriptors to close (unused too long, or of a past day): the caller
  // closes them once it has released its lock.
  void Take_idle(int64_t now_ms, std::vector<int>& out);
  void Take_all(std::vector<int>& out);
  size_t Open_files() const { return order_.size(); }

 private:
  struct Entry {
    std::string name;
    int fd = -1;
    int wd = -1;  // its watch
    int64_t used_ms = 0;
  };
  using Order = std::list<Entry>;  // most recently used first

  size_t Capacity() const;
  // Reads the watch's events and closes the descriptors they concern.
  void Look_for_changes();
  // Keeps `fd` of `name` when there is room and it can be watched; false otherwise.
  bool Keep(const std::string& day, const std::string& name, int fd, int64_t now);
  bool Watch_folders(const std::string& day);
  void Drop(Order::iterator it);
  void Drop_all();
  // Every descriptor, the watch's included, to `out` (closing it removes every watch).
  void Retire(std::vector<int>& out);

  const int32_t* capacity_;
  std::string day_;
  Order order_;
  std::unordered_map<std::string, Order::iterator> by_name_;
  std::unordered_map<int, Order::iterator> by_watch_;
  int watch_ = -1;                // the inotify descriptor of this day's files, -1 none yet
  bool folders_watched_ = false;  // history, year, month and day folders
  std::vector<int> folder_watches_;
  uint64_t looked_in_batch_ = 0;
  std::vector<int> retired_;  // of a past day, closed by the next Take_*
};

// The change archive's cache (used under change_archive_lock) and the journal's (under
// journal_lock).
THistoryFileCache& Change_archive_files();
THistoryFileCache& Journal_files();

// Closes the change archive's and the journal's descriptors unused for a minute (the timer
// thread, once a second), or all of them (service stop; tests).
void Close_idle_history_files();
void Close_history_files();
// Descriptors the change archive and the journal keep open now.
size_t Open_history_files();
