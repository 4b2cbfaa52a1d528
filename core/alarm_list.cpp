// The alarm list: build at service start, scan once a tick, acknowledge all.
#include "core/alarm_list.h"

#include "core/arrays_vars.h"
#include "core/engine.h"
#include "core/hand_offs.h"
#include "core/history.h"
#include "platform/number_text.h"

// Starts with a placeholder at index 0, so a tag's Nomer_Alarm of 0 can mean that it has no entry.
std::vector<TAlarms_tek> Alarms_all1(1);
int32_t Kol_Alarms_all1 = 0;
std::mutex Alarms_lock;

namespace {

constexpr double kNoNumber = -1234567891.0;

// The tag's text as a number; false for a text that is none (or exactly the mark).
bool Read_level(int32_t i, double& v) {
  v = platform::TextToFloatDef(Tx[i].Text.get(), kNoNumber);
  return v != kNoNumber;
}

// The caller holds Alarms_lock. The new count is also the new entry's index, because the
// placeholder shifts entries by one: the first append returns 1. Growth may move the entries, so
// keep no reference across it.
int32_t Append_entry(int32_t i) {
  TAlarms_tek e;
  e.nomer_tx = i;
  Alarms_all1.push_back(e);
  return ++Kol_Alarms_all1;
}

}  // namespace

// Rebuilds the list from nothing, so earlier alarm states and acknowledgements are lost and entry
// numbers may change.
void Prepare_Tx_control_Diapazon() {
  std::lock_guard<std::mutex> g(Alarms_lock);
  Alarms_all1.assign(1, TAlarms_tek{});
  Kol_Alarms_all1 = 0;
  for (int32_t i = 1; i <= kolTXT; ++i) {
    Tx2& t = Tx[i];
    t.Nomer_Alarm = 0;
    // Both pairs must differ. With HiLevel 80, HiHiLevel 90 and both low levels 0, the tag is not
    // range-controlled and gets an entry only if its importance is above 0.
    if (t.HiHiLevel != t.HiLevel && t.LoLoLevel != t.LoLevel) {
      t.Is_control_Diapazon = true;
      t.Nomer_Alarm = Append_entry(i);
    } else {
      t.Is_control_Diapazon = false;
      if (t.importance > 0) t.Nomer_Alarm = Append_entry(i);
    }
    if (t.Rus_name.empty()) {
      std::lock_guard<std::mutex> rn(Rus_name_lock);
      t.Rus_name = t.perem;
    }
  }
}

void Set_New_Alarm(int32_t nomer_alarm, int32_t type_alarm, const std::string& zagolov) {
  if (nomer_alarm <= 0 || nomer_alarm > Kol_Alarms_all1) return;
  TAlarms_tek& e = Alarms_all1[nomer_alarm];
  // Repeating an active alarm of the same type keeps its start time and any acknowledgement.
  if (e.Now_alarm && e.type_alarm_Hi_or_Lo == type_alarm) return;
  e.In_Norm = false;
  e.importance = type_alarm;
  e.type_alarm_Hi_or_Lo = type_alarm;
  e.time_b = platform::Now();
  e.Zagolovok = zagolov;
  switch (type_alarm) {
    case 1: e.color_1 = "blue"; break;
    case 2: e.Text = "Предупреждение"; e.color_1 = "yellow"; break;
    case 3: e.Text = "Авария"; e.color_1 = "red"; break;
    case 10: e.Text = "Верхний аварийный диапазон"; e.color_1 = "red"; break;
    case 11: e.Text = "Верхний предупредительный диапазон"; e.color_1 = "yellow"; break;
    case 12: e.Text = "Нижний аварийный диапазон"; e.color_1 = "red"; break;
    case 13: e.Text = "Нижний предупредительный диапазон"; e.color_1 = "yellow"; break;
    default: e.color_1 = "blue"; break;
  }
  e.Now_alarm = true;
  e.Kvitir_need = true;
}

// The entry stays in the list with its title and raise time; the return to norm asks for
// acknowledgement too.
void Delete_Alarm(int32_t nomer_alarm) {
  if (nomer_alarm <= 0 || nomer_alarm > Kol_Alarms_all1) return;
  TAlarms_tek& e = Alarms_all1[nomer_alarm];
  e.Text = "Норма";
  e.In_Norm = true;
  e.importance = 0;
  e.Now_alarm = false;
  e.Kvitir_need = true;
  e.color_1 = "green";
}

void Update_Alarms() {
  std::lock_guard<std::mutex> g(Alarms_lock);
  if (Kol_Alarms_all1 == 0) return;
  for (int32_t i = 1; i <= kolTXT; ++i) {
    const Tx2& t = Tx[i];
    const int32_t n = t.Nomer_Alarm;
    if (n <= 0 || n > Kol_Alarms_all1) continue;
    TAlarms_tek& e = Alarms_all1[n];
    double v;
    const bool isNumber = Read_level(i, v);
    if (t.Is_control_Diapazon) {
      // An unreadable value leaves a range alarm as it was, whereas a tag without range control
      // returns to norm in the last branch.
      if (!isNumber) continue;
      int32_t code = 0;
      // Outer limits are tested first: with LoLoLevel 10 and LoLevel 20, 5 gives 12 and 15 gives
      // 13. A value equal to 20 is no low alarm, since the comparisons are strict.
      if (v < t.LoLoLevel) code = 12;
      else if (v < t.LoLevel) code = 13;
      else if (v > t.HiHiLevel) code = 10;
      else if (v > t.HiLevel) code = 11;
      if (code != 0) {
        // Moving between bands, say from 11 to 10, raises again with a new time and a new
        // acknowledgement request.
        if (!e.Now_alarm || e.importance != code) Set_New_Alarm(n, code, t.Rus_name);
      } else if (e.Now_alarm) {
        Delete_Alarm(n);
      }
    } else if (isNumber && v == 1.0) {
      if (!e.Now_alarm) Set_New_Alarm(n, t.importance, t.Rus_name);
    } else if (e.Now_alarm) {
      Delete_Alarm(n);
    }
  }
  // Runs with Alarms_lock still held; the mutex is not recursive, so the callback must not lock it
  // again.
  if (Timer_steps.alarm_feed) Timer_steps.alarm_feed();
}

// Clears only the request flag; active alarms stay active.
void Kvitir_All_Alarms(int32_t, int32_t) {
  std::lock_guard<std::mutex> g(Alarms_lock);
  for (int32_t n = 1; n <= Kol_Alarms_all1; ++n) Alarms_all1[n].Kvitir_need = false;
}
