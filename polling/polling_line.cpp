/*
 * Tells which devices a line holds and whether the waiting write is for one of them, writes the
 * line's logs, and times its waits. Pause only moves a planned end time forward and returns at
 * once. TakePause does the waiting and clears the plan, so a pause has no effect until a TakePause
 * follows it.
 */
#include "polling/polling_line.h"

#include "core/service_log.h"
#include "platform/date_time.h"
#include "platform/log_text.h"
#include "polling/frame_utils.h"

PollingTimings& Polling_timings() {
  static PollingTimings t;
  return t;
}

bool TPollingLine::IsDev_inThisThread(int32_t dev) const { return PositionOf(dev) != 0; }

int32_t TPollingLine::PositionOf(int32_t dev) const {
  for (int32_t k = 1; k <= Kol_Devices_In_Thread; ++k)
    if (ModBus_dev_Thread[k].NomerPC == dev) return k;
  return 0;
}

bool TPollingLine::WritePending() const {
  const int32_t w = Nomer_dev_WRITE.load();
  return w != 0 && IsDev_inThisThread(w);
}

void TPollingLine::ExchangeLog(const std::string& text) const {
  if (!Save_Obmen_v_File) return;
  Oprocdevice::LogToFile2(platform::TimeToStr(platform::Now()) + text,
                          "Thread" + std::to_string(Number_of_Thread) + ".txt");
}

void TPollingLine::LogServiceError(const char* step, const std::string& what) const {
  static TKeyedLogLimiter log;
  log.Log(std::to_string(Number_of_Thread) + step, "Ошибка опроса " + Port_Name + " (поток " +
                                                      std::to_string(Number_of_Thread) + ", " + step +
                                                      "): " + platform::ForLog(what));
}

void TLinePacer::Pause(int ms, std::chrono::steady_clock::time_point from) {
  // Pauses add up: with none pending, 3 ms and then 1 ms asked for at t = 100 end at 104.
  pauseEnd_ = (pauseEnd_ > from ? pauseEnd_ : from) + std::chrono::milliseconds(ms);
}

bool TLinePacer::TakePause(int64_t extraMs, bool onTime) {
  const auto now = std::chrono::steady_clock::now();
  // A planned end already past adds nothing, and then only extraMs is waited for.
  const auto end = (pauseEnd_ > now ? pauseEnd_ : now) + std::chrono::milliseconds(extraMs);
  pauseEnd_ = {};
  lastPauseEnd_ = end;
  if (!(end > now)) return Terminated();
  // A pause before a wire action ends on time, not a wake-up latency late.
  return onTime ? owner_.SleepUntilOnTime(end) : owner_.StopToken().SleepUntil(end);
}
