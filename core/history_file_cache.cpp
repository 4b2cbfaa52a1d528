// Kept descriptors of the history files written on every change.
#include "core/history_file_cache.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fcntl.h>
#include <iterator>
#include <mutex>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/history.h"
#include "platform/descriptor_limit.h"
#include "platform/file_io.h"

THistoryFileSettings History_file_settings;

namespace {

// What makes a kept file's descriptor stale: the file opened by anyone (our own opens come
// before the watch), its links changed (deleted, replaced), renamed.
constexpr uint32_t kFileEvents = IN_OPEN | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;
constexpr uint32_t kFolderEvents = IN_MOVE_SELF | IN_DELETE_SELF;

int64_t Monotonic_ms() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::atomic<int64_t (*)()> g_clock{nullptr};

size_t Default_capacity() {
  static const size_t n = [] {
    const size_t limit = platform::DescriptorLimit();
    size_t cap = limit == 0 ? kMaxKeptFiles : std::clamp<size_t>(limit / 4, 16, kMaxKeptFiles);
    // Each kept file holds an inotify watch, of which a user has a limited number (8192 on
    // older kernels), shared with the user's other processes: at most half of them.
    std::string watches;
    try {
      if (platform::ReadWholeFile("/proc/sys/fs/inotify/max_user_watches", watches)) {
        const long long w = std::atoll(watches.c_str());
        if (w > 0) cap = std::clamp<size_t>(static_cast<size_t>(w / 2), 16, cap);
      }
    } catch (const std::exception&) {
      // Unreadable: the descriptor share alone.
    }
    return cap;
  }();
  return n;
}

void Close_all(const std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
}

std::atomic<uint64_t> g_batches{0};
thread_local int t_batchDepth = 0;
thread_local uint64_t t_batch = 0;  // the thread's batch, 0 outside one

}  // namespace

int64_t History_clock_ms() {
  const auto fn = g_clock.load(std::memory_order_relaxed);
  return fn ? fn() : Monotonic_ms();
}

void Set_history_clock_for_tests(int64_t (*fn)()) { g_clock.store(fn, std::memory_order_relaxed); }

THistoryWriteBatch::THistoryWriteBatch() {
  if (t_batchDepth++ == 0) t_batch = ++g_batches;
}

namespace {

// The journal lines of the thread's hand-over not yet written, all of one day folder.
struct TGatheredLines {
  std::string day;
  platform::TDateTime first = 0;  // when the first of them was made
  std::string text;
};
thread_local TGatheredLines t_gathered;

int Append_journal(const std::string& day, platform::TDateTime now, const std::string& text) {
  std::lock_guard<std::mutex> g(journal_lock);
  // Lines that do not fit are cut off again.
  return Journal_files().Append(day, "reg.txt", now, text.data(), text.size(), 1);
}

void Write_gathered_lines() noexcept {
  TGatheredLines& p = t_gathered;
  if (p.text.empty()) return;
  try {
    if (const int err = Append_journal(p.day, p.first, p.text))
      Report_history_write_error(THistoryFile::kJournal, Errno_text(p.day + "reg.txt", err));
  } catch (...) {
  }
  p.text.clear();
}

}  // namespace

THistoryWriteBatch::~THistoryWriteBatch() {
  if (t_batchDepth == 1) Write_gathered_lines();  // still within the batch: one look at the files
  if (--t_batchDepth == 0) t_batch = 0;
}

void History_batch_look_again() {
  if (t_batchDepth > 0) t_batch = ++g_batches;
}

int Journal_append_line(const std::string& day, platform::TDateTime now, const std::string& line) {
  if (t_batchDepth == 0 || !History_file_settings.journal_gathered) return Append_journal(day, now, line);
  TGatheredLines& p = t_gathered;
  if (!p.text.empty() && p.day != day) Write_gathered_lines();
  if (p.text.empty()) {
    p.day = day;
    p.first = now;
  }
  p.text += line;
  return 0;
}

