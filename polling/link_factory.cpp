/*
 * Turns a line's transport number into a link the caller owns, and answers two questions about a
 * kind without making a link.
 */
#include "polling/link_factory.h"

#include "polling/serial_link.h"
#include "polling/tcp_link.h"

namespace {

constexpr int32_t kSerialRtu = 0;
constexpr int32_t kModbusTcp = 1;

}  // namespace

std::unique_ptr<TLineLink> MakeLineLink(const TPollingLine& line, TLinePacer& pacer) {
  if (line.RTU_TCP_Thread == kSerialRtu) return std::make_unique<TSerialLink>(line, pacer);
  if (line.RTU_TCP_Thread == kModbusTcp) return std::make_unique<TModbusTcpLink>(line, pacer);
  // No kind is rejected: 2, 7 and -1 all get this link.
  return std::make_unique<TRtuOverTcpLink>(line, pacer);
}

bool LineTakesWholeRequests(int32_t kind) { return kind == kModbusTcp; }

bool DeviceOnSerialLine(int32_t kind) { return kind == kSerialRtu; }
