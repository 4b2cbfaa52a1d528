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
