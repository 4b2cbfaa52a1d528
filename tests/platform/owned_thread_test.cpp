#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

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

TEST(OwnedThread, WakeLeadFollowsLatenessWithinItsBounds) {
  struct Case {
    int64_t lateNs;  // every wake this late, many times over
    int64_t lead;    // the lead it settles at
  } cases[] = {
      {-5000, 20000},                               // early wakes count as on time
      {0, 20000},                                   // a margin is always kept
      {60000, 80000},                               // average lateness plus the margin
      {10000000, platform::WakeLead::kMaxLeadNs},  // a descheduled thread never spins long
  };
  for (const auto& c : cases) {
    platform::WakeLead lead;
    for (int i = 0; i < 300; ++i) lead.Observe(nanoseconds(c.lateNs));
    EXPECT_NEAR(static_cast<double>(lead.Lead().count()), static_cast<double>(c.lead), 8.0) << c.lateNs;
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
