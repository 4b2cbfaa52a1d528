// The change pipeline: formula, two-digit cut, OPC UA push, change test, change archive,
// journal, then (outside the tag's lock) the tag's script and the change context.
#include "core/arrays_vars.h"
#include "core/engine.h"
#include "core/engine_internal.h"
#include "core/formula.h"
#include "core/hand_offs.h"
#include "core/history.h"
#include "core/history_file_cache.h"
#include "core/project_records.h"
#include "core/service_log.h"
#include "platform/number_text.h"

namespace {

constexpr uint32_t kStatusBad = 0x80000000u;

void Set_change_context(const std::string& name, int32_t i, const std::string& old_value,
                        const std::string& new_value) {
  std::lock_guard<std::mutex> g(Izmen_Val_lock);
  Izmen_Val_Name = name;
  Izmen_Val_Nomer = i;
  Izmen_Val_Old = old_value;
  Izmen_Val_New = new_value;
}

size_t Utf8_length(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

bool Is_valid_value_text(const std::string& s) {
  // Neither empty nor "??" nor "???".
  if (s.size() > 3) return true;
  return !s.empty() && s != "??" && s != "???";
}

namespace {

// A plain decimal integer: optional sign and digits.
bool Is_integer_text(std::string_view text) {
  size_t k = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (k == text.size()) return false;
  for (; k < text.size(); ++k)
    if (text[k] < '0' || text[k] > '9') return false;
  return true;
}

}  // namespace

TValueNumber Value_number_of_text(std::string_view text) {
  TValueNumber n;
  n.number = platform::TryTextToFloat(text, n.value);
  if (!n.number) n.value = 0;
  n.integer_text = n.number && Is_integer_text(text);
  return n;
}

TValueNumber Value_text_of_number(double v, std::string& text) {
  TValueNumber n;
  n.number = platform::FloatToTextAndNumber(v, text, n.value);
  n.integer_text = n.number && text.find_first_of(".E") == std::string::npos;
  return n;
}

void Push_number_to_ua_server(int32_t i, bool discrete, const std::string& text, const TValueNumber& number,
                              const TUaServerPush& to) {
  // A text that reads neither as a number nor as a Boolean ("75,5", "abc") is no value a
  // client could use: it goes out as bad quality rather than as 0.
  double dv = 0;
  int32_t iv = 0;
  bool value = false;
  if (Is_valid_value_text(text)) {
    if (number.number) {
      value = true;
      dv = number.value;
      // The integer reading: a plain decimal integer within 32 bits (exact as a double).
      if (number.integer_text && dv >= -2147483648.0 && dv <= 2147483647.0) iv = static_cast<int32_t>(dv);
    } else if (text == "True" || text == "False") {
      value = true;
      dv = iv = text == "True" ? 1 : 0;
    }
  }
  if (!value) {
    if (auto fn = to.set_quality) fn(i, kStatusBad, 0, 0);
  } else if (auto fn = to.set_value) {
    fn(discrete ? 0 : 10, i, iv, dv, 0, 0, 0);
  }
}

void Push_text_to_ua_server(int32_t i, bool discrete, const std::string& text, const TUaServerPush& to) {
  Push_number_to_ua_server(i, discrete, text, Value_number_of_text(text), to);
}

std::string Cut_two_digits(const std::string& s) {
  const size_t dot = s.find('.');
  if (dot == std::string::npos || s.size() - dot - 1 < 2) return s;
  // A number in exponent form keeps its exponent: cutting "1.5E-6" would show "1.5E".
  double v;
  if (s.find_first_of("Ee") != std::string::npos && platform::TryTextToFloat(s, v)) return s;
  return s.substr(0, dot + 3);
}

void Izmen_perem_locked(const std::string& name, int32_t i, const std::string& new_value,
                        const TValueNumber* new_number, const std::string& old_value, const std::string& script,
                        TIzmenLate& late) {
  late.due = false;
  late.shown.clear();
  if (i < 1 || i > kMaxTags) return;
  Tx2& t = Tx[i];
  // New is the caller's text unless the formula step replaces it; its number is the caller's
  // when it brought one, else read from the text once, when a step first needs it.
  std::string computed;
  const std::string* newText = &new_value;
  TValueNumber newNumber;
  bool haveNumber = new_number != nullptr;
  if (haveNumber) newNumber = *new_number;
  auto numberOfNew = [&]() -> const TValueNumber& {
    if (!haveNumber) newNumber = Value_number_of_text(*newText);
    haveNumber = true;
    return newNumber;
  };

  // 1. Formula. Without it the tag shows the text the caller has just stored.
  if (t.slot != 7 && t.slot != 21 && !t.Formula.empty() && Is_tag_name(t, name)) {
    int32_t EvalFlag = 0;
    std::string text = t.Text.get();
    // The tag's text is the caller's as a rule (the source update has just stored it). A text
    // that is no number gives no result whatever the formula: nothing to compile.
    const TValueNumber raw = text == new_value ? numberOfNew() : Value_number_of_text(text);
    const double x = raw.number ? raw.value : kFormulaNoResult;
    const double r = x == kFormulaNoResult ? kFormulaNoResult : EvaluateFormula(t.Formula, x, EvalFlag);
    TValueNumber result = raw;
    if (r != kFormulaNoResult) result = Value_text_of_number(r, text);
    if ((r != kFormulaNoResult && EvalFlag == 0) || t.slot == 20) {
      computed = text;
      newNumber = result;
    } else {
      computed = "???";
      newNumber = TValueNumber{};
    }
    haveNumber = true;
    newText = &computed;
    late.shown = Cut_two_digits(text);
    t.Text = late.shown;
  } else {
    late.shown = new_value;
  }
  const std::string& New = *newText;

  // 2. Push to the system's OPC UA server (once per run; the binding's timestamps are 0).
  if (OPC_UA_use && !name.empty() && Is_tag_name(t, name)) {
    Push_number_to_ua_server(i, t.diskr_perem, New, numberOfNew());
  }

  // 3. Change test of the shown text against the last text that passed (`old_value` is
  // txmd[i] as the caller read it for this run).
  if (late.shown == old_value) return;

  // 4.
  if (Can_Arch_To_DB_SQL && !t.Reg_Name.empty() && !t.Obj_Rus_Name.empty() && !t.Obj_Eng_Name.empty())
    Set_change_context(name, i, old_value, New);

  // 5. Change archive; a valid text that is not a number is stored as not valid.
  if (t.Arch_Izmen && Is_valid_value_text(New)) {
    const TValueNumber& n = numberOfNew();
    Arch_One_Perem_to_file(t.perem, i, n.number ? n.value : 0.0, n.number);
  }

  // 6. Journal. A failed write is logged and the run goes on, so that txmd is updated and
  // the next poll does not append the same archive record again.
  if (t.Arch_Ghurnal && Is_valid_value_text(New) && Is_valid_value_text(old_value))
    Try_Add_Record_To_Reg(t.perem, i, New, std::string(), false);

  late.due = true;
  late.i = i;
  // The texts are kept only for a change context after the script (most tags set none): the
  // copies would otherwise lengthen every polling hold.
  if (Utf8_length(script) > 5) {
    late.name = name;
    late.old_value = old_value;
    late.new_value = New;
    late.script = script;
  }
}

void Izmen_perem_late(const TIzmenLate& late) {
  if (!late.due) return;
  // 7. The tag's script, with no tag lock held.
  if (Tx[late.i].Find_scriptLUA && Engine_sinks.exec_script) {
    Engine_sinks.exec_script(late.i);
    // A script may have touched the history files: the next record looks again.
    History_batch_look_again();
  }
  // 8.
  if (Utf8_length(late.script) > 5) Set_change_context(late.name, late.i, late.old_value, late.new_value);
}

void Izmen_perem_m(const std::string& name, int32_t i, const std::string& new_value, const std::string& old_value,
                   const std::string& script) {
  TIzmenLate late;
  Izmen_perem_locked(name, i, new_value, nullptr, old_value, script, late);
  Izmen_perem_late(late);
}
