// The real daemon with its plant for bench/web_daemon.sh: 15000 tags, 90 polled Modbus TCP
// endpoints with changing registers (slaves in this process), OPC UA on with node-opcua's client
// subscribed to every tag, and a scheme of --scheme-tags polled tags. Prints
// "READY <web port> <daemon pid> <daemon's home>" once all that runs, then keeps it until SIGTERM or SIGINT.
//   bench_web_daemon_plant [--daemon-cpus 2] [--client-cpus 6] [--scheme-tags 2000] [--seconds 3600]
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/daemon_plant.h"

namespace {
volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  benchplant::PlantOptions options;
  options.daemonCpus = "2";
  options.schemeTags = 2000;
  std::string clientCpus = "6";
  int seconds = 3600;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--daemon-cpus") options.daemonCpus = argv[i + 1];
    if (a == "--client-cpus") clientCpus = argv[i + 1];
    if (a == "--scheme-tags") options.schemeTags = std::atoi(argv[i + 1]);
    if (a == "--seconds") seconds = std::atoi(argv[i + 1]);
  }
  ::signal(SIGINT, OnSignal);
  ::signal(SIGTERM, OnSignal);
  benchplant::DaemonPlant plant;
  if (!plant.Start(options) || !plant.SubscribeUaClient(clientCpus, seconds)) return 1;
  std::printf("READY %d %d %s\n", plant.WebPort(), plant.Pid(), plant.Home().c_str());
  std::fflush(stdout);
  while (!g_stop) ::usleep(100000);
  plant.Stop();
  return 0;
}
