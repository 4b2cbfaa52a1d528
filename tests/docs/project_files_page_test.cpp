// docs/project-files.md describes main.gprutf8 and Modbus.cfg line by line from the layouts the
// loaders read through: a line added to a layout without its description, or a page edited
// apart from the layouts, fails here.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/project_layout.h"
#include "polling/modbus_cfg_layout.h"
#include "tests/docs/layout_page.h"

namespace {

const char* const kPage = DEDIRAR_SOURCE_DIR "/docs/project-files.md";

std::string ReadPage(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Described {
  const char* file;
  std::vector<layout::LayoutLine> lines;
};

std::vector<Described> Layouts() {
  return {{"main.gprutf8", gpr::DescribeProjectLayout()}, {"Modbus.cfg", cfg::DescribeModbusCfgLayout()}};
}

TEST(ProjectFilesPage, EveryLayoutLineIsNamedAndDescribed) {
  for (const auto& l : Layouts()) {
    SCOPED_TRACE(l.file);
    EXPECT_GT(l.lines.size(), 10u);
    EXPECT_EQ(layoutdocs::Undescribed(l.lines), std::vector<std::string>{});
  }
}

// The page's lists are what the layouts render to. When they are not, the page as the layouts
// give it is written beside the build, to be read over and copied onto the page.
TEST(ProjectFilesPage, FollowsTheLayouts) {
  const std::string page = ReadPage(kPage);
  ASSERT_FALSE(page.empty()) << kPage;
  std::string expected = page;
  for (const auto& l : Layouts())
    ASSERT_TRUE(layoutdocs::ReplaceBlock(expected, l.file, layoutdocs::RenderLayout(l.lines)))
        << kPage << " lacks the lines " << layoutdocs::BeginMarker(l.file) << " and " << layoutdocs::EndMarker(l.file);
  if (expected == page) return;
  const std::filesystem::path fresh = std::filesystem::path(DEDIRAR_BINARY_DIR) / "docs" / "project-files.md";
  std::filesystem::create_directories(fresh.parent_path());
  std::ofstream(fresh, std::ios::binary) << expected;
  ADD_FAILURE() << kPage << " differs from the layouts; the page as they give it: " << fresh.string()
                << " (read it over, then copy it onto the page)";
}

// A small layout of its own shows the check and the rendering: a line added without its
// description is named, and every kind of line renders at its depth.
struct Entry {
  std::string name;
  int32_t period = 0;
};
struct Toy {
  int32_t port = 0;
  bool on = false;
  std::vector<Entry> entries;
  std::array<int32_t, 2> pair{};
};

template <class V>
void ToyLayout(V& v, Toy& t, const char* periodAbout) {
  v.Section("links", "the links");
  v.Flag(t.on, {"on", "the link runs"});
  v.Int(t.port, {"port", "its TCP port", "порт"});
  v.Table(t.entries, {"count", "number of entries"}, "entry", [&](auto& e) {
    v.Text(e.name, {"name", "entry name; a*b"});
    v.Int(e.period, {"period", periodAbout, nullptr, "ms"});
  });
  v.Each(t.pair, "spare", [&](auto& x) { v.Int(x, {"spare", "read and dropped"}); });
  v.When(t.on, "when the link runs", [&] { v.Text(t.entries, {"", "a line with no name"}); });
}

std::vector<layout::LayoutLine> DescribeToy(const char* periodAbout) {
  layout::Describer d;
  Toy t;
  ToyLayout(d, t, periodAbout);
  return d.Take();
}

TEST(ProjectFilesPage, NamesTheLinesLeftUndescribedAndRendersEachKind) {
  const std::vector<layout::LayoutLine> undescribed = DescribeToy("");
  EXPECT_EQ(layoutdocs::Undescribed(undescribed), (std::vector<std::string>{"integer \"period\"", "text \"\""}));

  EXPECT_EQ(layoutdocs::RenderLayout(DescribeToy("poll period")),
            "\n### links: the links\n\n"
            "- `on` (flag): the link runs\n"
            "- `port` (integer): its TCP port (messages call it \"порт\")\n"
            "- `count` (count): number of entries\n"
            "- for each entry of the count above:\n"
            "  - `name` (text): entry name; a\\*b\n"
            "  - `period` (integer, ms): poll period\n"
            "- 2 times, one spare each:\n"
            "  - `spare` (integer): read and dropped\n"
            "- only when the link runs:\n"
            "  - `` (text): a line with no name\n"
            "\n");
}

TEST(ProjectFilesPage, ReplacesOnlyBetweenItsMarkers) {
  const std::string begin = layoutdocs::BeginMarker("x.cfg") + "\n";
  const std::string end = layoutdocs::EndMarker("x.cfg");
  std::string page = "intro\n" + begin + "old\nlines\n" + end + "\nafter\n";
  ASSERT_TRUE(layoutdocs::ReplaceBlock(page, "x.cfg", "new\n"));
  EXPECT_EQ(page, "intro\n" + begin + "new\n" + end + "\nafter\n");
  std::string endFirst = end + "\n" + begin;
  EXPECT_FALSE(layoutdocs::ReplaceBlock(endFirst, "x.cfg", "new\n"));
  std::string other = "intro\n";
  EXPECT_FALSE(layoutdocs::ReplaceBlock(other, "x.cfg", "new\n"));
}

}  // namespace
