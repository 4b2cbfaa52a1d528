// The chart feed over a full day: the core's archive writer fills one day with a row a second
// (86400 rows) of 20 archived tags among 15000, then the feed is built for all 20 columns.
// Prints the best build time of several runs and the memory the first build added to the
// process's peak. bench/report_chart.sh runs it beside a Python build of the same chart.
//   bench_report_chart [rows=86400] [columns=20] [runs=5] [keep] [folder of an earlier kept run]
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/arrays_vars.h"
#include "core/engine.h"
#include "platform/date_time.h"
#include "platform/number_text.h"
#include "platform/string_list.h"
#include "web/report_hooks.h"

namespace {

long PeakKiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 86400;
  const int columns = argc > 2 ? std::atoi(argv[2]) : 20;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
  char tmpl[] = "/tmp/dedirar_bench_chart_XXXXXX";
  const bool reuse = argc > 5;
  const std::string dir = reuse ? std::string(argv[5]) : std::string(::mkdtemp(tmpl));
  OpenF_GPR = dir + "/main.gpr";
  kolTXT = 15000;
  std::string query = "p_year=2023&p_mounth=7&p_day=5";
  for (int i = 1; i <= kolTXT; ++i) Tx[i].perem = "Tag_" + std::to_string(i);
  for (int c = 1; c <= columns; ++c) {
    const int i = c * 700;  // spread over the table
    Tx[i].Rus_name = "Измерение " + std::to_string(c);
    Tx[i].Arch_Interval = true;
    query += "&rh[]=" + Tx[i].perem;
  }
  for (int r = 0; r < rows && !reuse; ++r) {
    for (int c = 1; c <= columns; ++c)
      Tx[c * 700].Text = (r + c) % 997 == 0 ? std::string("??") : platform::FloatToText(c * 10 + (r % 3600) * 0.001234);
    const platform::TDateTime t = platform::EncodeDateTime(2023, 7, 5, r / 3600 % 24, r / 60 % 60, r % 60, 0);
    platform::SetNowForTests([t] { return t; });
    Archiv_Izmer_by_timer();
  }
  platform::SetNowForTests(nullptr);
  const std::string file = dir + "/history/2023/07/05/archiv.csv";
  std::printf("archive: %s, %llu bytes, %d rows x %d columns\n", file.c_str(),
              static_cast<unsigned long long>(std::filesystem::file_size(file)), rows, columns);

  double best = 1e100;
  size_t bytes = 0;
  long added = 0;
  for (int k = 0; k < runs; ++k) {
    const long before = PeakKiB();
    const auto t0 = std::chrono::steady_clock::now();
    platform::StringList lines;
    Ask_json_chart("chart", query, lines);
    const std::string text = platform::JoinLines(lines);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (k == 0) added = PeakKiB() - before;
    bytes = text.size();
    if (s < best) best = s;
  }
  std::printf("chart feed: %zu bytes, best of %d runs %.3f s, first build added %.1f MiB to the peak\n", bytes, runs,
              best, added / 1024.0);
  std::printf("RESULT seconds=%.4f peak_added_mib=%.1f\n", best, added / 1024.0);
  if (argc > 4 || reuse) {
    std::printf("FILE %s\n", file.c_str());  // the caller removes the folder
  } else {
    std::filesystem::remove_all(dir);
  }
  return 0;
}
