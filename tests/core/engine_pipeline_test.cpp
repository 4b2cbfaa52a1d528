// The change pipeline: formula step with the kinds that skip it, two-digit cut, OPC UA push,
// change test, change archive, journal, script and change context.
#include <gtest/gtest.h>

#include <unistd.h>

#include "core/history_reader.h"
#include "platform/file_io.h"
#include "platform/string_list.h"
#include "tests/support/engine_fixture.h"

using namespace enginetest;

namespace {

class Pipeline : public EngineTest {};

std::vector<TDtxRecord> Read_dtx(const std::string& path) { return Read_dtx_file(path); }

}  // namespace

TEST_F(Pipeline, TwoDigitCut) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"3.14159", "3.14"}, {"-0.006", "-0.00"}, {"2.5", "2.5"},     {"1.", "1."},
               {"7", "7"},          {"1.5E-6", "1.5E-6"}, {"1.5E20", "1.5E20"}, {"abc.defE", "abc.de"},
               {"12.345.6", "12.34"}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(Cut_two_digits(c.in), c.out) << c.in;
}

TEST_F(Pipeline, OpcUaPushOnEveryRunBadQualityForInvalidTexts) {
  const int32_t d = AddTag("d", 1);
  const int32_t a = AddTag("a", 1);
  Tx[d].diskr_perem = true;
  Set_New_Value_to_perem("d", d, "True");
  Set_New_Value_to_perem("a", a, "2.75");
  Set_New_Value_to_perem("a", a, "??");
  Set_New_Value_to_perem("a", a, "x");
  Set_New_Value_to_perem("a", a, "");
  SetNewValueToPerem("a", "2.75");
  SetNewValueToPerem("a", "2.75");
  // "x" is no number: bad quality, not 0.
  const std::vector<std::string> want = {"val 0 1 1 1 0",          "val 10 2 0 2.75 0", "quality 2 2147483648",
                                         "quality 2 2147483648",   "quality 2 2147483648",
                                         "val 10 2 0 2.75 0",      "val 10 2 0 2.75 0"};
  EXPECT_EQ(Rec().Calls(), want);

  Rec().calls.clear();
  OPC_UA_use = false;
  Set_New_Value_to_perem("a", a, "3");
  EXPECT_TRUE(Rec().Calls().empty());
}

// The push gives the text as an integer only when it is a plain decimal integer within 32
// bits (else 0), and as a number whenever it reads as one.
TEST_F(Pipeline, PushedIntegerAndNumberOfAText) {
  const int32_t a = AddTag("a", 1);
  struct Case {
    const char* text;
    const char* call;
  } cases[] = {
      {"12", "val 10 1 12 12 0"},
      {"-7", "val 10 1 -7 -7 0"},
      {"+5", "val 10 1 5 5 0"},
      {"007", "val 10 1 7 7 0"},
      {"12.5", "val 10 1 0 12.5 0"},
      {"12.0", "val 10 1 0 12 0"},
      {"1E3", "val 10 1 0 1000 0"},
      {"2147483647", "val 10 1 2147483647 2147483647 0"},
      {"-2147483648", "val 10 1 -2147483648 -2147483648 0"},
      {"2147483648", "val 10 1 0 2147483648 0"},
      {"0.1", "val 10 1 0 0.10000000000000001 0"},
      {"True", "val 10 1 1 1 0"},
      {"False", "val 10 1 0 0 0"},
      {"0x10", "quality 1 2147483648"},
  };
  ASSERT_EQ(a, 1);
  for (const auto& c : cases) {
    Rec().calls.clear();
    SetNewValueToPerem("a", c.text);
    ASSERT_FALSE(Rec().Calls().empty()) << c.text;
    EXPECT_EQ(Rec().Calls().front(), c.call) << c.text;
  }
}

