// Mimic preparation of a large project: 20 schemes of 2000 lines over 15000 tags (goal: under
// 2 s), and the line matching through the tag-name index beside a scan of every tag's four
// patterns per line (the plain way, measured on a slice of the lines).
#include <benchmark/benchmark.h>

#include <string>

#include "core/arrays_vars.h"
#include "core/project_records.h"
#include "web/svg_prepare.h"

namespace {

// Equal to kMaxTags, the highest index the fixed Tx array accepts; a larger value would make
// BuildProject write past its end.
constexpr int kTags = 15000, kSchemes = 20, kLines = 2000;

// Fills the global tables for whichever benchmark runs first. The flag matters because the
// benchmark library may call a function several times, and a second pass would append another 2000
// lines to each scheme.
void BuildProject() {
  static bool built = false;
  if (built) return;
  built = true;
  kolTXT = kTags;
  for (int i = 1; i <= kTags; ++i) {
    Tx[i].perem = "T" + std::to_string(i);
    Tx[i].Rus_name = "Датчик " + std::to_string(i);
    Tx[i].Upravlenie = i % 10 == 0 ? 1 : i % 10 == 1 ? 2 : 0;
  }
  Kol_List_schemes = kSchemes;
  // Schemes are numbered from 1, so slot 0 stays unfilled and the loop uses slots 1 to 20.
  List_schemes.resize(kSchemes + 3);
  for (int k = 1; k <= kSchemes; ++k) {
    TList_schemes& s = List_schemes[k];
    s.Name_sh = "s" + std::to_string(k);
    s.SVG.push_back("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1920\" height=\"1080\" viewBox=\"0 0 1920 1080\">");
    // Starts at 1 because the svg header already takes index 0, which brings each scheme to
    // exactly kLines lines.
    for (int j = 1; j < kLines; ++j) {
      // Spreads references over the whole table and keeps them in 1..kTags: k=1, j=1 gives 112648
      // % 15000 = 7648, so tag 7649. The largest sum, about 209.5 million, still fits an int.
      int t = 1 + (k * 7919 + j * 104729) % kTags;
      // Remainder 3 opens a group and remainder 4 closes it on the next line; the last j, 1999,
      // has remainder 4, so no group stays open.
      switch (j % 5) {
        case 0:
          s.SVG.push_back("<rect id=\"T" + std::to_string(t) + "_on\" style=\"opacity:1;fill:#0f0;\" x=\"" +
                          std::to_string(j) + "\" y=\"10\" width=\"20\" height=\"20\"/>");
          break;
        case 1:
          s.SVG.push_back("<text id=\"T" + std::to_string(t) + "\" x=\"5\" y=\"" + std::to_string(j) +
                          "\" style=\"font-size:12px\">{{val.T" + std::to_string(t) + "}}</text>");
          break;
        case 2:
          s.SVG.push_back("<path d=\"M 0 " + std::to_string(j) + " L 100 " + std::to_string(j) +
                          "\" style=\"stroke:#333;stroke-width:2\"/>");
          break;
        case 3:
          s.SVG.push_back("<g id=\"group" + std::to_string(j) + "\" transform=\"translate(10," + std::to_string(j) + ")\">");
          break;
        default:
          s.SVG.push_back("</g>");
      }
    }
    // The empty first element fills index 0, so the single rule sits at index 1 and the count
    // below is 1.
    s.change_gr_prim = {{}, {"bar", "height", "attr", "", "val.T" + std::to_string(k * 3), 1}};
    s.Kol_change_gr_prim = 1;
  }
}

// Snapshot and index build are inside the timed loop, so the figure covers a full preparation from
// the global tables.
void BM_PrepareAllSchemes(benchmark::State& state) {
  BuildProject();
  for (auto _ : state) {
    auto ctx = web::Snapshot_svg_context();
    ctx->BuildIndex();
    web::Prepare_all_schemes(*ctx);
  }
  state.counters["lines"] = kSchemes * kLines;
  state.counters["tags"] = kTags;
}
BENCHMARK(BM_PrepareAllSchemes)->Unit(benchmark::kMillisecond)->Iterations(3);

// Matching alone over 200 lines: the index against testing every tag's patterns.
void BM_MatchIndexed(benchmark::State& state) {
  BuildProject();
  // Built before the timed loop, so only the line scans are measured.
  auto ctx = web::Snapshot_svg_context();
  ctx->BuildIndex();
  std::vector<web::LineMatch> out;
  for (auto _ : state)
    for (int j = 0; j < 200; ++j) {
      web::Scan_tag_patterns(List_schemes[1].SVG[j], *ctx, out);
      benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_MatchIndexed)->Unit(benchmark::kMillisecond);

void BM_MatchEveryTag(benchmark::State& state) {
  BuildProject();
  auto ctx = web::Snapshot_svg_context();
  size_t found = 0;
  for (auto _ : state)
    for (int j = 0; j < 200; ++j) {
      const std::string& l = List_schemes[1].SVG[j];
      // Skips lines that cannot match. Of the first 200 built lines, the header, 40 paths and 40
      // group ends drop out, leaving 119 lines to test against 15000 tags.
      if (l.find("id=\"") == std::string::npos && l.find("}}") == std::string::npos) continue;
      for (int i = 1; i <= kTags; ++i) {
        const std::string& p = ctx->tags[i].perem;
        // The closing quote keeps T1 from matching T12. The tests short-circuit, so a tag adds at
        // most 1 per line.
        found += l.find("id=\"" + p + "_on\"") != std::string::npos || l.find("id=\"" + p + "_off\"") != std::string::npos ||
                 l.find("id=\"" + p + "\"") != std::string::npos || l.find(p + "}}") != std::string::npos;
      }
    }
  // Using the sum keeps the compiler from discarding the searches.
  benchmark::DoNotOptimize(found);
}
BENCHMARK(BM_MatchEveryTag)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
