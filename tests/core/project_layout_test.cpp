// The project file's layout as it describes itself: every line named and described, in the
// order the writer writes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/project_layout.h"
#include "platform/string_list.h"
#include "tests/core/project_fixture.h"
#include "tests/support/project_writer.h"

namespace {

using Kind = layout::LayoutLine::Kind;

bool IsLine(Kind k) { return k != Kind::kSection && k != Kind::kEntries && k != Kind::kEach && k != Kind::kWhen; }

TEST(ProjectLayout, EveryLineHasANameAndADescription) {
  const std::vector<layout::LayoutLine> lines = gpr::DescribeProjectLayout();
  ASSERT_FALSE(lines.empty());
  for (const auto& l : lines) {
    SCOPED_TRACE(std::string(layout::KindName(l.kind)) + " " + l.name);
    if (l.kind == Kind::kWhen) {
      EXPECT_FALSE(l.about.empty()) << "a condition says when";
      continue;
    }
    EXPECT_FALSE(l.name.empty());
    if (IsLine(l.kind) || l.kind == Kind::kSection) {
      EXPECT_FALSE(l.about.empty());
    }
  }
  // The parts in their order; part C only under the marker's condition.
  std::vector<std::string> parts;
  for (const auto& l : lines)
    if (l.kind == Kind::kSection) parts.push_back(l.name + "@" + std::to_string(l.depth));
  EXPECT_EQ(parts, (std::vector<std::string>{"A@0", "B@0", "C@1"}));
}

// With one entry in every table and one cell per report, the file has exactly one line per
// described line (a fixed run of lines counts as often as it stands): the description walks
// the lines the writer writes.
TEST(ProjectLayout, DescriptionWalksTheWrittenLines) {
  testproj::ProjectSpec p = projtest::RichProject();
  p.tags.resize(1);
  p.schemes.resize(1);
  p.users.resize(1);
  p.reports_v[0].Col_Count = 1, p.reports_v[0].Row_conut = 1;
  p.old_texts.resize(1);
  p.old_entries.resize(1);  // with its text, so its two further lines stand
  const size_t written = platform::SplitLines(testproj::ProjectText(p)).size();

  size_t described = 0;
  std::vector<int> times(16, 1);  // how often the lines at each depth stand
  for (const auto& l : gpr::DescribeProjectLayout()) {
    const size_t d = static_cast<size_t>(l.depth);
    ASSERT_LT(d + 1, times.size());
    if (l.kind == Kind::kEach || l.kind == Kind::kEntries) times[d + 1] = times[d] * std::max(l.repeat, 1);
    if (l.kind == Kind::kWhen) times[d + 1] = times[d];
    if (l.kind == Kind::kNumbers) times[d + 1] = 0;  // its numbers share its line
    if (IsLine(l.kind)) described += static_cast<size_t>(times[d]);
  }
  EXPECT_EQ(described, written);
}

}  // namespace
