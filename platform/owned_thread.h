// Owned, joined threads with a stop request and sleeps that a stop request cuts short.
#pragma once
#include <atomic>
#include <cstdint>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace platform {

// Learns how late one thread's timed waits end (kernel timer and wake-up latency), so that
// a wait that must end on time can block until a little before its end. The lead follows a
// high quantile of the lateness: about three wakes in four land before the end and spin the
// rest (tens of microseconds), the others wake a little after it. So a wait costs one
// blocking system call and a short spin, and mostly ends on its time. A new thread starts
// from what the threads before it learnt: the lateness is the machine's.
class WakeLead {
 public:
  WakeLead();
  // How long before the end of a wait its blocking part should end.
  std::chrono::nanoseconds Lead() const { return std::chrono::nanoseconds(leadNs_); }
  // Records how far past its planned end a blocking part woke.
  void Observe(std::chrono::nanoseconds late);
  static constexpr int64_t kMaxLeadNs = 200000;  // never spin longer than this per wait
  static constexpr int64_t kStepNs = 1000;       // up by three steps, down by one

 private:
  int64_t leadNs_ = 0;
  bool seeded_ = false;
};

// Holds the spinning of all threads together to a share of one core: with many threads on a
// core, the wake-ups come late because the core is busy, and spinning more makes them later
// still. A spin may start while the spin time charged so far (each nanosecond of spin costing
// kCostFactor nanoseconds of wall time) runs at most kBurstNs ahead of now; time without spins
// is not saved up beyond the burst. Times are steady-clock nanoseconds.
class SpinShare {
 public:
  static constexpr int64_t kCostFactor = 200;  // 0.5% of a core
  static constexpr int64_t kBurstNs = 50000000;
  bool Allowed(int64_t nowNs) const { return charged_.load(std::memory_order_relaxed) - nowNs <= kBurstNs; }
  void Charge(int64_t startNs, int64_t endNs);
  // The one the on-time sleeps of every thread share.
  static SpinShare& Process();

 private:
  std::atomic<int64_t> charged_{0};  // the wall time the spins so far have used up
};

// A stop token shared by a thread and whoever stops it. Its sleeps block in one system call
// with an absolute end (a futex wait on the stop flag), which a stop request cuts short.
class StopSignal {
 public:
  void Request();
  bool Requested() const { return requested_.load(std::memory_order_acquire) != 0; }
  // Sleeps up to `ms`; gives true when a stop was requested (before or during the sleep).
  bool SleepMs(int64_t ms);
  // Sleeps until `end` (or a stop request); true when a stop was requested.
  bool SleepUntil(std::chrono::steady_clock::time_point end);
  // The same, ending as close to the requested time as the machine allows and never before
  // it: blocks until `lead` says the wake-up will land near the end, then spins what is left.
  bool SleepMsOnTime(int64_t ms, WakeLead& lead);
  bool SleepUntilOnTime(std::chrono::steady_clock::time_point end, WakeLead& lead);
  void Reset();

 private:
  // Blocks while no stop is requested, at most until `end`; one futex wait (woken early by a
  // signal or spuriously, it just returns).
  void BlockUntil(std::chrono::steady_clock::time_point end);
  std::atomic<uint32_t> requested_{0};  // the futex word
};

// Base of the system's thread classes: derive, implement Execute, Start, and later
// Terminate + WaitFor (or Stop, which does both). The destructor stops and joins.
class OwnedThread {
 public:
  OwnedThread() = default;
  virtual ~OwnedThread();
  OwnedThread(const OwnedThread&) = delete;
  OwnedThread& operator=(const OwnedThread&) = delete;

  void Start();
  void Terminate() { stop_.Request(); }
  bool Terminated() const { return stop_.Requested(); }
  void WaitFor();  // joins; safe to call more than once and from the thread itself (no-op)
  void Stop() {
    Terminate();
    WaitFor();
  }
  bool Running() const { return running_.load(); }
  bool Started() const { return thread_.joinable() || finished_.load(); }
  // Interruptible sleep for use inside Execute: true when a stop was requested.
  bool SleepMs(int64_t ms) { return stop_.SleepMs(ms); }
  bool SleepMsOnTime(int64_t ms) { return stop_.SleepMsOnTime(ms, wakeLead_); }
  bool SleepUntilOnTime(std::chrono::steady_clock::time_point end) { return stop_.SleepUntilOnTime(end, wakeLead_); }
  StopSignal& StopToken() { return stop_; }

 protected:
  virtual void Execute() = 0;

 private:
  void Body();
  std::thread thread_;
  StopSignal stop_;
  WakeLead wakeLead_;  // used only by the thread itself
  std::atomic<bool> running_{false};
  std::atomic<bool> finished_{false};
  std::mutex joinMutex_;
};

// A thread that runs a function.
class FunctionThread : public OwnedThread {
 public:
  explicit FunctionThread(std::function<void(FunctionThread&)> fn) : fn_(std::move(fn)) {}
  ~FunctionThread() override { Stop(); }

 protected:
  void Execute() override { fn_(*this); }

 private:
  std::function<void(FunctionThread&)> fn_;
};

}  // namespace platform
