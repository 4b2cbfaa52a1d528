// Steps of the polling thread that the write path, the protection units and the transparent
// channels fill. Each is called at its place in the thread already; until its part is built
// it does nothing (the pending-write step frees a write meant for this thread, so that a
// write in the slot cannot stop polling).
#include "polling/polling_thread.h"

void TOpros_device::CheckForWriete() {
  int32_t dev = Nomer_dev_WRITE.load();
  if (dev != 0 && IsDev_inThisThread(dev)) Nomer_dev_WRITE.compare_exchange_strong(dev, 0);
}

void TOpros_device::LoadParamSEPAM(int32_t) {}

void TOpros_device::Synchr_time_BZP(int32_t, int32_t) {}

void TOpros_device::Init_Types_devs() {}

void TOpros_device::ServeTransparentChannel() {}

std::string Start_Prozr_ch_indy() { return std::string(); }

void Stop_Prozr_ch_indy() {}
