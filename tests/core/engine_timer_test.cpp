// The timer thread: the interval-archive schedule, jumped-over instants, and a failing step
// that is logged once while the ticks go on.
#include <gtest/gtest.h>

#include "core/engine.h"
#include "core/hand_offs.h"
#include "core/timer_thread.h"
#include "platform/string_list.h"
#include "tests/support/engine_fixture.h"

using namespace enginetest;

namespace {

class Timer : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    kolTXT = 1;
    Tx[1].perem = "A";
    Tx[1].Arch_Interval = true;
    Tx[1].Text = "1";
    Is_Need_arch_TI_By_timer();
    Reset_interval_schedule();
  }
  size_t Rows() {
    auto lines = platform::SplitLines(testutil::ReadFile(DayDir() + "archiv.csv"));
    return lines.empty() ? 0 : lines.size() - 1;
  }
  void TickAt(int h, int mi, int s, int ms = 0) {
    SetTime(2000, 1, 1, h, mi, s, ms);
    M_Timer1Timer();
  }
};

}  // namespace

TEST(TimerSchedule, DueInstants) {
  struct Case {
    int32_t unit, zn;
    int h, m, s;
    bool due;
  } cases[] = {
      {0, 10, 5, 7, 0, true},   {0, 10, 5, 7, 20, true},  {0, 10, 5, 7, 21, false}, {0, 60, 5, 7, 0, true},
      {0, 60, 5, 7, 30, false}, {0, -10, 5, 7, 30, true}, {1, 5, 3, 10, 0, true},   {1, 5, 3, 10, 1, false},
      {1, 5, 3, 11, 0, false},  {2, 1, 7, 0, 0, true},    {2, 1, 7, 0, 1, false},   {2, 24, 0, 0, 0, true},
      {2, 24, 12, 0, 0, false}, {3, 1, 0, 0, 0, false},   {-1, 1, 0, 0, 0, false},  {0, INT32_MIN, 0, 0, 0, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Interval_archive_due(c.unit, c.zn, c.h, c.m, c.s), c.due)
        << c.unit << " " << c.zn << " " << c.h << ":" << c.m << ":" << c.s;
}

TEST_F(Timer, ZeroPeriodBecomesTenOnlyWhenArchivingIsNeeded) {
  Arch_TI_Ed_period = 0;
  Arch_TI_Zn_period = 0;
  Tx[1].Arch_Interval = false;
  Is_Need_arch_TI_By_timer();
  TickAt(12, 0, 0);
  EXPECT_EQ(Arch_TI_Zn_period.load(), 0);
  EXPECT_EQ(Rows(), 0u);
  Tx[1].Arch_Interval = true;
  Is_Need_arch_TI_By_timer();
  TickAt(12, 0, 5);
  EXPECT_EQ(Arch_TI_Zn_period.load(), 10);
  TickAt(12, 0, 10);
  EXPECT_EQ(Rows(), 1u);
}

TEST_F(Timer, JumpedOverInstantGetsOneRowAtTheNextTick) {
  Arch_TI_Ed_period = 0;
  Arch_TI_Zn_period = 10;
  TickAt(12, 0, 9, 900);
  EXPECT_EQ(Rows(), 0u);
  TickAt(12, 0, 11, 100);  // second 10 was jumped over
  EXPECT_EQ(Rows(), 1u);
  EXPECT_EQ(testutil::ReadFile(DayDir() + "archiv.csv"), "\"Время\";\"A\";\r\n12:00:11;1;\n");
  TickAt(12, 0, 12, 200);
  TickAt(12, 0, 12, 900);  // the same second twice: looked at once
  EXPECT_EQ(Rows(), 1u);
  TickAt(12, 0, 20, 0);
  TickAt(12, 0, 20, 999);
  EXPECT_EQ(Rows(), 2u);
  // A long stall covering several instants still gives one row, no backlog.
  TickAt(12, 1, 35, 0);
  EXPECT_EQ(Rows(), 3u);
  // Units of minutes: the instant 12:05:00 jumped over by a tick at 12:05:01.
  Arch_TI_Ed_period = 1;
  Arch_TI_Zn_period = 5;
  TickAt(12, 4, 59, 500);
  TickAt(12, 5, 1, 0);
  EXPECT_EQ(Rows(), 4u);
  // A clock set back is looked at afresh.
  TickAt(11, 0, 0, 0);
  EXPECT_EQ(Rows(), 5u);
  Arch_TI_Ed_period = 3;
  TickAt(13, 0, 0, 0);
  EXPECT_EQ(Rows(), 5u);
}

namespace {
std::atomic<int> g_bufer{0};
std::atomic<int> g_alarms{0};
void Counting_bufer() { ++g_bufer; }
void Failing_alarms() {
  ++g_alarms;
  throw std::runtime_error("scan failed");
}
void Failing_archive() { throw std::runtime_error("archive failed"); }
}  // namespace

TEST_F(Timer, FailingStepsAreLoggedOnceAndTheThreadKeepsTicking) {
  // The real steps cannot be made to fail on demand: fakes stand in for them.
  const TTimerCoreSteps saved = Timer_core_steps;
  Timer_steps.bufer = &Counting_bufer;
  Timer_core_steps = {&Failing_alarms, &Failing_archive};
  Arch_TI_Ed_period = 0;
  Arch_TI_Zn_period = 1;  // due every second
  Timer_timings.tick_pause_ms = 2;
  Start_timers_emul();
  EXPECT_TRUE(testutil::WaitFor([] { return g_bufer >= 20 && g_alarms >= 20; }));
  // Let the fixed clock move so the archive step is due again and fails again.
  for (int s = 1; s <= 5; ++s) {
    SetTime(2000, 1, 1, 12, 0, s, 0);
    const int before = g_bufer;
    EXPECT_TRUE(testutil::WaitFor([&] { return g_bufer > before + 2; }));
  }
  Stop_timers_emul();
  Timer_core_steps = saved;
  auto lines = platform::SplitLines(ServiceLog());
  ASSERT_EQ(lines.size(), 2u) << ServiceLog();
  EXPECT_NE(lines[0].find("Ошибка таймера Update_Alarms: scan failed"), std::string::npos);
  EXPECT_NE(lines[1].find("Ошибка таймера Archiv_Izmer_by_timer: archive failed"), std::string::npos);
}
