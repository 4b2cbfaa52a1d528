// The alarm feed text of the alarm list, driven through real source updates and timer ticks.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/alarm_list.h"
#include "core/engine.h"
#include "core/timer_thread.h"
#include "platform/string_list.h"
#include "tests/support/engine_fixture.h"
#include "web/alarm_feed.h"

using namespace enginetest;

namespace {

// Hangs Build_json_alarms on the timer's alarm_feed step, so one M_Timer1Timer call both scans the
// supervised tags and rebuilds the feed text. Most tests make these ticks by hand, which keeps the
// result after each value exact; the last one lets the timer thread make them.
class Alarms : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    Timer_steps.alarm_feed = &Build_json_alarms;
  }
  // One value and one tick, so the feed reflects the value on return. Tests that need several
  // changes seen by the same scan set the values directly and tick once.
  void Feed(const std::string& name, int32_t i, const std::string& v) {
    Set_New_Value_to_perem(name, i, v);
    M_Timer1Timer();
  }
  static std::string FeedText() {
    auto f = Get_Json_Alarms_Stringlist();
    return f ? platform::JoinLines(*f) : std::string("<none>");
  }
  static nlohmann::json FeedJson() { return nlohmann::json::parse(FeedText()); }
};

// The expected text is put together by hand rather than by the JSON library, so key order, spacing
// and commas are checked too. `title` must come already escaped. `layoutB` puts nomer_tx before
// time_b, and `last` drops the comma after the record.
std::string Record(int code, const std::string& title, const std::string& text, const std::string& val,
                   const std::string& time, int nomer, const std::string& color, bool bold, bool layoutB = false,
                   bool last = true) {
  std::string t = "   \"time_b\": \"" + time + "\",\n";
  std::string n = "   \"nomer_tx\": \"" + std::to_string(nomer) + "\",\n";
  return "  {\n   \"importance\": " + std::to_string(code) + ",\n   \"Zagolovok\": \"" + title +
         "\",\n   \"Text\": \"" + text + "\",\n   \"Val\": \"" + val + "\",\n" + (layoutB ? n + t : t + n) +
         "    \"w2ui\": { \"style\": \"background-color: " + color +
         (bold ? "; font-weight: bold; " : "; font-weight: normal; ") + "\" }\n  }" + (last ? "\n" : ",\n");
}

std::string Doc(const std::string& records, int total) {
  return "{\n\"records\": [\n" + records + "],\n\"total\": " + std::to_string(total) + "\n}\n";
}

}  // namespace

TEST_F(Alarms, NoSupervisedTagsNoScanNoFeed) {
  AddTag("x", 1);
  Prepare_Tx_control_Diapazon();
  M_Timer1Timer();
  EXPECT_EQ(Get_Json_Alarms_Stringlist(), nullptr);
}