TEST_F(Pipeline, FormulaStepForFailingFormulasAndTheKindsThatSkipIt) {
  // "NoSuchTag*2" names no tag: it is computed with 0 and the failure flag is set.
  const int32_t f = AddTag("f", 1);
  const int32_t k20 = AddTag("k20", 20);
  const int32_t k7 = AddTag("k7", 7);
  const int32_t k21 = AddTag("k21", 21);
  for (int32_t i : {f, k20, k7, k21}) {
    Tx[i].Formula = "NoSuchTag*2";
    Tx[i].Arch_Izmen = true;
    Tx[i].AppName = "k.ini";
  }
  Set_New_Value_to_perem("f", f, "1.2345");
  EXPECT_EQ(Rec().Calls().back(), "quality 1 2147483648");  // New is "???"
  EXPECT_FALSE(platform::FileExists(DayDir() + "f.dtx"));
  const std::string shown = Tx[f].Text.get();
  EXPECT_EQ(shown, "0");  // the tag shows the value computed with the unknown operand
  EXPECT_EQ(txmd[f].get(), shown);

  // Kind 20 keeps its own text as New: a non-number stays valid (archived as not valid), and
  // goes to OPC UA clients as bad quality.
  Set_New_Value_to_perem("k20", k20, "abc");
  EXPECT_EQ(Rec().Calls().back(), "quality 2 2147483648");
  auto recs = Read_dtx(DayDir() + "k20.dtx");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_FALSE(recs[0].valid);

  // Kinds 7 and 21 never compute their formula: the text stays as delivered, uncut.
  Set_New_Value_to_perem("k7", k7, "1.2345");
  Set_New_Value_to_perem("k21", k21, "1.2345");
  EXPECT_EQ(Tx[k7].Text.get(), "1.2345");
  EXPECT_EQ(Tx[k21].Text.get(), "1.2345");
  ASSERT_EQ(Read_dtx(DayDir() + "k7.dtx").size(), 1u);
  EXPECT_EQ(Read_dtx(DayDir() + "k7.dtx")[0].value, 1.2345);

  // A bad source text stays as it is and pushes the bad quality.
  Set_New_Value_to_perem("f", f, "??");
  EXPECT_EQ(Tx[f].Text.get(), "??");
  EXPECT_EQ(Rec().Calls().back(), "quality 1 2147483648");
  // The mark itself counts as no number: not evaluated, New "???".
  Set_New_Value_to_perem("f", f, "-123456");
  EXPECT_EQ(Tx[f].Text.get(), "-123456");
  EXPECT_EQ(Rec().Calls().back(), "quality 1 2147483648");
  EXPECT_FALSE(platform::FileExists(DayDir() + "f.dtx"));
}

TEST_F(Pipeline, FormulaResultCutShownFullPrecisionPushedAndArchived) {
  const int32_t i = AddTag("f", 1);
  const int32_t other = AddTag("o", 1);
  Tx[i].Formula = "x*2";
  Tx[i].Arch_Izmen = true;
  Tx[i].Arch_Ghurnal = true;
  Tx[i].Find_scriptLUA = true;
  Set_New_Value_to_perem("f", i, "1.2345");
  EXPECT_EQ(Tx[i].Text.get(), "2.46");
  EXPECT_EQ(txmd[i].get(), "2.46");
  EXPECT_EQ(Rec().Calls(), (std::vector<std::string>{"val 10 1 0 2.4689999999999999 0", "script 1"}));
  auto recs = Read_dtx(DayDir() + "f.dtx");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].value, 2.469);

  // The same raw text again differs from the shown text: formula and push run again, the
  // archive, the journal and the script do not.
  Set_New_Value_to_perem("f", i, "1.2345");
  EXPECT_EQ(Rec().Count("val"), 2u);
  EXPECT_EQ(Rec().Count("script"), 1u);
  EXPECT_EQ(Read_dtx(DayDir() + "f.dtx").size(), 1u);

  // A result in exponent form is shown whole, not cut to "1.5E".
  Tx[i].Formula = "x/1000000";
  Set_New_Value_to_perem("f", i, "1.5");
  EXPECT_EQ(Tx[i].Text.get(), "1.5E-6");
  EXPECT_EQ(Read_dtx(DayDir() + "f.dtx").back().value, 1.5e-6);
  EXPECT_EQ(testutil::ReadFile(DayDir() + "reg.txt"), "12:00:00  f\n");

  // Operands are the other tags' texts of the moment the formula is built.
  Tx[i].Formula = "x+o";
  Set_New_Value_to_perem("o", other, "0.25");
  Set_New_Value_to_perem("f", i, "2");
  EXPECT_EQ(Tx[i].Text.get(), "2.25");
  Set_New_Value_to_perem("o", other, "??");
  Set_New_Value_to_perem("f", i, "3");
  // A bad operand: bad quality, no archive record, but the shown text changed, so the script runs.
  auto calls = Rec().Calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "quality 1 2147483648");
  EXPECT_EQ(calls.back(), "script 1");
  EXPECT_EQ(Tx[i].Text.get(), "3");
  EXPECT_EQ(Read_dtx(DayDir() + "f.dtx").size(), 3u);
}

