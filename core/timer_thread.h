// The timer thread: once a second, one queued Modbus write, the alarm scan, the interval archive.
#pragma once
#include <atomic>
#include <cstdint>

#include "platform/owned_thread.h"

class TTimer_emulated : public platform::OwnedThread {
 public:
  ~TTimer_emulated() override { Stop(); }

 protected:
  void Execute() override;
};

// The pause after each tick; tests may shorten it in-process.
struct TTimerTimings {
  int64_t tick_pause_ms = 1000;
};
extern TTimerTimings Timer_timings;

// The tick's own steps of the core (the other subsystems' steps are hand-offs, see
// core/hand_offs.h). Production keeps them; tests swap in a failing step, a fault the real
// steps cannot be made to produce on demand.
struct TTimerCoreSteps {
  void (*alarms)();   // the alarm scan and the feed text
  void (*archive)();  // one interval-archive row
};
extern TTimerCoreSteps Timer_core_steps;

extern TTimer_emulated* Timer_emulated_th;
// True when at least one tag has Arch_Interval set; computed once at service start.
extern std::atomic<bool> Need_Arch_Ti_by_Timer;

void Start_timers_emul();
// Stops and joins the timer thread (service stop).
void Stop_timers_emul();
// One tick of the server core: the alarm scan, then the interval-archive schedule. Each step
// catches its own error (logged once per step) so that the next tick still runs.
void M_Timer1Timer();
void Is_Need_arch_TI_By_timer();
// Whether an interval-archive row is due at a local time of day (unit 0 s, 1 min, 2 h).
bool Interval_archive_due(int32_t unit, int32_t period, int hour, int minute, int second);
// Forgets the last second the schedule saw (service start; tests).
void Reset_interval_schedule();
