#include "core/timer_thread.h"

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>

#include "core/arrays_vars.h"
#include "core/engine.h"
#include "core/hand_offs.h"
#include "core/history_file_cache.h"
#include "core/project_records.h"
#include "core/service_log.h"
#include "platform/date_time.h"

TTimerTimings Timer_timings;
TTimerCoreSteps Timer_core_steps = {&Update_Alarms, &Archiv_Izmer_by_timer};
TTimer_emulated* Timer_emulated_th = nullptr;
std::atomic<bool> Need_Arch_Ti_by_Timer{false};

namespace {

// Runs one step of a tick; its first error is logged, later ones are not.
template <class F>
void Timer_step(std::atomic<bool>& logged, const char* name, F&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    if (!logged.exchange(true)) LogService(std::string("Ошибка таймера ") + name + ": " + e.what());
  } catch (...) {
    if (!logged.exchange(true)) LogService(std::string("Ошибка таймера ") + name);
  }
}
std::atomic<bool> g_loggedBufer{false}, g_loggedAlarms{false}, g_loggedArchive{false};

// The last whole second (counted from the day-count epoch) the schedule looked at.
std::mutex g_scheduleLock;
bool g_haveLast = false;
int64_t g_lastSecond = 0;

int64_t Whole_second(platform::TDateTime dt) {
  const int64_t ms = std::llround(dt * platform::kMsPerDay);
  return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

// Seconds looked back over at most: a clock that jumps further forward gets one check.
constexpr int64_t kMaxLookBack = 86400;

void Interval_schedule() {
  if (!Need_Arch_Ti_by_Timer) return;
  if (Arch_TI_Zn_period == 0) Arch_TI_Zn_period = 10;
  const int32_t zn = Arch_TI_Zn_period;
  const int32_t unit = Arch_TI_Ed_period;
  const int64_t cur = Whole_second(platform::Now());
  int64_t from;
  {
    std::lock_guard<std::mutex> g(g_scheduleLock);
    if (g_haveLast && cur == g_lastSecond) return;  // this second was looked at already
    // A tick that came late still sees the instants it jumped over; one row covers them all.
    from = (g_haveLast && cur > g_lastSecond && cur - g_lastSecond <= kMaxLookBack) ? g_lastSecond + 1 : cur;
    g_haveLast = true;
    g_lastSecond = cur;
  }
  for (int64_t s = from; s <= cur; ++s) {
    const int64_t sod = ((s % 86400) + 86400) % 86400;
    if (Interval_archive_due(unit, zn, static_cast<int>(sod / 3600), static_cast<int>(sod / 60 % 60),
                             static_cast<int>(sod % 60))) {
      Timer_core_steps.archive();
      return;
    }
  }
}

}  // namespace

bool Interval_archive_due(int32_t unit, int32_t period, int hour, int minute, int second) {
  const int64_t zn = std::llabs(static_cast<int64_t>(period));
  if (zn == 0) return false;
  switch (unit) {
    case 0: return second % zn == 0;
    case 1: return minute % zn == 0 && second == 0;
    case 2: return hour % zn == 0 && minute == 0 && second == 0;
    default: return false;
  }
}

void Reset_interval_schedule() {
  std::lock_guard<std::mutex> g(g_scheduleLock);
  g_haveLast = false;
  g_lastSecond = 0;
}

void Is_Need_arch_TI_By_timer() {
  bool need = false;
  for (int i = 1; i <= kolTXT && !need; ++i) need = Tx[i].Arch_Interval;
  Need_Arch_Ti_by_Timer = need;
}

void M_Timer1Timer() {
  Timer_step(g_loggedAlarms, "Update_Alarms", [] { Timer_core_steps.alarms(); });
  Timer_step(g_loggedArchive, "Archiv_Izmer_by_timer", [] { Interval_schedule(); });
  // History files unused for a minute are closed (they stay open between changes).
  Close_idle_history_files();
}

void TTimer_emulated::Execute() {
  do {
    Timer_step(g_loggedBufer, "M_Timer_BuferTimer", [] {
      if (Timer_steps.bufer) Timer_steps.bufer();
    });
    M_Timer1Timer();
  } while (!SleepMs(Timer_timings.tick_pause_ms));
}

void Start_timers_emul() {
  Stop_timers_emul();
  Reset_interval_schedule();
  Timer_emulated_th = new TTimer_emulated();
  Timer_emulated_th->Start();
}

void Stop_timers_emul() {
  if (!Timer_emulated_th) return;
  Timer_emulated_th->Stop();
  delete Timer_emulated_th;
  Timer_emulated_th = nullptr;
}
