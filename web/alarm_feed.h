// The alarm feed text: the alarm list as the JSON document the browsers' alarm grid loads.
#pragma once
#include <memory>

#include "platform/string_list.h"

// Renders the alarm list into a new feed text and swaps it in; the caller holds Alarms_lock
// (the timer's alarm scan calls it through Timer_steps.alarm_feed).
void Build_json_alarms();
// The alarm feed text, rebuilt aside by every alarm scan and swapped in whole; null until
// the first scan.
std::shared_ptr<const platform::StringList> Get_Json_Alarms_Stringlist();
