#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "platform/dynamic_library.h"
#include "platform/owned_thread.h"
#include "tests/support/test_util.h"

using namespace std::chrono;

TEST(OwnedThread, StopCutsALongSleepShort) {
  std::atomic<int> turns{0};
  platform::FunctionThread t([&](platform::FunctionThread& self) {
    while (!self.SleepMs(60000)) ++turns;
  });
  t.Start();
  ASSERT_TRUE(testutil::WaitFor([&] { return t.Running(); }));
  auto t0 = steady_clock::now();
  t.Stop();
  // Generous bound: the point is that a 60 s sleep does not hold the stop.
  EXPECT_LT(steady_clock::now() - t0, seconds(10));
  EXPECT_FALSE(t.Running());
  EXPECT_EQ(turns, 0);
}

TEST(OwnedThread, ExceptionDoesNotEscapeAndThreadEnds) {
  platform::FunctionThread t([](platform::FunctionThread&) { throw std::runtime_error("boom"); });
  t.Start();
  ASSERT_TRUE(testutil::WaitFor([&] { return !t.Running(); }));
  t.WaitFor();
  t.WaitFor();  // a second join is harmless
}

TEST(OwnedThread, StopBeforeStartAndRequestedStateIsVisible) {
  platform::StopSignal s;
  EXPECT_FALSE(s.SleepMs(1));
  s.Request();
  EXPECT_TRUE(s.Requested());
  EXPECT_TRUE(s.SleepMs(60000));  // returns at once
  platform::FunctionThread t([](platform::FunctionThread&) {});
  t.Stop();  // never started: nothing to join
}

// Waits that are the protocol's timing never end early, whatever the learnt lead, and a stop
// request still cuts them short.
TEST(OwnedThread, OnTimeSleepNeverEndsEarlyAndStopCutsItShort) {
  platform::StopSignal s;
  platform::WakeLead lead;
  for (int i = 0; i < 40; ++i) {
    const auto t0 = steady_clock::now();
    ASSERT_FALSE(s.SleepMsOnTime(2, lead));
    ASSERT_GE(steady_clock::now() - t0, milliseconds(2)) << "turn " << i;
  }
  EXPECT_GT(lead.Lead().count(), 0);
  EXPECT_LE(lead.Lead().count(), platform::WakeLead::kMaxLeadNs);

  std::atomic<int> turns{0};
  platform::FunctionThread t([&](platform::FunctionThread& self) {
    while (!self.SleepMsOnTime(60000)) ++turns;
  });
  t.Start();
  ASSERT_TRUE(testutil::WaitFor([&] { return t.Running(); }));
  const auto t0 = steady_clock::now();
  t.Stop();
  EXPECT_LT(steady_clock::now() - t0, seconds(10));
  EXPECT_EQ(turns, 0);
  s.Request();
  EXPECT_TRUE(s.SleepMsOnTime(60000, lead));  // already requested: at once
}

// The lead settles where about three wakes in four come before the end (and spin the rest):
// just above a steady lateness, at a high quantile of a spread one, within its bounds; a new
// thread's lead starts where the last one settled.
TEST(OwnedThread, WakeLeadFollowsLatenessWithinItsBounds) {
  using platform::WakeLead;
  std::mt19937 gen(1);
  std::uniform_int_distribution<int64_t> spread(20000, 60000);
  struct Case {
    const char* what;
    std::function<int64_t(int)> lateNs;  // the lateness of wake i (ns)
    int64_t low, high;                   // where the lead settles
    double earlyLow, earlyHigh;          // the share of wakes that come before the end
  } cases[] = {
      {"descheduled", [](int) { return 10000000; }, WakeLead::kMaxLeadNs - WakeLead::kStepNs, WakeLead::kMaxLeadNs, 0, 0},
      {"early wakes", [](int) { return -5000; }, 0, 3 * WakeLead::kStepNs, 0, 1},
      {"on time", [](int) { return 0; }, 0, 3 * WakeLead::kStepNs, 0, 1},
      {"steady 40 us", [](int) { return 40000; }, 40000 - WakeLead::kStepNs, 40000 + 3 * WakeLead::kStepNs, 0, 1},
      // 20..60 us evenly: three wakes in four below 50 us.
      {"spread 20..60 us", [&](int) { return static_cast<int64_t>(spread(gen)); }, 46000, 54000, 0.65, 0.85},
  };
  for (const auto& c : cases) {
    WakeLead lead;
    int early = 0;
    for (int i = 0; i < 4000; ++i) {
      const int64_t late = c.lateNs(i);
      ASSERT_LE(lead.Lead().count(), WakeLead::kMaxLeadNs) << c.what;
      if (i >= 2000 && std::max<int64_t>(late, 0) < lead.Lead().count()) ++early;
      lead.Observe(nanoseconds(late));
    }
    EXPECT_GE(lead.Lead().count(), c.low) << c.what;
    EXPECT_LE(lead.Lead().count(), c.high) << c.what;
    EXPECT_GE(early, c.earlyLow * 2000) << c.what;
    EXPECT_LE(early, c.earlyHigh * 2000) << c.what;
    // The next thread's lead starts from this one's.
    EXPECT_EQ(WakeLead().Lead(), lead.Lead()) << c.what;
  }
}

