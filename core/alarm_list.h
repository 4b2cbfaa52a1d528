// The alarm list: one entry per supervised tag, scanned once a tick by the timer thread.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/date_time.h"

struct TAlarms_tek {
  int32_t importance = 0;  // 0 in norm, else the code of the last raise
  int32_t nomer_tx = 0;
  std::string Zagolovok;
  std::string Text;
  platform::TDateTime time_b = 0;
  bool Now_alarm = false;
  int32_t type_alarm_Hi_or_Lo = 0;
  bool In_Norm = false;
  bool Kvitir_need = false;
  std::string color_1;
};

// Entries 1..Kol_Alarms_all1; guarded by Alarms_lock (a leaf lock).
extern std::vector<TAlarms_tek> Alarms_all1;
extern int32_t Kol_Alarms_all1;
extern std::mutex Alarms_lock;

// Raise and return to norm; the caller holds Alarms_lock.
void Set_New_Alarm(int32_t nomer_alarm, int32_t type_alarm, const std::string& zagolov);
void Delete_Alarm(int32_t nomer_alarm);
