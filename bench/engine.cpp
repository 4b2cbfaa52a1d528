// Tag engine: source updates of 15000 Modbus tags (kind 123, as the polling threads deliver
// them), round robin, on one pinned core (--core N, default 2), every figure from this run:
//  - the same text again (store and change test);
//  - a new text each time, OPC UA push off;
//  - a new text each time, OPC UA push on: libopcua3.so loaded through the daemon's binding
//    and serving the 15000 tags, the push wired as the daemon wires it; beside it the
//    library's own set call for the same tags (the push's floor);
//  - a new text each time with the push, the change archive and the journal on, beside the
//    same record and line written alone (the I/O floor).
// The last line compares the push inside the source update with the library's own call.
// Usage: bench_engine [--core N] [--rounds R]
#include <chrono>
#include <ctime>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_ua_server.h"
#include "bench/bench_util.h"
#include "core/arrays_vars.h"
#include "core/engine.h"
#include "core/history.h"
#include "core/project_records.h"
#include "opcua/opcua_service.h"
#include "platform/date_time.h"
#include "platform/file_io.h"
#include "platform/number_text.h"

namespace {

using benchutil::Clock;
using benchutil::Percentile;
using benchutil::ThreadCpuNs;

constexpr int kTags = 15000;

// Two texts per tag.
std::vector<std::string> g_text[2];

void SetUpTags() {
  ResetArraysVars();
  kolTXT = kTags;
  for (int i = 1; i <= kTags; ++i) {
    Tx[i].perem = "tag" + std::to_string(i);
    Tx[i].Obj_Rus_Name = "Насосная";
    Tx[i].slot = 123;
  }
  for (int k = 0; k < 2; ++k) {
    g_text[k].assign(kTags + 1, std::string());
    for (int i = 1; i <= kTags; ++i) g_text[k][i] = platform::FloatToText(i * 0.25 + k);
  }
}


// Runs the cases round after round, interleaved, so that each sees the same conditions; gives
// each case's ns per update (CPU time, median of the rounds). `fn(i, pass)` does one update;
// `before` switches the case on.
struct Case {
  std::function<void()> before;
  std::function<void(int, int)> fn;
};
std::vector<double> NsPerUpdate(int rounds, const std::vector<Case>& cases) {
  std::vector<std::vector<double>> per(cases.size());
  static int pass = 0;  // each pass over the tags gives them the other text
  for (int r = -1; r < rounds; ++r) {  // round -1 warms up
    for (size_t c = 0; c < cases.size(); ++c, ++pass) {
      cases[c].before();
      const double t0 = ThreadCpuNs();
      for (int i = 1; i <= kTags; ++i) cases[c].fn(i, pass);
      if (r >= 0) per[c].push_back((ThreadCpuNs() - t0) / kTags);
    }
  }
  std::vector<double> out;
  for (auto& v : per) out.push_back(Percentile(v, 0.5));
  return out;
}

// Gives tag i its other text (every call changes it).
std::vector<uint8_t> g_which(kTags + 1, 0);
void Update(int i, int) {
  g_which[i] ^= 1;
  Set_New_Value_to_perem(Tx[i].perem, i, g_text[g_which[i]][i]);
}
// Gives tag i the text it has.
void Again(int i, int) { Set_New_Value_to_perem(Tx[i].perem, i, g_text[g_which[i]][i]); }

}  // namespace

int main(int argc, char** argv) {
  int core = 2, rounds = 10;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--core") core = std::atoi(argv[i + 1]);
    if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
  }
  if (!benchutil::PinToCore(core)) return 1;
  char tmpl[] = "/tmp/bench_engine_XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  Application_path = dir;
  Application_exename = dir + "/dedirar";
  OpenF_GPR = dir + "/main.gpr";
  SetUpTags();

  benchutil::UaServer ua;
  if (!ua.Start(dir)) {
    std::printf("OPC UA server library did not start\n");
    return 1;
  }
  auto push = [](bool on) { return [on] { OPC_UA_use = on; }; };
  std::printf("source update, %d tags (kind 123) round robin, core %d, CPU time per update, median of %d rounds\n",
              kTags, core, rounds);
  const auto r = NsPerUpdate(
      rounds, {{push(false), Again},
               {push(false), Update},
               {push(true), Update},
               {push(true), [](int i, int round) { Push_value_to_ua_server(10, i, 0, i * 0.25 + (round & 1), 0, 0, 0); }}});
  const double same = r[0], off = r[1], on = r[2], lib = r[3];
  std::printf("  %-62s %9.1f ns\n", "the same text again (store, change test)", same);
  std::printf("  %-62s %9.1f ns\n", "a new text, OPC UA push off", off);
  std::printf("  %-62s %9.1f ns\n", "a new text, OPC UA push on (libopcua3.so serving the tags)", on);
  std::printf("  %-62s %9.1f ns\n", "  the library's set call alone, the same tags", lib);

  // The file work of one update alone: one change record and one journal line.
  const std::string day = Day_folder(platform::Now());
  platform::ForceDirectories(day);
  const benchutil::IoFloor io(day, kTags, "12:00:00 Насосная tag1\n");
  auto files = [](bool on) {
    return [on] {
      OPC_UA_use = true;
      for (int i = 1; i <= kTags; ++i) Tx[i].Arch_Izmen = Tx[i].Arch_Ghurnal = on;
    };
  };
  const auto f = NsPerUpdate(rounds < 3 ? rounds : 3,
                             {{files(true), Update},
                              {files(false), [&io](int i, int) { io.Write(i); }}});
  const double withFiles = f[0], floor = f[1];
  std::printf("  %-62s %9.1f ns\n", "a new text, push, change archive and journal on", withFiles);
  std::printf("  %-62s %9.1f ns\n", "  the same record and line written alone", floor);
  ua.Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);

  std::printf("ratio with files / their writes alone: %.2f\n", withFiles / floor);
  std::printf("ratio push on / push off: %.2f\n", on / off);
  std::printf("ratio push inside the update (on - off) / the library's own call: %.2f\n", (on - off) / lib);
  return 0;
}
