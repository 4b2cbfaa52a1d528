// A value text that is read and replaced as a whole from any thread.
#pragma once
#include <sched.h>

#include <atomic>
#include <cstdint>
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
    assign(v);
    return *this;
  }

  std::string get() const {
    Guard g(busy_);
    return s_;
  }
  // The text and the stamp of the replacement that wrote it, read together.
  std::string get(uint64_t& stamp) const {
    Guard g(busy_);
    stamp = stamp_.load(std::memory_order_relaxed);
    return s_;
  }
  void set(std::string v) {
    Guard g(busy_);
    if (s_ == v) return;  // the same text again is no replacement: the stamp stays
    // A text that fits is copied into place (value texts are short); a longer one takes v's
    // buffer, and the old buffer is freed with v after the lock.
    if (v.size() <= s_.capacity())
      s_.assign(v);
    else
      s_.swap(v);
    Bump();
  }
  // Replaces the text unless it is already `v`; true when it was replaced. `stamp` (when
  // given) gets the stamp of the text now held.
  bool assign(std::string_view v, uint64_t* stamp = nullptr) {
    std::string old;  // a buffer that no longer fits is freed after the lock
    bool replaced = false;
    {
      Guard g(busy_);
      if (s_ != v) {
        if (v.size() > s_.capacity()) old.swap(s_);
        s_.assign(v);
        Bump();
        replaced = true;
      }
      if (stamp) *stamp = stamp_.load(std::memory_order_relaxed);
    }
    return replaced;
  }
  // Counts the replacements of this text (0: never replaced), read without the lock: readers
  // that keep a copy of the text read it again only when the stamp moved.
  uint64_t stamp() const { return stamp_.load(std::memory_order_acquire); }
  operator std::string() const { return get(); }
  bool operator==(std::string_view v) const {
    Guard g(busy_);
    return s_ == v;
  }
  // The comparison and the stamp of the text compared, read together.
  bool equals(std::string_view v, uint64_t& stamp) const {
    Guard g(busy_);
    stamp = stamp_.load(std::memory_order_relaxed);
    return s_ == v;
  }
  bool empty() const {
    Guard g(busy_);
    return s_.empty();
  }

 private:
  // The guarded work is a compare or a copy of a short text, so the lock spins rather than
  // sleeping: its release is a plain store, and the polling hand-over takes such locks
  // several times per changing tag. A holder that lost its core is waited for by yielding.
  class Guard {
   public:
    explicit Guard(std::atomic<bool>& busy) : busy_(busy) {
      while (busy_.exchange(true, std::memory_order_acquire)) {
        for (int n = 0; busy_.load(std::memory_order_relaxed); ++n) {
          if (n < 64)
            Pause();
          else
            sched_yield();
        }
      }
    }
    ~Guard() { busy_.store(false, std::memory_order_release); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#elif defined(__aarch64__)
      asm volatile("yield");
#endif
    }
    std::atomic<bool>& busy_;
  };

  void Bump() { stamp_.store(stamp_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

  mutable std::atomic<bool> busy_{false};
  std::atomic<uint64_t> stamp_{0};
  std::string s_;
};
