/*
 * Holds the default reply-wait adjustment and the log text of a frame.
 */
#include "polling/line_link.h"

#include "polling/frame_utils.h"

void TLineLink::AdjustReplyWait() const {
  int32_t v = ModBus_Devs_Timeout.load();
  while (true) {
    const int32_t nv = v < 5 ? 10 : v;
    // A failed exchange reloads v, so another thread's new value is judged afresh: 3 becomes 10, 5
    // stays.
    if (nv == v || ModBus_Devs_Timeout.compare_exchange_weak(v, nv)) return;
  }
}

std::string DumpFrame(const uint8_t* buf, int32_t n, bool wrapped, bool masked) {
  if (!masked) return Oprocdevice::HexDump(buf, n);
  const int32_t keep = wrapped ? 10 : 4;
  std::string out = Oprocdevice::HexDump(buf, n < keep ? n : keep);
  for (int32_t i = keep; i < n; ++i) out += "** ";
  return out;
}
