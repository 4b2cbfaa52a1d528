// Kept descriptors of the history files written on every change.
#include "core/history_file_cache.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/history.h"

THistoryFileSettings History_file_settings;

namespace {

int64_t Monotonic_ms() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::atomic<int64_t (*)()> g_clock{nullptr};

size_t Default_capacity() {
  static const size_t n = [] {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return size_t{4096};
    const rlim_t q = r.rlim_cur / 4;
    return static_cast<size_t>(q < 16 ? 16 : q > 4096 ? 4096 : q);
  }();
  return n;
}

void Close_all(const std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
}

}  // namespace

int64_t History_clock_ms() {
  const auto fn = g_clock.load(std::memory_order_relaxed);
  return fn ? fn() : Monotonic_ms();
}

void Set_history_clock_for_tests(int64_t (*fn)()) { g_clock.store(fn, std::memory_order_relaxed); }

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
  ::close(it->fd);
  index_.erase(it->name);
  order_.erase(it);
}

THistoryFileCache::Order::iterator THistoryFileCache::Find(const std::string& day, const std::string& name,
                                                           int64_t now) {
  const auto hit = index_.find(name);
  if (hit == index_.end()) return order_.end();
  const Order::iterator it = hit->second;
  if (now - it->checked_ms >= History_file_settings.path_check_ms) {
    // Renamed or replaced meanwhile: the path leads elsewhere, or nowhere.
    struct stat st;
    if (::stat((day + name).c_str(), &st) != 0 || static_cast<uint64_t>(st.st_dev) != it->dev ||
        static_cast<uint64_t>(st.st_ino) != it->ino) {
      Drop(it);
      return order_.end();
    }
    it->checked_ms = now;
  }
  return it;
}

int THistoryFileCache::Append(const std::string& day, const std::string& name, platform::TDateTime dt,
                              const void* data, size_t n, size_t unit) {
  const int64_t now = History_clock_ms();
  if (day != day_) {
    // A new day: the past day's descriptors are closed later, outside the caller's lock.
    for (const Entry& e : order_) retired_.push_back(e.fd);
    order_.clear();
    index_.clear();
    day_ = day;
  }
  Order::iterator it = Find(day, name, now);
  int fd = it == order_.end() ? -1 : it->fd;
  struct stat st;
  for (int attempt = 0;; ++attempt) {
    if (fd < 0) {
      fd = Open_day_file_for_append(dt, day + name);
      if (fd < 0) return errno;
    }
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      if (it != order_.end())
        Drop(it);
      else
        ::close(fd);
      return err;
    }
    // Deleted under a kept descriptor (by hand, or with its folder): made again.
    if (st.st_nlink > 0 || attempt > 0) break;
    if (it != order_.end())
      Drop(it);
    else
      ::close(fd);
    it = order_.end();
    fd = -1;
  }
  if (it == order_.end()) {
    size_t cap = Capacity();
    if (order_.size() >= cap && !order_.empty() && now - order_.back().used_ms >= History_file_settings.idle_close_ms) {
      retired_.push_back(order_.back().fd);
      index_.erase(order_.back().name);
      order_.pop_back();
    }
    if (order_.size() < cap) {
      order_.push_front(Entry{name, fd, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), now, now});
      it = order_.begin();
      index_.emplace(name, it);
    }
  } else if (it != order_.begin()) {
    order_.splice(order_.begin(), order_, it);
  }
  const bool kept = it != order_.end();
  if (kept) it->used_ms = now;

  int err = 0;
  off_t size = st.st_size;
  // A piece shorter than a unit (a record cut short before) is overwritten by the new one.
  if (unit > 1 && S_ISREG(st.st_mode) && size % static_cast<off_t>(unit) != 0) {
    size -= size % static_cast<off_t>(unit);
    if (::ftruncate(fd, size) != 0) err = errno;
  }
  const char* p = static_cast<const char*>(data);
  size_t left = err ? 0 : n;
  while (left) {
    const ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      err = errno;
      // What part of the record went out is cut off again, so the file keeps whole records.
      if (S_ISREG(st.st_mode) && ::ftruncate(fd, size) != 0) {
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
    Drop(it);
  }
  return err;
}

void THistoryFileCache::Take_idle(int64_t now_ms, std::vector<int>& out) {
  out.insert(out.end(), retired_.begin(), retired_.end());
  retired_.clear();
  while (!order_.empty() && now_ms - order_.back().used_ms >= History_file_settings.idle_close_ms) {
    out.push_back(order_.back().fd);
    index_.erase(order_.back().name);
    order_.pop_back();
  }
}

void THistoryFileCache::Take_all(std::vector<int>& out) {
  out.insert(out.end(), retired_.begin(), retired_.end());
  retired_.clear();
  for (const Entry& e : order_) out.push_back(e.fd);
  order_.clear();
  index_.clear();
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
