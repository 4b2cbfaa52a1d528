#include "platform/owned_thread.h"

namespace platform {

void StopSignal::Request() {
  {
    std::lock_guard<std::mutex> g(m_);
    requested_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
}

void StopSignal::Reset() {
  std::lock_guard<std::mutex> g(m_);
  requested_.store(false, std::memory_order_release);
}

bool StopSignal::SleepMs(int64_t ms) {
  std::unique_lock<std::mutex> lk(m_);
  if (ms > 0)
    cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return requested_.load(std::memory_order_acquire); });
  return requested_.load(std::memory_order_acquire);
}

void WakeLead::Observe(std::chrono::nanoseconds late) {
  int64_t ns = late.count();
  if (ns < 0) ns = 0;
  if (ns > 2 * kMaxLeadNs) ns = 2 * kMaxLeadNs;  // one descheduled wake must not swing it far
  avgLateNs_ += (ns - avgLateNs_) / 8;
  // A margin above the average so that most wakes land just before the end and spin briefly.
  const int64_t lead = avgLateNs_ + 20000;
  leadNs_ = lead > kMaxLeadNs ? kMaxLeadNs : lead;
}

bool StopSignal::SleepMsOnTime(int64_t ms, WakeLead& lead) {
  if (ms <= 0) return Requested();
  return SleepUntilOnTime(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), lead);
}

bool StopSignal::SleepUntilOnTime(std::chrono::steady_clock::time_point end, WakeLead& lead) {
  using Clock = std::chrono::steady_clock;
  const auto planned = end - lead.Lead();
  if (planned > Clock::now()) {
    {
      std::unique_lock<std::mutex> lk(m_);
      if (cv_.wait_until(lk, planned, [&] { return requested_.load(std::memory_order_acquire); })) return true;
    }
    // Only a wait that really blocked tells how late wakes land.
    lead.Observe(Clock::now() - planned);
  }
  while (Clock::now() < end) {
    if (Requested()) return true;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  return Requested();
}

OwnedThread::~OwnedThread() {
  // A derived class must stop its thread in its own destructor (Execute is pure);
  // this is the last guard so no thread outlives its object.
  Terminate();
  WaitFor();
}

void OwnedThread::Start() {
  std::lock_guard<std::mutex> g(joinMutex_);
  if (thread_.joinable() || running_) return;
  running_ = true;
  thread_ = std::thread([this] { Body(); });
}

void OwnedThread::Body() {
  try {
    Execute();
  } catch (...) {
    // An exception never leaves a thread body; Execute implementations log their own.
  }
  running_ = false;
  finished_ = true;
}

void OwnedThread::WaitFor() {
  std::lock_guard<std::mutex> g(joinMutex_);
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) return;
  thread_.join();
}

}  // namespace platform