TEST_F(Alarms, RangeRaiseChangeReturnAndAcknowledgeByteExact) {
  // The limits run from the highest down: 85 is above 80 and gives code 11, 95.5 is above 90 and
  // gives 10, 15 is below 20 and gives 13, 5 is below 10 and gives 12.
  const int32_t i = Range("lvl", 90, 80, 20, 10);
  Tx[i].Rus_name = "Уровень \"бак\"";
  Prepare_Tx_control_Diapazon();
  const std::string title = "Уровень \\\"бак\\\"";

  M_Timer1Timer();  // empty text: no number, nothing raised
  EXPECT_EQ(FeedText(), Doc("", 0));

  SetTime(2000, 1, 1, 12, 0, 1, 0);
  Feed("lvl", i, "85");
  EXPECT_EQ(FeedText(), Doc(Record(11, title, "Верхний предупредительный диапазон", "85", "01.01.2000 12:00:01", i,
                                   "yellow", true),
                            1));
  // The clock moves before each step, so time_b shows which change stamped the entry.
  SetTime(2000, 1, 1, 12, 0, 2, 0);
  Feed("lvl", i, "95.5");
  const std::string red =
      Record(10, title, "Верхний аварийный диапазон", "95.5", "01.01.2000 12:00:02", i, "red", true);
  EXPECT_EQ(FeedText(), Doc(red, 1));
  auto j = FeedJson();
  EXPECT_EQ(j["total"], 1);
  EXPECT_EQ(j["records"][0]["Zagolovok"], "Уровень \"бак\"");
  EXPECT_EQ(j["records"][0]["importance"], 10);

  // A value that is no number leaves the alarm as it is; so does a later tick with the same code.
  SetTime(2000, 1, 1, 12, 0, 3, 0);
  Feed("lvl", i, "??");
  Feed("lvl", i, "96");
  EXPECT_EQ(Alarms_all1[1].time_b, platform::EncodeDateTime(2000, 1, 1, 12, 0, 2, 0));

  // The value is still above 90, so acknowledging keeps the record and just takes away the bold.
  // The tick is needed to rebuild the text.
  Kvitir_All_Alarms(0, 0);
  M_Timer1Timer();
  EXPECT_EQ(FeedText(), Doc(Record(10, title, "Верхний аварийный диапазон", "96", "01.01.2000 12:00:02", i, "red",
                                   false),
                            1));

  // Back to norm (80 is inside the limit): layout B, code 0, green, bold until acknowledged.
  Feed("lvl", i, "80");
  // The time stays that of the last raise, 12:00:02, although the clock already stands at
  // 12:00:03.
  EXPECT_EQ(FeedText(),
            Doc(Record(0, title, "Норма", "80", "01.01.2000 12:00:02", i, "green", true, true), 1));
  // Once back in norm and acknowledged, the entry leaves the feed.
  Kvitir_All_Alarms(0, 0);
  M_Timer1Timer();
  EXPECT_EQ(FeedText(), Doc("", 0));

  // Below the low limits.
  Feed("lvl", i, "15");
  EXPECT_EQ(Alarms_all1[1].importance, 13);
  Feed("lvl", i, "5");
  EXPECT_EQ(Alarms_all1[1].importance, 12);
  EXPECT_EQ(Alarms_all1[1].Text, "Нижний аварийный диапазон");
  Feed("lvl", i, "10");  // equal to LoLo is inside it: below Lo gives 13
  EXPECT_EQ(Alarms_all1[1].importance, 13);
}

TEST_F(Alarms, DiscreteEntriesOrderAndValueWords) {
  const int32_t warn = Discrete("warn", 2);
  const int32_t crash = Discrete("crash", 3);
  const int32_t ev = Discrete("ev", 1);
  const int32_t lvl = Range("lvl", 90, 80, 20, 10);
  const int32_t odd = Discrete("odd", 7);
  Prepare_Tx_control_Diapazon();
  // Raised and acknowledged before the others, so that it has to come after the unacknowledged
  // ones despite its active alarm.
  Feed("lvl", lvl, "91");
  Kvitir_All_Alarms(0, 0);
  Set_New_Value_to_perem("warn", warn, "1.0");
  Set_New_Value_to_perem("crash", crash, "1");
  Set_New_Value_to_perem("ev", ev, "True");
  Set_New_Value_to_perem("odd", odd, "1");
  M_Timer1Timer();
  const std::string t = "01.01.2000 12:00:00";
  // Unacknowledged: code 3, then 2, then 1 (code 7 is in no pass); then the acknowledged code 10.
  EXPECT_EQ(FeedText(),
            Doc(Record(3, "crash", "Авария", "Включен", t, crash, "red", true, false, false) +
                    Record(2, "warn", "Предупреждение", "??", t, warn, "yellow", true, false, false) +
                    Record(1, "ev", "", "Включен", t, ev, "blue", true, false, false) +
                    Record(10, "lvl", "Верхний аварийный диапазон", "91", t, lvl, "red", false),
                4));
  EXPECT_EQ(FeedJson()["records"].size(), 4u);
  // The entry with code 7 is raised and coloured like the rest, yet adds nothing to the records or
  // to the total of 4.
  EXPECT_TRUE(Alarms_all1[Tx[odd].Nomer_Alarm].Now_alarm);
  EXPECT_EQ(Alarms_all1[Tx[odd].Nomer_Alarm].color_1, "blue");

  // 0, 5 and "??" return a discrete entry to norm; the event keeps its "Норма" text next time.
  Set_New_Value_to_perem("warn", warn, "5");
  Set_New_Value_to_perem("ev", ev, "0");
  M_Timer1Timer();
  Kvitir_All_Alarms(0, 0);
  M_Timer1Timer();
  Feed("ev", ev, "1");
  EXPECT_EQ(Alarms_all1[Tx[ev].Nomer_Alarm].Text, "Норма");
  EXPECT_TRUE(Alarms_all1[Tx[ev].Nomer_Alarm].Kvitir_need);
  Set_New_Value_to_perem("crash", crash, "??");
  M_Timer1Timer();
  EXPECT_FALSE(Alarms_all1[Tx[crash].Nomer_Alarm].Now_alarm);
  EXPECT_TRUE(Alarms_all1[Tx[crash].Nomer_Alarm].In_Norm);
}

