// Descriptors of the day folder's files that are written on every change (the change
// archive's "<tag>.dtx", the journal's "reg.txt"), kept open between records so that a record
// costs one write instead of an open, a write and a close.
//
// Each record is still one write at the end of the file (O_APPEND), so a file holds the same
// bytes as when it was opened per record, and a record is whole or absent after a kill. The
// descriptors are bounded (a file beyond the bound is opened and closed per record), closed
// when the day folder changes, when unused for a minute, and at stop.
//
// A file deleted under a kept descriptor (its day folder removed, the file deleted by hand) is
// seen at the next record (no links left) and made again, as when opened per record. A file
// renamed or replaced is seen when its path is looked up again, at most a second later: the
// records of that second go on into the renamed file, none is lost.
#pragma once
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/date_time.h"

struct THistoryFileSettings {
  int64_t idle_close_ms = 60000;  // a descriptor unused this long is closed
  int64_t path_check_ms = 1000;   // a kept file's path is looked up again at most this often
  // Descriptors kept for change-archive files: -1 a quarter of the process's descriptor
  // limit, at most 4096; 0 none (every record opens and closes its file).
  int32_t change_archive_files = -1;
  int32_t journal_files = 1;
};
// Tests and benchmarks may change these in-process; the product keeps the defaults.
extern THistoryFileSettings History_file_settings;

// Milliseconds of the monotonic clock the caches age their descriptors by; tests may replace
// it (nullptr restores it).
int64_t History_clock_ms();
void Set_history_clock_for_tests(int64_t (*fn)());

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
    uint64_t dev = 0, ino = 0;
    int64_t used_ms = 0;
    int64_t checked_ms = 0;
  };
  using Order = std::list<Entry>;  // most recently used first

  size_t Capacity() const;
  // The kept entry of `name`, or end() when there is none or its path no longer leads to it.
  Order::iterator Find(const std::string& day, const std::string& name, int64_t now);
  void Drop(Order::iterator it);

  const int32_t* capacity_;
  std::string day_;
  Order order_;
  std::unordered_map<std::string, Order::iterator> index_;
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
