// Database benchmarks against a PostgreSQL server started here (pinned to its own core):
//  1. statements per second through one writer thread, beside psql executing the same
//     statements from a file, one per round trip, pinned to the same client core as we are;
//  2. rendering 10000 rows to JSON: time and peak memory beside the raw fetch of those rows.
// Usage: bench_database_writer [statements=20000] [server core=2] [client core=3]
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <new>
#include <string>
#include <thread>

#include "bench/bench_util.h"
#include "core/arrays_vars.h"
#include "core/project_records.h"
#include "scripting/database_api.h"
#include "scripting/database_connections.h"
#include "scripting/scripting_service.h"
#include "scripting/sql_json.h"
#include "tests/support/postgres_server.h"
#include "tests/support/test_util.h"

// Heap bytes in use and their peak, counted by the global allocation functions.
namespace {
std::atomic<int64_t> g_inUse{0}, g_peak{0};
void Count(int64_t d) {
  const int64_t now = g_inUse.fetch_add(d, std::memory_order_relaxed) + d;
  int64_t p = g_peak.load(std::memory_order_relaxed);
  while (now > p && !g_peak.compare_exchange_weak(p, now, std::memory_order_relaxed)) {
  }
}
void ResetPeak() { g_peak.store(g_inUse.load()); }
double PeakMb(int64_t base) { return static_cast<double>(g_peak.load() - base) / (1024.0 * 1024.0); }

// Resident memory in kB ("VmRSS" now, "VmHWM" its peak since the last reset).
long StatusKb(const char* key) {
  const std::string s = testutil::ReadFile("/proc/self/status");
  const size_t at = s.find(key);
  return at == std::string::npos ? 0 : std::atol(s.c_str() + at + std::strlen(key) + 1);
}
// Lets the peak resident size start again from the present one.
void ResetPeakRss() { testutil::WriteFile("/proc/self/clear_refs", "5"); }
}  // namespace