THistoryFileCache::~THistoryFileCache() {
  std::vector<int> fds;
  Take_all(fds);
  Close_all(fds);
}

size_t THistoryFileCache::Capacity() const {
  const int32_t c = *capacity_;
  return c < 0 ? Default_capacity() : static_cast<size_t>(c);
}

void THistoryFileCache::Drop(Order::iterator it) {
  ::inotify_rm_watch(watch_, it->wd);
  ::close(it->fd);
  by_watch_.erase(it->wd);
  by_name_.erase(it->name);
  order_.erase(it);
}

void THistoryFileCache::Retire(std::vector<int>& out) {
  for (const Entry& e : order_) out.push_back(e.fd);
  if (watch_ >= 0) out.push_back(watch_);
  order_.clear();
  by_name_.clear();
  by_watch_.clear();
  folder_watches_.clear();
  folders_watched_ = false;
  watch_ = -1;
}

void THistoryFileCache::Drop_all() {
  std::vector<int> fds;
  Retire(fds);
  Close_all(fds);
}

void THistoryFileCache::Look_for_changes() {
  if (watch_ < 0) return;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = ::read(watch_, buf, sizeof buf);
    if (n <= 0) return;  // nothing (more) happened
    for (const char* p = buf; p < buf + n;) {
      inotify_event ev;
      std::memcpy(&ev, p, sizeof ev);
      p += sizeof ev + ev.len;
      bool folder = false;
      for (int w : folder_watches_) folder = folder || w == ev.wd;
      if ((ev.mask & IN_Q_OVERFLOW) || (folder && (ev.mask & (kFolderEvents | IN_IGNORED)))) {
        Drop_all();
        return;
      }
      const auto hit = by_watch_.find(ev.wd);
      if (hit != by_watch_.end()) Drop(hit->second);
    }
  }
}

bool THistoryFileCache::Watch_folders(const std::string& day) {
  if (folders_watched_) return true;
  if (watch_ < 0) watch_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch_ < 0) return false;
  // The day folder, then its parents up to the history folder. A look that failed part way
  // (the system's watch limit) starts again from none: the folders give the same watches.
  folder_watches_.clear();
  const std::string history = History_folder();
  std::string dir = day.substr(0, day.size() - 1);
  while (dir.size() >= history.size()) {
    const int wd = ::inotify_add_watch(watch_, dir.c_str(), kFolderEvents | IN_ONLYDIR);
    if (wd < 0) return false;
    folder_watches_.push_back(wd);
    const size_t slash = dir.rfind('/');
    if (slash == std::string::npos) break;
    dir.resize(slash);
  }
  folders_watched_ = true;
  return true;
}

bool THistoryFileCache::Keep(const std::string& day, const std::string& name, int fd, int64_t now) {
  const size_t cap = Capacity();
  if (order_.size() >= cap && !order_.empty() && now - order_.back().used_ms >= History_file_settings.idle_close_ms)
    Drop(std::prev(order_.end()));
  if (order_.size() >= cap || !Watch_folders(day)) return false;
  const int wd = ::inotify_add_watch(watch_, (day + name).c_str(), kFileEvents);
  if (wd < 0) return false;
  if (by_watch_.count(wd)) {
    // Another name of the same file (a hard link) is kept already: this one is not.
    return false;
  }
  order_.push_front(Entry{name, fd, wd, now});
  by_name_.emplace(name, order_.begin());
  by_watch_.emplace(wd, order_.begin());
  return true;
}

