// The alarm list as the start sequence builds it.
#include <gtest/gtest.h>

#include "core/alarm_list.h"
#include "core/engine.h"
#include "tests/support/engine_fixture.h"

using namespace enginetest;

namespace {

class Alarms : public EngineTest {};

}  // namespace

TEST_F(Alarms, BuildChoosesRangeOrDiscreteAndFillsDisplayNames) {
  const int32_t r = Range("r", 90, 80, 20, 10);
  const int32_t half = Range("half", 90, 90, 20, 10);  // HiHi equal to Hi: no range entry
  const int32_t lowOnly = Range("low", 0, 0, 20, 10);
  const int32_t d = Discrete("d", 2);
  Tx[d].Rus_name = "Дверь";
  Tx[r].importance = 3;  // plays no part for a range entry
  const int32_t none = AddTag("none", 1);
  Prepare_Tx_control_Diapazon();
  EXPECT_EQ(Kol_Alarms_all1, 2);
  EXPECT_TRUE(Tx[r].Is_control_Diapazon);
  EXPECT_EQ(Tx[r].Nomer_Alarm, 1);
  EXPECT_FALSE(Tx[half].Is_control_Diapazon);
  EXPECT_EQ(Tx[half].Nomer_Alarm, 0);
  EXPECT_EQ(Tx[lowOnly].Nomer_Alarm, 0);
  EXPECT_EQ(Tx[d].Nomer_Alarm, 2);
  EXPECT_EQ(Tx[none].Nomer_Alarm, 0);
  EXPECT_EQ(Tx[r].Rus_name, "r");
  EXPECT_EQ(Tx[d].Rus_name, "Дверь");
  EXPECT_EQ(Alarms_all1[1].nomer_tx, r);
}

