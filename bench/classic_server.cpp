// The classic and the mimic server over the same 15000 tags, for bench/classic_wrk.sh: the
// current-values page beside the feed of all tags. Listens on 127.0.0.1 until SIGINT or SIGTERM.
//   bench_classic_server <classic port> <mimic port> [tags=15000]
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/arrays_vars.h"
#include "platform/number_text.h"
#include "web/classic_server.h"
#include "web/http_server.h"
#include "web/mimic_server.h"

namespace {
// The handler does nothing but store to this flag. A sig_atomic_t store is allowed in a signal
// handler, and volatile makes the wait loop in main read it again on each pass.
volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  const int classicPort = argc > 1 ? std::atoi(argv[1]) : 18081;
  const int mimicPort = argc > 2 ? std::atoi(argv[2]) : 18082;
  const int tags = argc > 3 ? std::atoi(argv[3]) : 15000;
  char tmpl[] = "/tmp/dedirar_bench_classic_XXXXXX";
  // mkdtemp fills in the X characters in place and returns the same buffer, so the template has to
  // be a writable array.
  Application_path = ::mkdtemp(tmpl);
  Application_exename = Application_path + "/varevazad";
  OpenF_GPR = Application_path + "/main.gpr";
  kolTXT = tags;
  for (int i = 1; i <= tags; ++i) {
    Tx[i].perem = "Tag_" + std::to_string(i);
    Tx[i].Rus_name = "Измерение " + std::to_string(i);
    // The remainder gives 40 object names shared in turn: tags 40 and 80 both get number 0, tag 41
    // gets 1.
    Tx[i].Obj_Rus_Name = "Котельная " + std::to_string(i % 40);
    Tx[i].Text = platform::FloatToText(i * 1.2345);
    // Every third tag keeps its own index (3, 6, 9), the others get -1.
    Tx[i].MB_NomerReg = i % 3 ? -1 : i;
  }

  THttpServer classic, mimic;
  classic.BindAddress = mimic.BindAddress = "127.0.0.1";
  classic.DefaultPort = classicPort;
  classic.AllMethodsToHandler = true;
  classic.Limits.MaxBodyBytes = kClassicMaxBodyBytes;
  classic.OnCommandGet = HTTPServer_CommandGet_classic;
  classic.OnCreatePostStream = HTTPServer_CreatePostStream_classic;
  mimic.DefaultPort = mimicPort;
  mimic.Limits.MaxBodyBytes = kMimicMaxBodyBytes;
  mimic.OnCommandGet = HTTPServer_CommandGet_svg;
  classic.SetActive(true);
  mimic.SetActive(true);
  // Printed after both servers are activated, and flushed because stdout into a pipe or file is
  // fully buffered.
  std::printf("READY %d %d\n", classic.BoundPort(), mimic.BoundPort());
  std::fflush(stdout);
  ::signal(SIGINT, OnSignal);
  ::signal(SIGTERM, OnSignal);
  while (!g_stop) ::usleep(100000);
  classic.SetActive(false);
  mimic.SetActive(false);
  std::filesystem::remove_all(Application_path);
  return 0;
}
