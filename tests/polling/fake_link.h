// A scripted line for the poller and write-path unit tests, without sockets: each request is
// looked up in a table and answered as its row says, with the faults no real slave produces on
// demand (time-out, short or long reply, bad CRC, another unit, a wrong Modbus TCP transaction
// number). The transports themselves are covered against real peers (pymodbus, libmodbus,
// socat ptys) in the other polling tests.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

#include "polling/frame_utils.h"
#include "polling/line_link.h"
#include "polling/polling_line.h"
#include "polling/tcp_link.h"

namespace polltest {

using Bytes = std::vector<uint8_t>;

inline Bytes WithCrc(Bytes f) {
  const uint16_t crc = Oprocdevice::Crc16(f.data(), f.size());
  f.push_back(static_cast<uint8_t>(crc & 0xFF));
  f.push_back(static_cast<uint8_t>(crc >> 8));
  return f;
}

class FakeLink : public TLineLink {
 public:
  enum class Fault { kNone, kTimeout, kShort, kLong, kBadCrc, kWrongUnit, kWrongMbapId, kAsGiven };
  struct Row {
    Bytes request;  // without its CRC
    Bytes reply;    // without its CRC (kAsGiven: the bytes as they are)
    Fault fault = Fault::kNone;
    int delayMs = 0;
  };
  // `mbap`: the line is Modbus TCP, its replies come wrapped and are unwrapped as the Modbus TCP
  // link does; `serial`: the line repeats a request that got no reply.
  FakeLink(TLinePacer& pacer, bool mbap = false, bool serial = false) : pacer_(pacer), mbap_(mbap), serial_(serial) {}

  void Answer(Bytes request, Bytes reply, Fault fault = Fault::kNone, int delayMs = 0) {
    rows.push_back(Row{std::move(request), std::move(reply), fault, delayMs});
  }

  bool Open() override { return open; }
  bool Setup(const TModBus_dev& dev) override {
    setups.push_back(dev.AdressOfUstr);
    return ready;
  }
  void Close() override { open = false; }
  bool Connected() override { return open; }
  void Flush() override {}
  void Interrupt() override { pacer_.StopToken().Request(); }
  bool RepeatsSilentRequests() const override { return serial_; }

  int32_t Exchange(const uint8_t* request, int32_t length, uint8_t* reply, TExchangeMode mode) override {
    const Bytes req(request, request + length);
    requests.push_back(req);
    masked.push_back(mode.masked);
    const Row* row = nullptr;
    for (const Row& r : rows)
      if (req.size() == r.request.size() + 2 && std::equal(r.request.begin(), r.request.end(), req.begin())) row = &r;
    if (!row) return 0;
    if (row->delayMs > 0 && pacer_.SleepMs(row->delayMs)) return 0;
    Bytes rtu = row->reply;
    switch (row->fault) {
      case Fault::kTimeout: return 0;
      case Fault::kAsGiven: break;
      case Fault::kShort: rtu = WithCrc(rtu); rtu.pop_back(); break;
      case Fault::kLong: rtu.push_back(0); rtu = WithCrc(rtu); break;
      case Fault::kBadCrc: rtu = WithCrc(rtu); rtu.back() ^= 0xFF; break;
      case Fault::kWrongUnit: rtu[0] ^= 0x01; rtu = WithCrc(rtu); break;
      default: rtu = WithCrc(rtu); break;
    }
    if (mbap_ && !mode.asIs) {
      // On the wire as Modbus TCP, back through the Modbus TCP link's own check and unwrap.
      const uint8_t t = NextTransaction();
      uint8_t wire[Oprocdevice::kFrameBufSize];
      const int32_t n = MbapWrap(rtu.data(), static_cast<int32_t>(rtu.size()),
                                 row->fault == Fault::kWrongMbapId ? static_cast<uint8_t>(t + 1) : t, wire);
      const int32_t got = MbapUnwrap(wire, n, t);
      std::memcpy(reply, wire, static_cast<size_t>(got));
      return got;
    }
    std::memcpy(reply, rtu.data(), rtu.size());
    return static_cast<int32_t>(rtu.size());
  }

  std::vector<Row> rows;
  std::vector<Bytes> requests;  // every request as it went out (RTU form, CRC included)
  std::vector<bool> masked;     // whether each went out masked
  std::vector<int> setups;      // the unit of each device the line was set for
  bool open = true;
  bool ready = true;

 private:
  TLinePacer& pacer_;
  bool mbap_;
  bool serial_;
};

}  // namespace polltest
