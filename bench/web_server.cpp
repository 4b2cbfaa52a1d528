// A mimic server for the HTTP benchmarks (bench/web_wrk.sh): tags, one scheme that shows 50 of
// them, one web user; listens on 127.0.0.1:<port> until SIGINT or SIGTERM. As on a plant, the
// value texts keep changing: <changes> texts a second, round robin over all tags (each text
// keeps its length, so every reply of the feed of all tags has the same size).
//   bench_web_server <port> [tags=15000] [changes=15000]
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/arrays_vars.h"
#include "core/project_records.h"
#include "platform/number_text.h"
#include "web/http_server.h"
#include "web/mimic_server.h"
#include "web/svg_prepare.h"

namespace {
volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  const int port = argc > 1 ? std::atoi(argv[1]) : 18082;
  const int tags = argc > 2 ? std::atoi(argv[2]) : 15000;
  const int changes = argc > 3 ? std::atoi(argv[3]) : 15000;
  char tmpl[] = "/tmp/dedirar_bench_web_XXXXXX";
  Application_path = ::mkdtemp(tmpl);
  Application_exename = Application_path + "/varevazad";
  kolTXT = tags;
  for (int i = 1; i <= tags; ++i) {
    Tx[i].perem = "Tag_" + std::to_string(i);
    Tx[i].Text = std::to_string(1000 + i % 9000) + ".25";
  }
  Kol_List_schemes = 1;
  List_schemes.resize(4);
  List_schemes[1].Name_sh = "main";
  List_schemes[1].SVG.push_back("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"800\" viewBox=\"0 0 800 600\">");
  for (int i = 1; i <= 50 && i <= tags; ++i)
    List_schemes[1].SVG.push_back("<text id=\"t" + std::to_string(i) + "\">{{val.Tag_" + std::to_string(i * 97 % tags + 1) + "}}</text>");
  List_schemes[1].SVG.push_back("</svg>");
  kol_Users_prof = 1;
  Users_prof.resize(4);
  Users_prof[1].Name = "bench";
  Users_prof[1].passw = "bench-pass";
  Prepare_SVG();

  THttpServer server;
  server.BindAddress = "127.0.0.1";
  server.DefaultPort = port;
  server.Limits.MaxBodyBytes = kMimicMaxBodyBytes;
  server.OnCommandGet = HTTPServer_CommandGet_svg;
  server.SetActive(true);
  std::printf("READY %d\n", server.BoundPort());
  std::fflush(stdout);
  ::signal(SIGINT, OnSignal);
  ::signal(SIGTERM, OnSignal);
  // Every 10 ms a hundredth of the changes a second.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    long n = 0;
    auto next = std::chrono::steady_clock::now();
    while (!stop.load() && changes > 0 && tags > 0) {
      next += std::chrono::milliseconds(10);
      for (int c = 0; c < (changes + 99) / 100; ++c, ++n) {
        const int i = static_cast<int>(n % tags) + 1;
        Tx[i].Text = std::to_string(1000 + (i + n / tags) % 9000) + ".25";
      }
      std::this_thread::sleep_until(next);
    }
  });
  while (!g_stop) ::usleep(100000);
  stop = true;
  writer.join();
  std::printf("requests handed to a worker by the watching thread %llu, served in place %llu\n",
              static_cast<unsigned long long>(server.HandOffs()), static_cast<unsigned long long>(server.ServedInPlace()));
  server.SetActive(false);
  return 0;
}
