// Inside the tag engine: the pipeline's two halves around the tag lock, the nesting bound
// and the lock bookkeeping (the engine's own files and their tests).
#pragma once
#include <cstdint>
#include <mutex>
#include <string>

#include "core/arrays_vars.h"
#include "core/engine.h"

// What the pipeline leaves for after the tag's lock is released: the tag's script and the
// change context.
struct TIzmenLate {
  bool due = false;
  // The tag's text after the formula and its cut, as the change test saw it (set whenever
  // the run reached the change test); the source update records it as passed.
  std::string shown;
  // Set only when the change context is due after the script (script name over 5 characters).
  std::string name;
  int32_t i = 0;
  std::string old_value;
  std::string new_value;
  std::string script;
};

// Steps up to the journal (formula, two-digit cut, OPC UA push, change test, change archive,
// journal); fills `late` when the run goes on. `new_number`, when given, is what `new_value`
// reads as (else the text is read once, when first needed).
void Izmen_perem_locked(const std::string& name, int32_t i, const std::string& new_value,
                        const TValueNumber* new_number, const std::string& old_value, const std::string& script,
                        TIzmenLate& late);
// The tag's script, then the change context.
void Izmen_perem_late(const TIzmenLate& late);

// Whether `name` is the tag's name; the polling hand-over passes the tag's own string.
inline bool Is_tag_name(const Tx2& t, const std::string& name) { return &t.perem == &name || t.perem == name; }

// Source updates nested on one thread by tag scripts stop running scripts beyond this depth.
constexpr int kMaxNestedSourceUpdates = 16;

// How many tag locks the calling thread holds (0 or 1); for checks and tests.
int Tag_locks_held_by_this_thread();

// Serialises the settings-file writes (a leaf lock).
extern std::mutex ini_file_lock;