int THistoryFileCache::Append(const std::string& day, const std::string& name, platform::TDateTime dt,
                              const void* data, size_t n, size_t unit) {
  const int64_t now = History_clock_ms();
  if (day != day_) {
    // A new day: the past day's descriptors and their watch are closed later, outside the
    // caller's lock (those of a day before it, still there, now).
    Close_all(retired_);
    retired_.clear();
    Retire(retired_);
    day_ = day;
  }
  if (t_batch == 0 || t_batch != looked_in_batch_) {
    Look_for_changes();
    looked_in_batch_ = t_batch;
  }
  int fd = -1;
  bool kept = false;
  const auto hit = by_name_.find(name);
  if (hit != by_name_.end()) {
    const Order::iterator it = hit->second;
    if (it != order_.begin()) order_.splice(order_.begin(), order_, it);
    it->used_ms = now;
    fd = it->fd;
    kept = true;
  } else {
    fd = Open_day_file_for_append(dt, day + name);
    if (fd < 0) return errno;
    if (unit > 1) {
      // A piece shorter than a unit (a record cut short before) is overwritten by the new one.
      struct stat st;
      if (::fstat(fd, &st) != 0 ||
          (S_ISREG(st.st_mode) && st.st_size % static_cast<off_t>(unit) != 0 &&
           ::ftruncate(fd, st.st_size - st.st_size % static_cast<off_t>(unit)) != 0)) {
        const int err = errno;
        ::close(fd);
        return err;
      }
    }
    kept = Keep(day, name, fd, now);
  }

  int err = 0;
  const char* p = static_cast<const char*>(data);
  size_t left = n;
  while (left) {
    const ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      err = errno;
      // What part of the record went out is cut off again, so the file keeps whole records.
      struct stat st;
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(fd, st.st_size - static_cast<off_t>(n - left)) != 0) {
        // The next record finds the piece and overwrites it (records), or follows it (lines).
      }
      break;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  if (!kept) {
    if (::close(fd) != 0 && !err) err = errno;
  } else if (err) {
    // The next record opens the path again (the disk may have room then, a link be fixed).
    Drop(by_name_.find(name)->second);
  }
  return err;
}

void THistoryFileCache::Take_idle(int64_t now_ms, std::vector<int>& out) {
  out.insert(out.end(), retired_.begin(), retired_.end());
  retired_.clear();
  while (!order_.empty() && now_ms - order_.back().used_ms >= History_file_settings.idle_close_ms) {
    // The watch goes now (the file may be kept again at once); the descriptor after the lock.
    const Entry& e = order_.back();
    ::inotify_rm_watch(watch_, e.wd);
    out.push_back(e.fd);
    by_watch_.erase(e.wd);
    by_name_.erase(e.name);
    order_.pop_back();
  }
}

void THistoryFileCache::Take_all(std::vector<int>& out) {
  out.insert(out.end(), retired_.begin(), retired_.end());
  retired_.clear();
  Retire(out);
}

// Never destroyed: a thread still writing at exit finds them whole (the descriptors close with
// the process).
THistoryFileCache& Change_archive_files() {
  static auto* c = new THistoryFileCache(&History_file_settings.change_archive_files);
  return *c;
}

THistoryFileCache& Journal_files() {
  static auto* c = new THistoryFileCache(&History_file_settings.journal_files);
  return *c;
}

namespace {

template <class Take>
void Close_from_both(Take take) {
  std::vector<int> fds;
  {
    std::lock_guard<std::mutex> g(change_archive_lock);
    take(Change_archive_files(), fds);
  }
  {
    std::lock_guard<std::mutex> g(journal_lock);
    take(Journal_files(), fds);
  }
  Close_all(fds);
}

}  // namespace

void Close_idle_history_files() {
  const int64_t now = History_clock_ms();
  Close_from_both([now](THistoryFileCache& c, std::vector<int>& fds) { c.Take_idle(now, fds); });
}

void Close_history_files() {
  Close_from_both([](THistoryFileCache& c, std::vector<int>& fds) { c.Take_all(fds); });
}

size_t Open_history_files() {
  size_t n = 0;
  {
    std::lock_guard<std::mutex> g(change_archive_lock);
    n += Change_archive_files().Open_files();
  }
  std::lock_guard<std::mutex> g(journal_lock);
  return n + Journal_files().Open_files();
}
