// Loading a 15000-tag project with a 1 MB mimic scheme, beside the time to read the same file
// line by line with nothing parsed (the I/O floor). Goal: the load within 3x of the floor.
//
//   bench_project_load                 summary (best of several runs) + Google Benchmark runs
//   bench_project_load --summary-only  the summary alone
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "core/arrays_vars.h"
#include "core/project_loader.h"
#include "tests/support/project_writer.h"

namespace {

std::string g_dir;

std::string ProjectPath() { return g_dir + "/main.gprutf8"; }

void MakeProject() {
  testproj::ProjectSpec p;
  char name[64];
  for (int i = 1; i <= kMaxTags; ++i) {
    std::snprintf(name, sizeof name, "Tag_%05d", i);
    testproj::TagSpec& t = (i % 3 == 0) ? p.AddModbusTag(name, "PLC" + std::to_string(i % 9 + 1), "REG_" + std::to_string(i))
                                        : p.AddTag(name, "0");
    t.Rus_name = "Параметр " + std::to_string(i) + " участка " + std::to_string(i / 100);
    t.Obj_Rus_Name = "Объект " + std::to_string(i / 100);
    t.Obj_Eng_Name = "Object " + std::to_string(i / 100);
    t.x1 = i, t.y1 = i % 480, t.maxLength = 10;
    t.font.Name = "Arial";
    t.Arch_Izmen = i % 2 == 0;
    t.Arch_Interval = i % 10 == 0;
    t.diskr_perem = i % 3 == 0;
    if (i % 5 == 0) t.HiHiLevel = 95.5, t.HiLevel = 85, t.LoLevel = 15, t.LoLoLevel = 4.5, t.importance = 3;
  }
  StringList svg = {R"(<svg xmlns="http://www.w3.org/2000/svg" width="1920" height="1080">)"};
  size_t bytes = svg[0].size();
  for (int i = 1; bytes < 1024 * 1024; ++i) {
    std::snprintf(name, sizeof name, "Tag_%05d", (i - 1) % kMaxTags + 1);
    std::string line = std::string("  <text id=\"") + name + "\" x=\"" + std::to_string(i % 1900) + "\" y=\"" +
                       std::to_string(i % 1060) + "\" font-size=\"12\">0</text>";
    bytes += line.size() + 1;
    svg.push_back(std::move(line));
  }
  svg.push_back("</svg>");
  p.AddScheme("main", std::move(svg), "Главная");
  p.AddUser("operator", "pw", true, true);
  p.UseWebServer_svg = true, p.Port_WebServ_svg = 8082;
  testproj::WriteProject(p, ProjectPath());
}

void Load() {
  OpenF_GPR = g_dir + "/main.gpr";
  Open_Gpr_File();
}

size_t ReadLines() {
  std::ifstream f(ProjectPath());
  std::string line;
  size_t n = 0;
  while (std::getline(f, line)) ++n;
  return n;
}

template <typename F>
double BestSeconds(F f, int runs) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

long StatusKb(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return -1;
}

// Run in a fresh process: memory the generator freed would otherwise hide the load's own.
int MeasurePeak() {
  long rssBefore = StatusKb("VmRSS:");
  Load();
  long peak = StatusKb("VmHWM:");
  std::printf("%.1f %.1f\n", (peak - rssBefore) / 1024.0, rssBefore / 1024.0);
  return kolTXT == kMaxTags ? 0 : 1;
}

void Summary() {
  std::printf("project: %s, %.1f MB, %zu lines, %d tags\n", ProjectPath().c_str(),
              std::filesystem::file_size(ProjectPath()) / 1048576.0, ReadLines(), kMaxTags);
  double peakMb = -1, baseMb = -1;
  std::string cmd = "/proc/" + std::to_string(::getpid()) + "/exe --peak " + g_dir;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    if (std::fscanf(p, "%lf %lf", &peakMb, &baseMb) != 2) peakMb = baseMb = -1;
    ::pclose(p);
  }
  double floor = BestSeconds([] { benchmark::DoNotOptimize(ReadLines()); }, 7);
  double load = BestSeconds(Load, 7);
  std::printf("I/O floor (read line by line): %8.2f ms\n", floor * 1e3);
  std::printf("project load:                  %8.2f ms\n", load * 1e3);
  std::printf("ratio load/floor:              %8.2f (goal <= 3)\n", load / floor);
  std::printf("peak memory of a load:         %8.1f MB above the %.1f MB the process held before it\n", peakMb,
              baseMb);
  std::fflush(stdout);
}

void BM_ReadLinesFloor(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ReadLines());
}
BENCHMARK(BM_ReadLinesFloor)->Unit(benchmark::kMillisecond);

void BM_ProjectLoad(benchmark::State& state) {
  for (auto _ : state) Load();
  state.counters["tags"] = kolTXT;
}
BENCHMARK(BM_ProjectLoad)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--peak") {
    g_dir = argv[2];
    Application_exename = g_dir + "/varevazad";
    return MeasurePeak();
  }
  char tmpl[] = "/tmp/dedirar_bench_XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  g_dir = tmpl;
  Application_exename = g_dir + "/varevazad";
  MakeProject();
  bool summaryOnly = argc > 1 && std::string(argv[1]) == "--summary-only";
  Summary();
  if (!summaryOnly) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  std::filesystem::remove_all(g_dir);
  return 0;
}