void* operator new(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  Count(static_cast<int64_t>(malloc_usable_size(p)));
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  Count(-static_cast<int64_t>(malloc_usable_size(p)));
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace {

using benchutil::Clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

void Pin(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

std::string Insert(const char* table, int k) {
  return std::string("INSERT INTO ") + table + " VALUES (" + std::to_string(k) + ", 'row " + std::to_string(k) + "')";
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int serverCore = argc > 2 ? std::atoi(argv[2]) : 2;
  const int clientCore = argc > 3 ? std::atoi(argv[3]) : 3;
  std::string why;
  if (!testutil::PostgresServer::Available(&why)) {
    std::printf("skipped: %s\n", why.c_str());
    return 0;
  }
  testutil::PostgresServer pg(serverCore);
  pg.Start();
  Pin(clientCore);
  pg.Psql("CREATE TABLE p (id integer, v text); CREATE TABLE w (id integer, v text);");

  // psql, one statement per round trip from a file.
  testutil::TempDir tmp;
  std::string script;
  for (int k = 0; k < n; ++k) script += Insert("p", k) + ";\n";
  testutil::WriteFile(tmp.file("p.sql"), script);
  std::vector<std::string> env;
  std::vector<std::string> args = pg.PsqlArgs("postgres", env);
  args.insert(args.begin(), {"/usr/bin/taskset", "-c", std::to_string(clientCore)});
  args.push_back("-f");
  args.push_back(tmp.file("p.sql"));
  const auto p0 = Clock::now();
  testutil::RunProgram(args, env, testutil::RunAs(), tmp.file("psql.log"));
  const double psqlRunS = Seconds(p0, Clock::now());
  // psql's own start (process, connection, log-in) is not part of the statements: the fastest of
  // three runs of an empty file comes off its time, as our writer's time starts connected.
  testutil::WriteFile(tmp.file("empty.sql"), "");
  args.back() = tmp.file("empty.sql");
  double psqlStartS = 1e9;
  for (int r = 0; r < 3; ++r) {
    const auto s0 = Clock::now();
    testutil::RunProgram(args, env, testutil::RunAs(), tmp.file("psql.log"));
    psqlStartS = std::min(psqlStartS, Seconds(s0, Clock::now()));
  }
  const double psqlS = psqlRunS - psqlStartS;
  const std::string psqlRows = pg.Psql("SELECT count(*) FROM p");

  // One writer thread; a producer keeps the queue below the overflow threshold.
  ResetProjectRecords();
  Application_path = tmp.path();
  Application_exename = tmp.file("dedirar");
  pusk = true;
  Database_connections.resize(2);
  Database_connections[1].Name_c = "bench";
  Database_connections[1].DB_driver = "PG";
  Database_connections[1].Parameters = pg.Params();
  kol_Database_connections = 1;
  Connect_to_all_bd();
  testutil::WaitFor([] { return !SQLQueryToJSON_Extracted("bench", "SELECT 1").empty(); });
  TDatabaseRuntime& rt = *Database_runtime(1);
  const auto w0 = Clock::now();
  for (int k = 0; k < n; ++k) {
    while (Queue_count(rt) >= 500) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ExecSQL_Extracted("bench", Insert("w", k));
  }
  while (Queue_count(rt) > 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  // The last statement is removed from the queue once it has run; the connection lock is
  // free again when the writer has finished with it.
  { std::lock_guard<std::mutex> g(rt.section_t); }
  const double oursS = Seconds(w0, Clock::now());
  const std::string oursRows = pg.Psql("SELECT count(*) FROM w");

  // 10000 rows: the raw fetch, then the JSON rendering of the fetched rows.
  pg.Psql("CREATE TABLE j AS SELECT g AS id, g * 0.5 AS level, (g % 7)::numeric(10,2) AS n, "
          "'tag ' || g AS name, now() + g * interval '1 second' AS ts, g % 2 = 0 AS on_off, "
          "NULL::text AS note FROM generate_series(1, 10000) g");
  db::ResultSet rows;
  const int reps = 20;
  double fetchS = 0, renderS = 0, fetchMb = 0, renderMb = 0, fetchRssMb = 0, renderRssMb = 0;
  size_t jsonBytes = 0;
  for (int r = 0; r < reps; ++r) {
    rows = db::ResultSet();
    const int64_t base = g_inUse.load();
    ResetPeak();
    ResetPeakRss();
    const long rss0 = StatusKb("VmRSS:");
    const auto f0 = Clock::now();
    {
      std::lock_guard<std::mutex> g(rt.section_t);
      rt.FDConnection_t->Query("SELECT * FROM j ORDER BY id", rows);
    }
    fetchS += Seconds(f0, Clock::now());
    fetchMb = PeakMb(base);
    if (r == 0) fetchRssMb = (StatusKb("VmHWM:") - rss0) / 1024.0;
    const int64_t base2 = g_inUse.load();
    ResetPeak();
    ResetPeakRss();
    const long rss1 = StatusKb("VmRSS:");
    const auto r0 = Clock::now();
    std::string text;
    DataSetToStringListJson_v(rows, std::string(), text);
    renderS += Seconds(r0, Clock::now());
    renderMb = PeakMb(base2);
    if (r == 0) renderRssMb = (StatusKb("VmHWM:") - rss1) / 1024.0;
    jsonBytes = text.size();
  }
  pusk = false;
  Cancel_database_calls();
  Free_database_connections();

  std::printf("statements: %d (psql rows %s, writer rows %s)\n", n, psqlRows.substr(0, psqlRows.size() - 1).c_str(),
              oursRows.substr(0, oursRows.size() - 1).c_str());
  std::printf("psql -f, one per round trip: %.3f s, %.0f statements/s (its start, %.3f s, taken off)\n", psqlS,
              n / psqlS, psqlStartS);
  std::printf("one writer thread:           %.3f s, %.0f statements/s\n", oursS, n / oursS);
  std::printf("10000 rows x 7 columns, mean of %d:\n", reps);
  std::printf("  fetch: %.2f ms, peak C++ heap +%.1f MB, peak resident +%.1f MB (first run, libpq's result included)\n",
              fetchS * 1000 / reps, fetchMb, fetchRssMb);
  std::printf("  JSON:  %.2f ms, peak C++ heap +%.1f MB, peak resident +%.1f MB (first run), %zu bytes of text\n",
              renderS * 1000 / reps, renderMb, renderRssMb, jsonBytes);
  std::printf("JSON time / fetch time: %.2f\n", renderS / fetchS);
  std::printf("writer / psql statements per second: %.2f\n", psqlS / oursS);
  return 0;
}
