// The timer thread: once a second, one queued Modbus write, the alarm scan, the interval archive.
#pragma once
#include <atomic>

#include "platform/owned_thread.h"

class TTimer_emulated : public platform::OwnedThread {
 public:
  ~TTimer_emulated() override { Stop(); }

 protected:
  void Execute() override;
};

extern TTimer_emulated* Timer_emulated_th;
// True when at least one tag has Arch_Interval set; computed once at service start.
extern std::atomic<bool> Need_Arch_Ti_by_Timer;

void Start_timers_emul();
// Stops and joins the timer thread (service stop).
void Stop_timers_emul();
void M_Timer1Timer();
void Is_Need_arch_TI_By_timer();
