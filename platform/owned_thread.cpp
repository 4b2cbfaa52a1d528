#include "platform/owned_thread.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <ctime>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

long Futex(std::atomic<uint32_t>* word, int op, uint32_t val, const timespec* ts, uint32_t mask) {
  return ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, val, ts, nullptr, mask);
}

}  // namespace

void StopSignal::Request() {
  requested_.store(1, std::memory_order_release);
  Futex(&requested_, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, 0);
}

void StopSignal::Reset() { requested_.store(0, std::memory_order_release); }

void StopSignal::BlockUntil(Clock::time_point end) {
  // steady_clock is CLOCK_MONOTONIC, the clock of FUTEX_WAIT_BITSET's absolute time-out.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(end.time_since_epoch()).count();
  if (ns <= 0) return;
  const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  // Sleeps only while the word is still 0: a request made meanwhile ends it at once.
  Futex(&requested_, FUTEX_WAIT_BITSET_PRIVATE, 0, &ts, FUTEX_BITSET_MATCH_ANY);
}

bool StopSignal::SleepUntil(Clock::time_point end) {
  while (!Requested() && Clock::now() < end) BlockUntil(end);
  return Requested();
}

bool StopSignal::SleepMs(int64_t ms) {
  if (ms <= 0) return Requested();
  return SleepUntil(Clock::now() + std::chrono::milliseconds(ms));
}

namespace {
std::atomic<int64_t> g_learntLeadNs{-1};  // the lead a thread last settled on, any thread
}  // namespace

WakeLead::WakeLead() {
  const int64_t learnt = g_learntLeadNs.load(std::memory_order_relaxed);
  if (learnt >= 0) {
    leadNs_ = learnt;
    seeded_ = true;
  }
}

void WakeLead::Observe(std::chrono::nanoseconds late) {
  int64_t ns = late.count() < 0 ? 0 : late.count();
  if (ns > kMaxLeadNs) ns = kMaxLeadNs;
  // The first wake gives a starting point, so that the lead is near from the start.
  if (!seeded_) {
    seeded_ = true;
    leadNs_ = ns;
  } else if (ns < leadNs_) {
    // A wake before the end (it had to spin) moves the lead down one step, one after the end
    // moves it up three: it settles where three wakes in four come early.
    leadNs_ = leadNs_ > kStepNs ? leadNs_ - kStepNs : 0;
  } else {
    leadNs_ = leadNs_ + 3 * kStepNs <= kMaxLeadNs ? leadNs_ + 3 * kStepNs : kMaxLeadNs;
  }
  g_learntLeadNs.store(leadNs_, std::memory_order_relaxed);
}

bool StopSignal::SleepMsOnTime(int64_t ms, WakeLead& lead) {
  if (ms <= 0) return Requested();
  return SleepUntilOnTime(Clock::now() + std::chrono::milliseconds(ms), lead);
}

namespace {

int64_t SteadyNs(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

void SpinShare::Charge(int64_t startNs, int64_t endNs) {
  const int64_t cost = (endNs - startNs) * kCostFactor;
  if (cost <= 0) return;
  int64_t charged = charged_.load(std::memory_order_relaxed);
  // Time not spun is not saved up beyond the burst.
  while (!charged_.compare_exchange_weak(charged, std::max(charged, endNs - kBurstNs) + cost,
                                         std::memory_order_relaxed)) {
  }
}

SpinShare& SpinShare::Process() {
  static SpinShare share;
  return share;
}

bool StopSignal::SleepUntilOnTime(Clock::time_point end, WakeLead& lead) {
  const auto planned = end - lead.Lead();
  Clock::time_point now = Clock::now();
  if (planned > now) {
    // Out of spin time, the wait blocks to its end; the lateness it sees still trains the lead.
    const auto until = SpinShare::Process().Allowed(SteadyNs(now)) ? planned : end;
    // A wake before the planned end (a signal) blocks again for the rest.
    do {
      BlockUntil(until);
      if (Requested()) return true;
      now = Clock::now();
    } while (now < until);
    // Only a wait that really blocked tells how late wakes land (past the end it blocked to).
    lead.Observe(now - until);
  }
  if (now >= end) return Requested();
  const auto spinStart = now;
  while ((now = Clock::now()) < end) {
    if (Requested()) break;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  SpinShare::Process().Charge(SteadyNs(spinStart), SteadyNs(now));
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