// Many threads whose wakes come late (a busy core) keep the longest lead; whether each wait
// may spin or must block to its end, none ends early. (What their spinning costs is a figure of
// bench/owned_thread_spin.)
TEST(OwnedThread, OnTimeWaitsOfManyThreadsWithTheLongestLeadNeverEndEarly) {
  using platform::WakeLead;
  constexpr int kThreads = 4, kWaits = 200;
  std::atomic<int> early{0};
  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; ++n) {
    threads.emplace_back([&] {
      platform::StopSignal s;
      WakeLead lead;
      for (int i = 0; i < kWaits; ++i) {
        lead.Observe(milliseconds(10));  // keeps the lead at its longest
        const auto t0 = steady_clock::now();
        s.SleepMsOnTime(2, lead);
        if (steady_clock::now() - t0 < milliseconds(2)) ++early;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(early, 0);
}

// The rule that holds the spinning of all threads to a small share of a core, on a clock of
// its own: threads whose waits would each spin the whole longest lead spin at most about two
// bursts and half a percent of the time that passed, a small part of what they would spin
// unchecked, but not nothing; time without spins is not saved up beyond the burst.
TEST(SpinShare, HoldsTheSpinningOfAllThreadsToASmallShare) {
  using platform::SpinShare;
  constexpr int64_t kLead = platform::WakeLead::kMaxLeadNs, kWaitNs = 2000000;
  const struct {
    const char* what;
    int threads, waits;
    int64_t idleBeforeNs;  // since the last spin
  } cases[] = {
      {"one thread", 1, 800, 0},
      {"four threads", 4, 200, 0},
      {"eight threads, after a minute without spins", 8, 100, 60000000000},
      {"a short run", 4, 10, 0},
  };
  for (const auto& c : cases) {
    SpinShare share;
    int64_t now = 1000000000000;  // a steady clock some while after boot
    share.Charge(now - kLead, now);
    now += c.idleBeforeNs;
    const int64_t start = now;
    int64_t spun = 0;
    // The threads' waits in turn, each thread's wait ending a little after the one before.
    for (int i = 0; i < c.waits; ++i) {
      for (int k = 0; k < c.threads; ++k) {
        const int64_t planned = start + i * kWaitNs + k * (kWaitNs / c.threads) + kWaitNs - kLead;
        if (!share.Allowed(planned)) continue;  // blocks to its end instead
        share.Charge(planned, planned + kLead);
        spun += kLead;
      }
    }
    const int64_t elapsed = c.waits * kWaitNs;
    const int64_t unchecked = int64_t{c.threads} * c.waits * kLead;
    // Up to a burst saved up before the first spin and a burst ahead of the last, and the
    // last spin itself.
    const int64_t most = (elapsed + 2 * SpinShare::kBurstNs) / SpinShare::kCostFactor + kLead;
    EXPECT_LE(spun, most) << c.what;
    EXPECT_GE(spun, elapsed / SpinShare::kCostFactor / 2) << c.what;
    EXPECT_LT(spun * 5, unchecked) << c.what;
  }
}

TEST(DynamicLibrary, ResolvesByNameAndLeavesMissingNamesUnset) {
  platform::DynamicLibrary lib;
  ASSERT_TRUE(lib.Load("libm.so.6")) << lib.Error();
  double (*cosine)(double) = nullptr;
  void (*missing)() = reinterpret_cast<void (*)()>(1);
  EXPECT_TRUE(lib.Resolve("cos", cosine));
  EXPECT_FALSE(lib.Resolve("no_such_entry_point", missing));
  EXPECT_EQ(missing, nullptr);
  ASSERT_NE(cosine, nullptr);
  EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
  lib.Unload();
  EXPECT_FALSE(lib.Loaded());

  platform::DynamicLibrary bad;
  EXPECT_FALSE(bad.Load("/nonexistent/libnothing.so"));
  EXPECT_FALSE(bad.Error().empty());
  EXPECT_EQ(bad.Symbol("cos"), nullptr);
}
