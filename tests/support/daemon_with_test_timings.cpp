// The daemon with shorter waits, for end-to-end tests that would otherwise sit out the
// product's minutes: the same start-up, subsystems and stop as dedirar, with the polling
// timings named in DEDIRAR_TEST_TIMINGS ("maxQueuedWriteAgeMs=3000,reconnectAfterMs=2000")
// set before it starts. A test-only binary: the product keeps its timings and reads no option.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/daemon.h"
#include "polling/polling_thread.h"

namespace {

struct Field {
  const char* name;
  int PollingTimings::*member;
};

const Field kFields[] = {
    {"startPauseMs", &PollingTimings::startPauseMs},
    {"devicePauseMs", &PollingTimings::devicePauseMs},
    {"passEndPauseMs", &PollingTimings::passEndPauseMs},
    {"tcpReadTimeoutMs", &PollingTimings::tcpReadTimeoutMs},
    {"tcpConnectTimeoutMs", &PollingTimings::tcpConnectTimeoutMs},
    {"reconnectAfterMs", &PollingTimings::reconnectAfterMs},
    {"notConnectedWaitMs", &PollingTimings::notConnectedWaitMs},
    {"maxQueuedWriteAgeMs", &PollingTimings::maxQueuedWriteAgeMs},
};

// Sets each "name=value" of the comma-separated list; false on a name or value it does not know.
bool Apply(const std::string& list) {
  size_t at = 0;
  while (at < list.size()) {
    const size_t end = std::min(list.find(',', at), list.size());
    const std::string item = list.substr(at, end - at);
    at = end + 1;
    const size_t eq = item.find('=');
    if (eq == std::string::npos) return false;
    const std::string name = item.substr(0, eq);
    char* rest = nullptr;
    const long value = std::strtol(item.c_str() + eq + 1, &rest, 10);
    if (*rest != '\0' || value < 0 || value > 24L * 3600 * 1000) return false;
    bool known = false;
    for (const Field& f : kFields)
      if (name == f.name) {
        Polling_timings().*f.member = static_cast<int>(value);
        known = true;
      }
    if (!known) return false;
  }
  return true;
}

}  // namespace

int main() {
  const char* list = std::getenv("DEDIRAR_TEST_TIMINGS");
  if (list && !Apply(list)) {
    std::fprintf(stderr, "DEDIRAR_TEST_TIMINGS: cannot apply \"%s\"\n", list);
    return 2;
  }
  DaemonMain();
}
