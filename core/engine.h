// The tag engine: the source update, the write request, the change pipeline, the journal,
// the alarm list and the interval archive. What other subsystems call of the server core's
// tag handling; the hand-off points the engine calls back through are in core/hand_offs.h.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/hand_offs.h"

// What a value text reads as. Taken once where a value enters (the register conversion gives
// the number it wrote as text; a text from elsewhere is read once with the strict reader) and
// carried beside the text through the change pipeline, whose formula, OPC UA push and change
// archive take it instead of reading the text again.
struct TValueNumber {
  double value = 0;
  bool number = false;        // the text reads as a number, `value`
  bool integer_text = false;  // ... written as a plain decimal integer (sign and digits)
};
// The strict reader's reading of a value text.
TValueNumber Value_number_of_text(std::string_view text);
// `v`'s value text by the number-to-text rule, and what that text reads as.
TValueNumber Value_text_of_number(double v, std::string& text);

// Source update: acts only when the tag at `nomer` bears `name`; stores the value text and
// runs the change pipeline when it differs from the last text that passed it.
void Set_New_Value_to_perem(const std::string& name, int32_t nomer, const std::string& value);
// The stamps of a tag's text and of its passed text, taken when a source update found both
// equal to the value it brought (valid: it did; nothing was stored and nothing ran).
struct TSourceSteady {
  uint64_t text = 0;
  uint64_t passed = 0;
  bool valid = false;
};
// The same update of a value whose number comes with its text (`number` is what `value`
// reads as), telling in `steady` whether it ended so.
void Set_New_Value_to_perem(const std::string& name, int32_t nomer, const std::string& value,
                            const TValueNumber& number, TSourceSteady& steady);
// True while neither text of tag `nomer` has been replaced since `steady` was taken: the same
// value brought again would end the same way, so a source may skip that update.
bool Source_still_steady(int32_t nomer, const TSourceSteady& steady);
// Write request: takes the first tag of that name and dispatches on its source kind.
void SetNewValueToPerem(const std::string& name, const std::string& value);
// Writes the value into the INI file of every kind-20 tag of that name. Throws on a file
// error or a refused path.
void Set_New_Value_to_INI_FILE(const std::string& nameper, const std::string& New_Value);

// Change pipeline for tag i.
void Izmen_perem_m(const std::string& name, int32_t i, const std::string& new_value, const std::string& old_value,
                   const std::string& script);
// The two-digit cut of a shown value text (texts in exponent form are left alone).
std::string Cut_two_digits(const std::string& s);
// Neither empty nor "??" nor "???".
bool Is_valid_value_text(const std::string& s);
// Hands tag i's text to the system's OPC UA server through `to` (the change pipeline's
// hand-off unless given): a value (integer and real readings of the text, type by
// `discrete`) or, for a text that is no number nor Boolean, the bad quality. `number` is what
// `text` reads as; the first form reads it.
void Push_text_to_ua_server(int32_t i, bool discrete, const std::string& text,
                            const TUaServerPush& to = Ua_server_push);
void Push_number_to_ua_server(int32_t i, bool discrete, const std::string& text, const TValueNumber& number,
                              const TUaServerPush& to = Ua_server_push);

// Appends one line to today's event journal; file errors raise.
void Add_Record_To_Reg(const std::string& name, int32_t nomer, const std::string& value, const std::string& text,
                       bool flag);
// The same for callers that go on whatever happens to the journal (the change pipeline, an
// operator's command): a file error is logged, at most once a minute, and gives false.
bool Try_Add_Record_To_Reg(const std::string& name, int32_t nomer, const std::string& value, const std::string& text,
                           bool flag);

// Builds the alarm list and fills empty display names.
void Prepare_Tx_control_Diapazon();
// Scans the alarm list, then hands it to the alarm feed renderer (Timer_steps.alarm_feed).
void Update_Alarms();
// Acknowledges every alarm.
void Kvitir_All_Alarms(int32_t a, int32_t b);
// Appends one row to today's interval archive.
void Archiv_Izmer_by_timer();
