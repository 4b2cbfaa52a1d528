// Stand-ins for the parts of device polling that are not built yet. Each is replaced by its
// real implementation in its own file.
#include "polling/device_table.h"
#include "polling/polling_service.h"

// Write path and periphery: write slot and queue, outgoing links.
void M_Timer_BuferTimer() {}
int Write_To_MB(int, const std::string&) { return 0; }

Toprosdevice* Opros_device1[11] = {};

void Toprosdevice::Execute() {
  // Not built yet: the link waits until the process ends.
  while (!SleepMs(1000)) {
  }
}
