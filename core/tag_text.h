// A value text that is read and replaced as a whole from any thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

class TagText {
 public:
  TagText() = default;
  TagText(const TagText& o) : s_(o.get()) {}
  TagText& operator=(const TagText& o) {
    if (this != &o) set(o.get());
    return *this;
  }
  TagText& operator=(std::string v) {
    set(std::move(v));
    return *this;
  }
  TagText& operator=(const char* v) {
    set(std::string(v));
    return *this;
  }

  std::string get() const {
    std::lock_guard<std::mutex> g(m_);
    return s_;
  }
  // The text and the stamp of the replacement that wrote it, read together.
  std::string get(uint64_t& stamp) const {
    std::lock_guard<std::mutex> g(m_);
    stamp = stamp_.load(std::memory_order_relaxed);
    return s_;
  }
  void set(std::string v) {
    std::lock_guard<std::mutex> g(m_);
    if (s_ == v) return;  // the same text again is no replacement: the stamp stays
    // A text that fits is copied into place (value texts are short); a longer one takes v's
    // buffer, and the old buffer is freed with v after the lock.
    if (v.size() <= s_.capacity())
      s_.assign(v);
    else
      s_.swap(v);
    stamp_.store(stamp_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }
  // Counts the replacements of this text (0: never replaced), read without the lock: readers
  // that keep a copy of the text read it again only when the stamp moved.
  uint64_t stamp() const { return stamp_.load(std::memory_order_acquire); }
  operator std::string() const { return get(); }
  bool operator==(std::string_view v) const {
    std::lock_guard<std::mutex> g(m_);
    return s_ == v;
  }
  // The comparison and the stamp of the text compared, read together.
  bool equals(std::string_view v, uint64_t& stamp) const {
    std::lock_guard<std::mutex> g(m_);
    stamp = stamp_.load(std::memory_order_relaxed);
    return s_ == v;
  }
  bool empty() const {
    std::lock_guard<std::mutex> g(m_);
    return s_.empty();
  }

 private:
  mutable std::mutex m_;
  std::string s_;
  std::atomic<uint64_t> stamp_{0};
};
