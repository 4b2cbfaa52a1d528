// Eight threads compiling and evaluating at once while tag texts and the change context
// change; every evaluation keeps its own x, flag and name guard. Run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/arrays_vars.h"
#include "core/tag_lookup.h"
#include "core/formula.h"

namespace {

TEST(FormulaThreads, EightEvaluationsAtOnce) {
  ResetArraysVars();
  const std::pair<const char*, const char*> tags[] = {
      {"k", "2"}, {"A", "B"}, {"B", "A"}, {"moving", "1"}, {"f", "x*k"}, {"bad", "??"},
  };
  for (const auto& t : tags) {
    ++kolTXT;
    Tx[kolTXT].perem = t.first;
    Tx[kolTXT].Text = t.second;
  }
  Rebuild_tag_index();

  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      Tx[4].Text = (i % 2) ? "True" : std::to_string(i);
      std::lock_guard<std::mutex> g(Izmen_Val_lock);
      Izmen_Val_New = std::to_string(i);
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        double x = t * 1000 + i;
        int32_t flag = 0;
        switch ((t + i) % 5) {
          case 0:  // x, and a referenced formula (flagged: its text is no number) using this x
            if (EvaluateFormula("f+x*k+1", x, flag) != 4 * x + 1 || flag != 1) ++wrong;
            break;
          case 1:  // a name cycle ends with the flag set
            EvaluateFormula("A+x", x, flag);
            if (flag != 1) ++wrong;
            break;
          case 2: {  // a value that changes under us is read whole
            double r = EvaluateFormula("moving*0+Value*0+rnd*0+hour*0+x", x, flag);
            if (r != x || flag != 0) ++wrong;
            break;
          }
          case 3:  // failures stay in their own evaluation
            if (EvaluateFormula("x/0", x, flag) != kFormulaNoResult || flag != 1) ++wrong;
            break;
          default:
            EvaluateFormula("bad+x", x, flag);
            if (flag != 1) ++wrong;
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  stop = true;
  writer.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
