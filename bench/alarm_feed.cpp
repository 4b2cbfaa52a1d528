// The alarm scan of the timer tick with the alarm feed text it renders, as the daemon wires it.
#include <benchmark/benchmark.h>

#include <string>

#include "core/alarm_list.h"
#include "core/arrays_vars.h"
#include "core/engine.h"
#include "core/hand_offs.h"
#include "web/alarm_feed.h"

namespace {

// The alarm scan and the feed text for 15000 entries (a third of them active).
void BM_AlarmScanAndFeed_15000(benchmark::State& st) {
  ResetArraysVars();
  kolTXT = kMaxTags;
  for (int i = 1; i <= kolTXT; ++i) {
    Tx2& t = Tx[i];
    t.perem = "tag" + std::to_string(i);
    if (i % 2) {
      t.HiHiLevel = 90;
      t.HiLevel = 80;
      t.LoLevel = 20;
      t.LoLoLevel = 10;
      t.Text = i % 3 == 0 ? "95.5" : "50";
    } else {
      t.importance = 1 + i % 3;
      t.Text = i % 3 == 0 ? "1" : "0";
    }
  }
  Prepare_Tx_control_Diapazon();
  Update_Alarms();
  for (auto _ : st) Update_Alarms();
  st.counters["entries"] = Kol_Alarms_all1;
  st.counters["feed_lines"] = static_cast<double>(Get_Json_Alarms_Stringlist()->size());
}
BENCHMARK(BM_AlarmScanAndFeed_15000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  Timer_steps.alarm_feed = &Build_json_alarms;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
