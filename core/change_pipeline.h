// The change pipeline's parts and the sinks through which the tag engine hands values on.
#pragma once
#include <cstdint>
#include <string>

// The subsystems' entries the engine calls. Production leaves them as they are; unit tests
// point them at recording fakes while the real subsystems are not loaded in the test.
struct TEngineSinks {
  void (*exec_script)(int nomer_tx);
  int (*write_mb)(int nomer_tx, const std::string& value);
  int32_t (*write_ua_cli)(int32_t nomer_tx, const std::string& value);
};
extern TEngineSinks Engine_sinks;

// What the pipeline leaves for after the tag's lock is released: the tag's script and the
// change context.
struct TIzmenLate {
  bool due = false;
  std::string name;
  int32_t i = 0;
  std::string old_value;
  std::string new_value;
  std::string script;
};

// Steps up to the journal (formula, two-digit cut, OPC UA push, change test, change archive,
// journal); fills `late` when the run goes on.
void Izmen_perem_locked(const std::string& name, int32_t i, const std::string& new_value,
                        const std::string& old_value, const std::string& script, TIzmenLate& late);
// The tag's script, then the change context.
void Izmen_perem_late(const TIzmenLate& late);

// The two-digit cut of a shown value text (texts in exponent form are left alone).
std::string Cut_two_digits(const std::string& s);
// Neither empty nor "??" nor "???".
bool Is_valid_value_text(const std::string& s);
// Hands tag i's text to the system's OPC UA server: a value (integer and real readings of the
// text, type by `discrete`) or, for a text that is no value, the bad quality.
void Push_text_to_ua_server(int32_t i, bool discrete, const std::string& text);
