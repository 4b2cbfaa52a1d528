// Owned, joined threads with a stop request and sleeps that a stop request cuts short.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace platform {

// A stop token shared by a thread and whoever stops it.
class StopSignal {
 public:
  void Request();
  bool Requested() const { return requested_.load(std::memory_order_acquire); }
  // Sleeps up to `ms`; gives true when a stop was requested (before or during the sleep).
  bool SleepMs(int64_t ms);
  void Reset();

 private:
  std::atomic<bool> requested_{false};
  std::mutex m_;
  std::condition_variable cv_;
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
  StopSignal& StopToken() { return stop_; }

 protected:
  virtual void Execute() = 0;

 private:
  void Body();
  std::thread thread_;
  StopSignal stop_;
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
