// The forwarding of a transparent channel's bytes on the polling line it is joined to.
#include "polling/channel_forwarding.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

#include "polling/frame_utils.h"

using Oprocdevice::kFrameBufSize;

namespace {

constexpr int32_t kBufPositions = 500;  // bytes_to_dev / bytes_FROM_dev hold positions 1..500
constexpr int32_t kForwardLimit = 300;  // a burst or answer of this size or more is dropped

}  // namespace

void TChannelService::ServeTransparentChannel() {
  const int32_t k = Nomer_List_Of_Sootv_prozr.load();
  if (k < 1 || k > Kol_List_Of_Sootv || k > kMaxListOfSootv) return;
  TList_Of_Sootv& ch = List_Of_Sootv[k];
  if (ch.kol_bytes_to_dev.load() <= 0) return;

  using Clock = std::chrono::steady_clock;
  auto last = Clock::now();
  uint8_t bytes[kForwardLimit];
  uint8_t answer[kFrameBufSize];
  while (!pacer_.Terminated()) {
    // The line belongs to the client: a write for a device of this thread is dropped.
    const int32_t wdev = Nomer_dev_WRITE.load();
    if (wdev != 0 && line_.IsDev_inThisThread(wdev)) {
      TPendingWrite w;
      // (The write this thread is sending right now is not dropped.)
      if (TakeWriteSlot(w) && line_.IsDev_inThisThread(w.dev) && !(taken_.taken && w.seq == taken_.seq))
        DropWriteSlot(w, "линию занял прозрачный канал");
    }
    int32_t n = 0;
    {
      std::lock_guard<std::mutex> g(ch.crit_sect_ls);
      const int32_t p = ch.kol_bytes_to_dev.load();
      if (p > 0 && p < kForwardLimit) {
        std::memcpy(bytes, ch.bytes_to_dev.data() + 1, static_cast<size_t>(p));
        n = p;
      }
      if (p > 0) ch.kol_bytes_to_dev.store(0);
    }
    if (n > 0) {
      last = Clock::now();
      line_.ExchangeLog(" прозр. канал -> " + Oprocdevice::HexDump(bytes, n));
      int32_t a = 0;
      try {
        a = master_.Link().Exchange(bytes, n, answer, TExchangeMode{true, false});
      } catch (const std::exception& e) {
        a = 0;
        line_.ExchangeLog(" прозр. канал: ошибка " + std::string(e.what()));
      }
      if (a > 0 && a < kForwardLimit) {
        std::lock_guard<std::mutex> g(ch.crit_sect_FROM_dev);
        int32_t have = ch.Kol_bytes_FROM_dev.load();
        for (int32_t i = 0; i < a && have < kBufPositions; ++i) ch.bytes_FROM_dev[++have] = answer[i];
        ch.Kol_bytes_FROM_dev.store(have);
      }
    }
    const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last).count();
    if (quiet >= Timeout_Prozr.load()) break;
    if (pacer_.SleepMs(Polling_timings().channelPassMs)) break;
  }
}
