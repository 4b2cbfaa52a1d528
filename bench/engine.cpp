// Tag engine throughput: source updates on one thread and the cost of the file appends alone
// (the I/O floor) measured in the same run.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "core/arrays_vars.h"
#include "core/engine.h"
#include "core/history.h"
#include "core/project_records.h"
#include "platform/date_time.h"
#include "platform/file_io.h"

namespace {

std::string g_dir;

void Setup_app_dir() {
  if (!g_dir.empty()) return;
  char tmpl[] = "/tmp/dedirar_bench_XXXXXX";
  g_dir = ::mkdtemp(tmpl);
  Application_path = g_dir;
  Application_exename = g_dir + "/varevazad";
  OpenF_GPR = g_dir + "/main.gpr";
  OPC_UA_use = false;
}

void One_tag(bool archives) {
  Setup_app_dir();
  ResetArraysVars();
  kolTXT = 1;
  Tx[1].perem = "bench";
  Tx[1].slot = 1;
  Tx[1].Obj_Rus_Name = "Объект";
  Tx[1].Arch_Izmen = archives;
  Tx[1].Arch_Ghurnal = archives;
}

// (a) the same text again: store and change test only.
void BM_SourceUpdate_Unchanged(benchmark::State& st) {
  One_tag(false);
  Set_New_Value_to_perem("bench", 1, "12.5");
  for (auto _ : st) Set_New_Value_to_perem("bench", 1, "12.5");
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_SourceUpdate_Unchanged);

// (b) a new text each time: the pipeline runs, archives and journal off.
void BM_SourceUpdate_Changed_NoFiles(benchmark::State& st) {
  One_tag(false);
  const std::string v[2] = {"12.5", "13.5"};
  size_t k = 0;
  for (auto _ : st) Set_New_Value_to_perem("bench", 1, v[k++ & 1]);
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_SourceUpdate_Changed_NoFiles);

// (c) a new text each time with the change archive and the journal on.
void BM_SourceUpdate_Changed_ArchiveAndJournal(benchmark::State& st) {
  One_tag(true);
  const std::string v[2] = {"12.5", "13.5"};
  size_t k = 0;
  for (auto _ : st) Set_New_Value_to_perem("bench", 1, v[k++ & 1]);
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_SourceUpdate_Changed_ArchiveAndJournal);

// The I/O floor of (c): one 24-byte positioned write and one appended line, each with its
// own open and close, nothing else.
void BM_IoFloor_RecordAndLine(benchmark::State& st) {
  Setup_app_dir();
  // The same day folder as the engine's files, made beforehand.
  const std::string day = Day_folder(platform::Now());
  platform::ForceDirectories(day);
  const std::string dtx = day + "floor.dtx", reg = day + "floor.txt";
  const char rec[24] = {};
  const std::string line = "12:00:00 Объект bench\n";
  for (auto _ : st) {
    int fd = ::open(dtx.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    off_t len = ::lseek(fd, 0, SEEK_END);
    benchmark::DoNotOptimize(::pwrite(fd, rec, sizeof rec, len / 24 * 24));
    ::close(fd);
    platform::AppendToFile(reg, line);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_IoFloor_RecordAndLine);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_dir.empty()) std::system(("rm -rf '" + g_dir + "'").c_str());
  return 0;
}
