// Modbus.cfg's layout as it describes itself: every line named and described, every number
// with the label the loader's messages give it, the blocks in the file's order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/string_list.h"
#include "polling/modbus_cfg_layout.h"
#include "tests/polling/modbus_cfg_writer.h"

namespace {

using Kind = layout::LayoutLine::Kind;

TEST(ModbusCfgLayout, EveryLineHasANameADescriptionAndItsNumbersALabel) {
  const std::vector<layout::LayoutLine> lines = cfg::DescribeModbusCfgLayout();
  int sections = 0;
  for (const auto& l : lines) {
    SCOPED_TRACE(std::string(layout::KindName(l.kind)) + " " + l.name);
    EXPECT_FALSE(l.name.empty());
    if (l.kind == Kind::kEntries || l.kind == Kind::kEach) continue;
    EXPECT_FALSE(l.about.empty());
    if (l.kind == Kind::kSection) ++sections;
    if (l.kind == Kind::kInteger || l.kind == Kind::kFlag || l.kind == Kind::kReal || l.kind == Kind::kCount) {
      EXPECT_FALSE(l.label.empty()) << "a stopped reading names the number by its label";
    }
  }
  EXPECT_EQ(sections, 14) << "the writer cuts a text after a number of blocks";
}

// With one device, group, register tag and channel, the file has one line per described line.
TEST(ModbusCfgLayout, DescriptionWalksTheWrittenLines) {
  const std::string text = polltest::ModbusCfgText(
      {polltest::TcpDevice("D", 502, {polltest::Group(1, 1, 4, {polltest::Tag("T", 1)})})}, {{"D", 5020, 5000, ""}});
  size_t described = 0;
  for (const auto& l : cfg::DescribeModbusCfgLayout())
    if (l.kind != Kind::kSection && l.kind != Kind::kEntries && l.kind != Kind::kEach) ++described;
  EXPECT_EQ(described, platform::SplitLines(text).size());
}

}  // namespace
