#include "core/timer_thread.h"

#include <cstdlib>

#include "core/arrays_vars.h"
#include "core/engine.h"
#include "core/project_records.h"
#include "platform/date_time.h"
#include "polling/polling_service.h"

TTimer_emulated* Timer_emulated_th = nullptr;
std::atomic<bool> Need_Arch_Ti_by_Timer{false};

void Is_Need_arch_TI_By_timer() {
  bool need = false;
  for (int i = 1; i <= kolTXT && !need; ++i) need = Tx[i].Arch_Interval;
  Need_Arch_Ti_by_Timer = need;
}

void M_Timer1Timer() {
  Update_Alarms();
  if (!Need_Arch_Ti_by_Timer) return;
  if (Arch_TI_Zn_period == 0) Arch_TI_Zn_period = 10;
  auto p = platform::DecodeDateTime(platform::Now());
  int zn = std::abs(static_cast<int>(Arch_TI_Zn_period));
  bool due = false;
  switch (Arch_TI_Ed_period) {
    case 0: due = p.second % zn == 0; break;
    case 1: due = p.minute % zn == 0 && p.second == 0; break;
    case 2: due = p.hour % zn == 0 && p.minute == 0 && p.second == 0; break;
    default: due = false;
  }
  if (due) Archiv_Izmer_by_timer();
}

void TTimer_emulated::Execute() {
  do {
    M_Timer_BuferTimer();
    M_Timer1Timer();
  } while (!SleepMs(1000));
}

void Start_timers_emul() {
  Timer_emulated_th = new TTimer_emulated();
  Timer_emulated_th->Start();
}

void Stop_timers_emul() {
  if (Timer_emulated_th) Timer_emulated_th->Stop();
}
