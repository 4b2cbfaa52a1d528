// Fuzzes what a polling thread does with bytes from a device: the Modbus TCP unwrap, the
// reply check, the bit and register unpacking and the register-to-tag conversion, plus the
// hex frame text decoder and the field splitter.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "polling/device_table.h"
#include "polling/frame_utils.h"
#include "polling/polling_thread.h"
#include "polling/register_link.h"
#include "polling/tcp_link.h"

namespace {

TOpros_device& Thread() {
  static TOpros_device* th = [] {
    auto* t = new TOpros_device();
    t->Kol_Devices_In_Thread = 1;
    t->SizeDeviceTables(1);
    t->ModBus_dev_Thread[1].SetGroupCount(1);
    t->poller.Tekush_Nomer = 1;
    t->poller.Tekush_Nomer_REGISTRA_MB = 1;
    return t;
  }();
  return *th;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  TOpros_device& th = Thread();
  const uint8_t mode = data[0];
  TREG_MB& grp = th.ModBus_dev_Thread[1].Group_of_REG[1];
  const int kinds[] = {0, 1, 3, 4, 5};
  grp.Type_OF_REG = kinds[data[1] % 5];
  grp.DlinaZaprosa_Xxxx = (data[2] | (data[3] << 8)) % 700;
  TModbusMaster& m = th.master;
  m.Req_Unit = data[4];
  m.Req_Function = grp.Type_OF_REG == 0 ? 1 : grp.Type_OF_REG == 1 ? 2 : grp.Type_OF_REG == 3 ? 4 : 3;
  data += 5;
  size -= 5;
  const size_t n = size < m.READ_BUFF.size() ? size : m.READ_BUFF.size();
  std::memcpy(m.READ_BUFF.data(), data, n);
  m.Len_READ_BUFF = static_cast<int32_t>(n);

  switch (mode % 4) {
    case 0:
    case 1: {
      if (mode % 4 == 1) m.Len_READ_BUFF = MbapUnwrap(m.READ_BUFF.data(), m.Len_READ_BUFF, n > 1 ? data[1] : 0);
      m.AlarmCheck_Array();
      if (!m.Alarm) {
        if (grp.Type_OF_REG == 0)
          th.poller.Unpack0();
        else if (grp.Type_OF_REG == 1)
          th.poller.Unpack1();
        else
          th.poller.Unpack4();
      }
      break;
    }
    case 2: {
      TTAG_REG tag;
      for (size_t i = 0; i + 5 <= n; i += 5) {
        tag.Type_4xxx = data[i] % 7;
        tag.Rasp_WORDS_r = data[i + 1] % 3;
        tag.Nomer_bita = data[i + 2];
        tag.Invers = data[i + 2] & 2;
        const int raw = data[i + 3] << 8 | data[i + 4];
        const double v = ConvertRegisterTag(tag, grp.Type_OF_REG, raw, raw ^ 0x5A5A);
        (void)v;
      }
      break;
    }
    default: {
      const std::string s(reinterpret_cast<const char*>(data), n);
      uint8_t out[Oprocdevice::kFrameBufSize];
      Oprocdevice::TextToByte(s, out, sizeof out);
      Oprocdevice::GetSubStr1(s, static_cast<int32_t>(n % 7));
      Oprocdevice::HexDump(data, static_cast<int32_t>(n));
      break;
    }
  }
  return 0;
}
