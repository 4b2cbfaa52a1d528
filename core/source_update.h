// Source update internals: the settings-file sink, nesting bound and lock bookkeeping.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>

// Writes the value into the INI file of every kind-20 tag of that name. Throws on a file
// error or a refused path.
void Set_New_Value_to_INI_FILE(const std::string& nameper, const std::string& New_Value);

// Source updates nested on one thread by tag scripts stop running scripts beyond this depth.
constexpr int kMaxNestedSourceUpdates = 16;

// How many tag locks the calling thread holds (0 or 1); for checks and tests.
int Tag_locks_held_by_this_thread();

// Serialises the settings-file writes (a leaf lock).
extern std::mutex ini_file_lock;
