// Shared set-up of the tag engine tests: a temporary application directory, a fixed clock,
// fixed date and time formats, and recording fakes for the sinks no unit test loads.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "core/arrays_vars.h"
#include "core/engine.h"
#include "core/engine_internal.h"
#include "core/hand_offs.h"
#include "core/history.h"
#include "core/project_records.h"
#include "core/tag_lookup.h"
#include "platform/date_time.h"
#include "tests/support/test_util.h"

namespace enginetest {

// What the fakes saw. No OPC UA library, Lua interpreter or device is loaded in a unit test,
// so the pipeline's calls into them are recorded here.
struct Recorded {
  std::mutex m;
  std::vector<std::string> calls;  // "val kind i iv dv", "quality i status", "script i", "mb i v", "ua i v"
  std::vector<int> locksHeld;      // Tag_locks_held_by_this_thread() at each call
  void Add(const std::string& s) {
    std::lock_guard<std::mutex> g(m);
    calls.push_back(s);
    locksHeld.push_back(Tag_locks_held_by_this_thread());
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> g(m);
    return calls;
  }
  size_t Count(const std::string& prefix) {
    std::lock_guard<std::mutex> g(m);
    size_t n = 0;
    for (auto& c : calls) n += c.rfind(prefix, 0) == 0;
    return n;
  }
};
Recorded& Rec();

// Optional behaviour of the fake script, per test.
extern void (*Script_body)(int nomer_tx);

inline platform::TDateTime& Clock() {
  static platform::TDateTime now = platform::EncodeDateTime(2000, 1, 1, 12, 0, 0, 0);
  return now;
}

class EngineTest : public ::testing::Test {
 protected:
  testutil::TempDir dir;

  void SetUp() override;
  void TearDown() override;

  // Appends a tag of that name and kind; gives its index.
  int32_t AddTag(const std::string& name, uint8_t kind);
  // Internal tags supervised by the alarm list: by range limits, or discrete with an importance.
  int32_t Range(const std::string& name, double hihi, double hi, double lo, double lolo);
  int32_t Discrete(const std::string& name, int32_t importance);
  void SetTime(int y, int mo, int d, int h, int mi, int s, int ms);
  std::string DayDir() const { return Day_folder(platform::Now()); }
  std::string ServiceLog() const;
};

}  // namespace enginetest