TEST_F(Alarms, ValueWordsOfLowCodes) {
  const int32_t w = Discrete("w", 2);
  Prepare_Tx_control_Diapazon();
  Feed("w", w, "1");
  struct Case {
    const char* text;
    const char* word;
  } cases[] = {{"1", "Включен"}, {"0", "Отключен !"}, {"??", "??"}, {"x", "??"}};
  for (const auto& c : cases) {
    Tx[w].Text = c.text;  // shown as it stands; the entry stays active until the next scan
    Build_json_alarms();
    EXPECT_EQ(FeedJson()["records"][0]["Val"], c.word);
  }
}

TEST_F(Alarms, ControlCharactersAreEscapedAndTheFeedStaysJson) {
  const int32_t i = Range("t", 90, 80, 20, 10);
  Tx[i].Rus_name = std::string("a\\b\x01\tc");
  Prepare_Tx_control_Diapazon();
  Feed("t", i, "99");
  auto f = Get_Json_Alarms_Stringlist();
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)[4], "   \"Zagolovok\": \"a\\\\b\\u0001\\u0009c\",");
  EXPECT_EQ(FeedJson()["records"][0]["Zagolovok"], std::string("a\\b\x01\tc"));
}

TEST_F(Alarms, TimerThreadScansAndReadersSeeWholeFeeds) {
  const int32_t i = Range("t", 90, 80, 20, 10);
  Prepare_Tx_control_Diapazon();
  // Set before the thread starts; short pauses let the waits below end quickly.
  Timer_timings.tick_pause_ms = 5;
  Start_timers_emul();
  std::atomic<bool> stop{false};
  // Readers copy the lines while the timer rebuilds them; each copy is one whole document.
  std::thread reader([&] {
    while (!stop) {
      auto f = Get_Json_Alarms_Stringlist();
      if (f) {
        // Five lines make up an empty document: the opening brace, the records line, its closing
        // bracket, the total and the closing brace.
        EXPECT_GE(f->size(), 5u);
        EXPECT_EQ(f->front(), "{");
        EXPECT_EQ(f->back(), "}");
      }
    }
  });
  Set_New_Value_to_perem("t", i, "95");
  EXPECT_TRUE(testutil::WaitFor([] {
    auto f = Get_Json_Alarms_Stringlist();
    // 14 lines are the 5 of the frame and the 9 of one record; the value is the fifth line of that
    // record, hence index 6.
    return f && f->size() == 14 && (*f)[6] == "   \"Val\": \"95\",";
  }));
  Set_New_Value_to_perem("t", i, "50");
  // Acknowledging starts after the return to norm is seen, because that return needs an
  // acknowledgement of its own before the entry can go.
  EXPECT_TRUE(testutil::WaitFor([] { return FeedText().find("Норма") != std::string::npos; }));
  // Repeated from another thread so that acknowledging overlaps with timer scans and the reader's
  // copies.
  std::thread acker([] {
    for (int k = 0; k < 200; ++k) Kvitir_All_Alarms(0, 0);
  });
  acker.join();
  EXPECT_TRUE(testutil::WaitFor([] { return FeedText() == Doc("", 0); }));
  // The reader loops until this is set, so it must come before the join. The checks above are
  // EXPECTs, which let a failed run still get here and join the thread; leaving early would
  // destroy a joinable std::thread and end the program.
  stop = true;
  reader.join();
  Stop_timers_emul();
  EXPECT_EQ(Timer_emulated_th, nullptr);
}