TEST_F(Pipeline, ChangeArchiveValidityAndSkippedTexts) {
  const int32_t i = AddTag("t", 1);
  Tx[i].Arch_Izmen = true;
  for (const char* v : {"23.5", "??", "abc", "", "???", "-1e3"}) Set_New_Value_to_perem("t", i, v);
  auto recs = Read_dtx(DayDir() + "t.dtx");
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].value, 23.5);
  EXPECT_TRUE(recs[0].valid);
  EXPECT_EQ(recs[1].value, 0.0);  // a valid text that is not a number is stored as not valid
  EXPECT_FALSE(recs[1].valid);
  EXPECT_EQ(recs[2].value, -1000.0);
  EXPECT_TRUE(recs[2].valid);
}

TEST_F(Pipeline, JournalNeedsAValidOldTextAndItsErrorsDoNotStopTheRun) {
  const int32_t i = AddTag("t", 1);
  Tx[i].Arch_Ghurnal = true;
  Tx[i].Arch_Izmen = true;
  Tx[i].Find_scriptLUA = true;
  Tx[i].Obj_Rus_Name = "Obj";
  Set_New_Value_to_perem("t", i, "1");  // first valid value: old text empty, no line
  EXPECT_FALSE(platform::FileExists(DayDir() + "reg.txt"));
  Set_New_Value_to_perem("t", i, "0");
  Set_New_Value_to_perem("t", i, "??");
  Set_New_Value_to_perem("t", i, "1");  // old text "??" is not valid: no line
  Set_New_Value_to_perem("t", i, "5");
  EXPECT_EQ(testutil::ReadFile(DayDir() + "reg.txt"), "12:00:00 Obj t Отключение \n12:00:00 Obj t\n");

  // reg.txt cannot be written: logged once, txmd updated, the script still runs, and the next
  // identical delivery appends no second archive record.
  ASSERT_EQ(::unlink((DayDir() + "reg.txt").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/full", (DayDir() + "reg.txt").c_str()), 0);
  Rec().calls.clear();
  Set_New_Value_to_perem("t", i, "6");
  Set_New_Value_to_perem("t", i, "6");
  Set_New_Value_to_perem("t", i, "7");
  EXPECT_EQ(txmd[i].get(), "7");
  EXPECT_EQ(Rec().Count("script 1"), 2u);
  EXPECT_EQ(Read_dtx(DayDir() + "t.dtx").size(), 6u);  // 1, 0, 1, 5, 6, 7
  auto log = platform::SplitLines(ServiceLog());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("Ошибка записи журнала "), std::string::npos);
}

TEST_F(Pipeline, ChangeContextAfterTheScriptOnlyForLongScriptNames) {
  const int32_t i = AddTag("t", 1);
  Tx[i].Find_scriptLUA = true;
  static std::string s_seen;
  Script_body = [](int) {
    std::lock_guard<std::mutex> g(Izmen_Val_lock);
    s_seen = Izmen_Val_New;
  };
  Tx[i].Script = "abcde";  // 5 characters: no change context
  Set_New_Value_to_perem("t", i, "1");
  EXPECT_EQ(Izmen_Val_Nomer, 0);
  Tx[i].Script = "скрипт";  // 6 characters (12 bytes)
  Set_New_Value_to_perem("t", i, "2");
  EXPECT_EQ(s_seen, "");  // the script ran before the context was set
  EXPECT_EQ(Izmen_Val_Name, "t");
  EXPECT_EQ(Izmen_Val_Nomer, i);
  EXPECT_EQ(Izmen_Val_Old, "1");
  EXPECT_EQ(Izmen_Val_New, "2");
  Set_New_Value_to_perem("t", i, "3");
  EXPECT_EQ(s_seen, "2");

  // With the database switch and all three names the context is set before the script.
  Can_Arch_To_DB_SQL = true;
  Tx[i].Reg_Name = "r";
  Tx[i].Obj_Rus_Name = "o";
  Tx[i].Obj_Eng_Name = "e";
  Tx[i].Script.clear();
  Set_New_Value_to_perem("t", i, "4");
  EXPECT_EQ(s_seen, "4");
  EXPECT_EQ(Izmen_Val_Old, "3");
}

TEST_F(Pipeline, WriteRequestsToAnInternalTagAreNeverJournaled) {
  const int32_t i = AddTag("t", 1);
  Tx[i].Arch_Ghurnal = true;
  Tx[i].Arch_Izmen = true;
  Tx[i].Find_scriptLUA = true;
  SetNewValueToPerem("t", "1");
  SetNewValueToPerem("t", "0");
  EXPECT_FALSE(platform::FileExists(DayDir() + "reg.txt"));
  EXPECT_EQ(Read_dtx(DayDir() + "t.dtx").size(), 2u);
  EXPECT_EQ(Rec().Count("script"), 2u);
}

// A source that gives the number with its text (the register conversion) is taken at its word:
// the formula, the push and the change archive use the number, never the text read back (a
// number that differs from its text shows which one they took). A text the source update
// replaces ("True", a negative exponent) takes the replacement's number.
TEST_F(Pipeline, TheNumberGivenWithTheTextIsTaken) {
  const int32_t a = AddTag("a", 123);
  const int32_t f = AddTag("f", 123);
  Tx[a].Arch_Izmen = Tx[f].Arch_Izmen = true;
  Tx[f].Formula = "x*2";
  struct Case {
    int32_t tag;
    const char* text;
    TValueNumber number;
    const char* shown;
    const char* call;
    double archived;
  } cases[] = {
      {a, "5", {7, true, true}, "5", "val 10 1 7 7 0", 7},
      {a, "6", {7.5, true, false}, "6", "val 10 1 0 7.5 0", 7.5},
      {a, "NAN", {}, "NAN", "quality 1 2147483648", 0},
      {a, "True", {9, true, true}, "1", "val 10 1 1 1 0", 1},
      {a, "1.5E-5", {1.5e-5, true, false}, "0", "val 10 1 0 0 0", 0},
      {f, "3", {10, true, true}, "20", "val 10 2 20 20 0", 20},
      {f, "4", {}, "4", "quality 2 2147483648", -1},  // no number: no result, "???"
  };
  for (const auto& c : cases) {
    Rec().calls.clear();
    TSourceSteady steady;
    Set_New_Value_to_perem(Tx[c.tag].perem, c.tag, c.text, c.number, steady);
    EXPECT_EQ(Tx[c.tag].Text.get(), c.shown) << c.text;
    ASSERT_EQ(Rec().Calls().size(), 1u) << c.text;
    EXPECT_EQ(Rec().Calls()[0], c.call) << c.text;
    const auto recs = Read_dtx(DayDir() + Tx[c.tag].perem + ".dtx");
    if (c.archived < 0) continue;
    ASSERT_FALSE(recs.empty()) << c.text;
    EXPECT_EQ(recs.back().value, c.archived) << c.text;
  }
  // A text with no number given is read once, with the strict reader, as before.
  Rec().calls.clear();
  Set_New_Value_to_perem("a", a, "12.5");
  EXPECT_EQ(Rec().Calls().front(), "val 10 1 0 12.5 0");
}
