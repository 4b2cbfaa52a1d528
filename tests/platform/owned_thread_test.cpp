#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include <time.h>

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

// Many threads whose wakes come late (a busy core) learn a long lead; their spinning together
// is held to a small share of a core, and their waits still never end early.
TEST(OwnedThread, SpinningOfAllThreadsIsHeldToASmallShare) {
  using platform::WakeLead;
  constexpr int kThreads = 4, kWaits = 200;
  std::atomic<int64_t> cpuNs{0};
  std::atomic<int> early{0};
  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; ++n) {
    threads.emplace_back([&] {
      platform::StopSignal s;
      WakeLead lead;
      timespec c0{}, c1{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
      for (int i = 0; i < kWaits; ++i) {
        lead.Observe(milliseconds(10));  // keeps the lead at its longest
        const auto t0 = steady_clock::now();
        s.SleepMsOnTime(2, lead);
        if (steady_clock::now() - t0 < milliseconds(2)) ++early;
      }
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
      cpuNs += (c1.tv_sec - c0.tv_sec) * 1000000000LL + (c1.tv_nsec - c0.tv_nsec);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(early, 0);
  // Spinning each lead out would cost about 800 x 150 us = 120 ms on an idle machine; the
  // share allows a few ms beside the cost of blocking.
  EXPECT_LT(cpuNs.load(), 40000000) << "CPU of " << kThreads * kWaits << " on-time waits";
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
