// The alarm feed text: the alarm list as the JSON document the browsers' alarm grid loads.
#include "web/alarm_feed.h"

#include <mutex>

#include "core/alarm_list.h"
#include "core/arrays_vars.h"
#include "platform/date_time.h"
#include "platform/json_text.h"

namespace {

// The alarm grid's document writes every control character as \u00XX.
constexpr platform::JsonControls kControls = platform::JsonControls::kUnicode;

// Guards the pointer, not the lines, which are not changed once published. It is held only for a
// swap or a copy, so readers do not wait while a list is built.
std::mutex g_feedLock;  // leaf lock of the served lines
std::shared_ptr<const platform::StringList> g_feed;

std::string Value_word(const TAlarms_tek& e, bool layoutB) {
  std::string text = (e.nomer_tx >= 0 && e.nomer_tx <= kMaxTags) ? Tx[e.nomer_tx].Text.get() : std::string();
  if (layoutB || e.importance >= 10) return text;
  if (text == "1") return "Включен";
  if (text == "0") return "Отключен !";
  return "??";
}

// Adds nine lines, the figure the reserve in Build_json_alarms counts on. Layout B only swaps the
// order of time_b and nomer_tx and shows the raw value.
void Add_record(platform::StringList& out, const TAlarms_tek& e, bool layoutB) {
  const std::string when = platform::DateToStr(e.time_b) + " " + platform::TimeToStr(e.time_b);
  const std::string time = "   \"time_b\": \"" + platform::JsonEscape(when, kControls) + "\",";
  const std::string nomer = "   \"nomer_tx\": \"" + std::to_string(e.nomer_tx) + "\",";
  out.push_back("  {");
  out.push_back("   \"importance\": " + std::to_string(e.importance) + ",");
  out.push_back("   \"Zagolovok\": \"" + platform::JsonEscape(e.Zagolovok, kControls) + "\",");
  out.push_back("   \"Text\": \"" + platform::JsonEscape(e.Text, kControls) + "\",");
  out.push_back("   \"Val\": \"" + platform::JsonEscape(Value_word(e, layoutB), kControls) + "\",");
  out.push_back(layoutB ? nomer : time);
  out.push_back(layoutB ? time : nomer);
  out.push_back("    \"w2ui\": { \"style\": \"background-color: " + e.color_1 +
                (e.Kvitir_need ? "; font-weight: bold; " : "; font-weight: normal; ") + "\" }");
  out.push_back("  },");
}

}  // namespace

// Active alarms with Kvitir_need set come first, then the other active ones, each group in the
// order of List_of_vazhnost; an active alarm whose importance is not in that list is left out.
// Inactive ones with both Kvitir_need and In_Norm set follow in table order.
void Build_json_alarms() {
  auto lines = std::make_shared<platform::StringList>();
  lines->reserve(static_cast<size_t>(Kol_Alarms_all1) * 9 + 5);
  int32_t count = 0;
  lines->push_back("{");
  lines->push_back("\"records\": [");
  for (int pass = 1; pass <= 2; ++pass) {
    const bool waiting = pass == 1;
    for (int k = 1; k <= 7; ++k) {
      const int32_t code = List_of_vazhnost[k];
      for (int32_t n = 1; n <= Kol_Alarms_all1; ++n) {
        const TAlarms_tek& e = Alarms_all1[n];
        if (e.Now_alarm && e.Kvitir_need == waiting && e.importance == code) {
          Add_record(*lines, e, false);
          ++count;
        }
      }
    }
  }
  for (int32_t n = 1; n <= Kol_Alarms_all1; ++n) {
    const TAlarms_tek& e = Alarms_all1[n];
    if (!e.Now_alarm && e.Kvitir_need && e.In_Norm) {
      Add_record(*lines, e, true);
      ++count;
    }
  }
  // Removes the comma after the last record. With no records the last line is the opening of the
  // array, whose bracket must stay.
  if (count > 0) lines->back().pop_back();
  lines->push_back("],");
  lines->push_back("\"total\": " + std::to_string(count));
  lines->push_back("}");
  std::shared_ptr<const platform::StringList> old = std::move(lines);
  {
    std::lock_guard<std::mutex> g(g_feedLock);
    g_feed.swap(old);
  }
  // The replaced lines are freed here, outside the lock (unless a reader still holds them).
}

// Null until the first build. The returned pointer keeps its lines alive after a newer list
// replaces them.
std::shared_ptr<const platform::StringList> Get_Json_Alarms_Stringlist() {
  std::lock_guard<std::mutex> g(g_feedLock);
  return g_feed;
}
