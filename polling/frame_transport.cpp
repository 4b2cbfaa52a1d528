// Sends a request frame over the thread's link and receives the reply: serial RTU, Modbus TCP
// (MBAP wrap and unwrap) and RTU frames over TCP, with reconnection of a lost TCP link.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <stdexcept>

#include "core/service_log.h"
#include "platform/date_time.h"
#include "platform/tcp_client.h"
#include "polling/polling_thread.h"

using Oprocdevice::kFrameBufSize;

namespace {

// Transaction numbers 0..253 for Modbus TCP requests.
uint8_t NextTransaction() {
  thread_local std::minstd_rand gen(static_cast<unsigned>(
      std::chrono::steady_clock::now().time_since_epoch().count() ^ reinterpret_cast<uintptr_t>(&gen)));
  return static_cast<uint8_t>(gen() % 254);
}

double MsToDays(int ms) { return ms / platform::kMsPerDay; }

}  // namespace

void TOpros_device::FlushInput() {
  if (RTU_TCP_Thread == 0) {
    if (ComPortIsOpen && ComFile >= 0) ::tcflush(ComFile, TCIFLUSH);
  } else if (IdTCPClient_Thread) {
    // Also the look at the connection that the send then relies on.
    IdTCPClient_Thread->DiscardInput();
  }
}

std::string TOpros_device::DumpFrame(const uint8_t* buf, int32_t n, bool wrapped) const {
  if (!maskDump_) return Oprocdevice::HexDump(buf, n);
  const int32_t keep = wrapped ? 10 : 4;
  std::string out = Oprocdevice::HexDump(buf, n < keep ? n : keep);
  for (int32_t i = keep; i < n; ++i) out += "** ";
  return out;
}

void TOpros_device::SendText_arr(uint8_t* buf) {
  Req_Unit = Len_SEND_BUFF >= 1 ? buf[0] : -1;
  Req_Function = Len_SEND_BUFF >= 2 ? buf[1] : -1;
  Now_Not_ModBus_TCP = false;
  if (Nomer_List_Of_Sootv_prozr > 0) ServeTransparentChannel();
  Now_Not_ModBus_TCP = false;
  SendText_arr_no_prozr(buf);
}

void TOpros_device::SendText_arr_no_prozr(uint8_t* buf) {
  if (Len_SEND_BUFF < 0 || Len_SEND_BUFF > kFrameBufSize) {
    LogServiceError("send", "кадр " + std::to_string(Len_SEND_BUFF) + " байт не отправлен");
    Len_SEND_BUFF = 0;
  }
  TakePause();
  uint8_t* sent = buf;
  const bool wrapped = RTU_TCP_Thread == 1 && !Now_Not_ModBus_TCP && Use_Indy;
  if (RTU_TCP_Thread == 0) {
    if (ComPortIsOpen && ComFile >= 0) {
      FlushInput();
      ssize_t w = Len_SEND_BUFF > 0 ? ::write(ComFile, buf, static_cast<size_t>(Len_SEND_BUFF)) : 0;
      if (w != Len_SEND_BUFF) Len_SEND_BUFF = 0;
    } else {
      Len_SEND_BUFF = 0;
    }
  } else if (Use_Indy) {
    try {
      FlushInput();
      if (RTU_TCP_Thread == 1 && !Now_Not_ModBus_TCP) sent = Make_Packet_ModBus_TCP_arr(buf);
      Send_Text_To_indy_arr(sent);
      // From when the request left (the kernel's stamp), not from the send call's return.
      Pause(Polling_timings().afterTcpSendMs, IdTCPClient_Thread->LastSent());
    } catch (const std::exception&) {
      ExchangeLog("  " + Host_Thread + " ошибка отправки байт " + DumpFrame(sent, Len_SEND_BUFF, wrapped));
    }
  }
  // Frame dumps are built only while the exchange log is on: this is the polling hot path.
  if (Save_Obmen_v_File) ExchangeLog(" -> " + DumpFrame(sent, Len_SEND_BUFF, wrapped));
}

uint8_t* TOpros_device::Make_Packet_ModBus_TCP_arr(uint8_t* buf) {
  const int32_t n = Len_SEND_BUFF;
  if (n <= 0) return P_SEND_BUFF;
  if (n + 4 > kFrameBufSize) throw std::length_error("frame too long for Modbus TCP");
  uint8_t frame[kFrameBufSize];
  rnd_int = NextTransaction();
  frame[0] = 0;
  frame[1] = rnd_int;
  frame[2] = 0;
  frame[3] = 0;
  frame[4] = 0;
  frame[5] = static_cast<uint8_t>((n - 2) & 0xFF);
  const int32_t body = n >= 2 ? n - 2 : 0;
  std::memcpy(frame + 6, buf, static_cast<size_t>(body));
  std::memcpy(SEND_BUFF.data(), frame, static_cast<size_t>(body + 6));
  Len_SEND_BUFF = n + 4;
  return P_SEND_BUFF;
}

void TOpros_device::Raspak_Packet_ModBus_TCP_ARRAY(uint8_t* buf) {
  const int32_t L = Len_READ_BUFF;
  // A reply belongs to this request only with its transaction number and protocol 0.
  if (L < 7 || buf[1] != rnd_int || buf[5] != static_cast<uint8_t>(L - 6) || buf[0] != 0 || buf[2] != 0 ||
      buf[3] != 0) {
    Len_READ_BUFF = 0;
    return;
  }
  uint8_t work[kFrameBufSize];
  int32_t n = L - 6;
  std::memcpy(work, buf + 6, static_cast<size_t>(n));
  Oprocdevice::CheckSumm_arr(work, n);
  std::memcpy(READ_BUFF.data(), work, static_cast<size_t>(n));
  Len_READ_BUFF = n;
}

void TOpros_device::Send_Text_To_indy_arr(uint8_t* buf) {
  platform::TcpClient* c = IdTCPClient_Thread.get();
  if (!c || c->Handle() < 0) return;
  // The flush right before the send has just looked at the connection.
  if (c->ConnectedAsLastSeen()) {
    c->Write(buf, static_cast<size_t>(Len_SEND_BUFF));
    Date_TimeLastOprosGood = platform::Now();
  } else {
    Date_TimeLastOprosGood = 0;
  }
}

void TOpros_device::ConnectTcpAtStart() {
  const PollingTimings& T = Polling_timings();
  IdTCPClient_Thread = std::make_unique<platform::TcpClient>(&StopToken());
  IdTCPClient_Thread->Host = Host_Thread;
  IdTCPClient_Thread->Port = Port_Thread & 0xFFFF;
  IdTCPClient_Thread->ReadTimeout = T.tcpReadTimeoutMs;
  IdTCPClient_Thread->ConnectTimeout = T.tcpConnectTimeoutMs;
  IdTCPClient_Thread->WireTimes = true;  // the quiet times after a send and a receive run from the wire
  const std::string where = Host_Thread + ":" + std::to_string(Port_Thread & 0xFFFF);
  try {
    IdTCPClient_Thread->Connect();
    ExchangeLog(" Connect OK " + where);
  } catch (const std::exception&) {
    ExchangeLog(" Connect Failed " + where);
  }
}

void TOpros_device::ReadText_arr() {
  if (RTU_TCP_Thread == 0)
    ReadSerial();
  else
    ReadTcp();
}

bool TOpros_device::SerialWaitReadable(int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    if (Terminated()) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    int slice = left <= 0 ? 0 : (left > 50 ? 50 : static_cast<int>(left));
    pollfd p{ComFile, POLLIN, 0};
    int r = ::poll(&p, 1, slice);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return true;  // let the read report the failure
    if (left <= 0) return false;
  }
}

void TOpros_device::ReadSerial() {
  const PollingTimings& T = Polling_timings();
  Len_READ_BUFF = 0;
  if (Terminated()) return;
  if (ComPortIsOpen && ComFile >= 0) {
    if (TakePause(ModBus_Devs_Timeout)) return;
    // One read waits for its first byte at most the port's read interval (VTIME tenths).
    const int interval = TermiosStruc.c_cc[VTIME] * 100;
    auto readOnce = [&](uint8_t* dst, size_t cap) -> uint64_t {
      if (!SerialWaitReadable(interval)) return 0;
      ssize_t r = ::read(ComFile, dst, cap);
      if (r < 0) return 0xFFFFFFFFull;  // a failed read counts as a very large count
      return static_cast<uint64_t>(r);
    };
    uint8_t tmp[4048];
    int32_t len = 0;
    while (true) {
      uint64_t n = readOnce(tmp, sizeof tmp);
      if (n > 520) {
        if (SleepMs(T.serialRereadMs)) return;
        n = readOnce(tmp, sizeof tmp);
      }
      if (n == 0 || n >= 320) {
        len = 0;
      } else if (len + static_cast<int32_t>(n) > kFrameBufSize) {
        LogServiceError("read", "ответ длиннее " + std::to_string(kFrameBufSize) + " байт отброшен");
        len = 0;
        break;
      } else {
        std::memcpy(d_temp.data() + len, tmp, static_cast<size_t>(n));
        len += static_cast<int32_t>(n);
      }
      Len_READ_BUFF = len;
      if (Oprocdevice::ControlSumm_ARRAY(d_temp.data(), len) || n == 0 || len > 310 || n > 330) break;
      if (Terminated()) {
        len = 0;
        break;
      }
    }
    std::memcpy(READ_BUFF.data(), d_temp.data(), static_cast<size_t>(len));
    Len_READ_BUFF = len;
  }
  if (Save_Obmen_v_File) ExchangeLog(" <- " + DumpFrame(READ_BUFF.data(), Len_READ_BUFF, false));
  Pause(T.afterReceiveMs);
}

void TOpros_device::ReadTcp() {
  const PollingTimings& T = Polling_timings();
  Len_READ_BUFF = 0;
  if (!Use_Indy) return;
  if (Terminated()) return;
  // 8 ms, then the reply wait (after the pause that follows the send). A late wake only makes
  // the wait longer: it need not end on time, the pause after the receive does.
  if (TakePause(static_cast<int64_t>(T.beforeTcpReadMs) + ModBus_Devs_Timeout, false)) return;
  const auto waitEnd = lastPauseEnd_;
  platform::TcpClient* c = IdTCPClient_Thread.get();
  bool connected = false;
  try {
    connected = c && c->Connected();
  } catch (...) {
    connected = false;
  }
  try {
    if (!connected) {
      if (SleepMs(T.notConnectedWaitMs)) return;
      ExchangeLog(" нет соединения c " + Host_Thread);
      if (c && platform::Now() > Date_TimeLastOprosGood + MsToDays(T.reconnectAfterMs)) {
        ExchangeLog(" пробую убрать соединение  " + Host_Thread);
        try {
          c->Disconnect();
        } catch (...) {
          ExchangeLog(" произошла ошибка при убирании соединения  " + Host_Thread);
        }
        if (SleepMs(T.dropBeforeReconnectMs)) return;
        ExchangeLog(" пробую соединиться с  " + Host_Thread);
        c->ConnectTimeout = T.tcpConnectTimeoutMs;
        c->Connect();
        Date_TimeLastOprosGood = platform::Now();
      }
    } else {
      // The look at the connection above has taken in what arrived: the first byte and the
      // bytes then waiting come from the client's buffer, with no further receive.
      READ_BUFF[0] = c->ReadByte();
      Len_READ_BUFF = 1;
      const size_t waiting = c->Buffered();
      if (Save_Obmen_v_File) ExchangeLog(" RecvBufferSize " + std::to_string(waiting) + "  ");
      if (waiting > static_cast<size_t>(kFrameBufSize - 1)) {
        c->DiscardInput();
        Len_READ_BUFF = 0;
        throw std::length_error("reply longer than " + std::to_string(kFrameBufSize) + " bytes refused");
      }
      Len_READ_BUFF += static_cast<int32_t>(c->TakeBuffered(READ_BUFF.data() + 1, kFrameBufSize - 1));
      if (RTU_TCP_Thread == 1 && !Now_Not_ModBus_TCP && Len_READ_BUFF >= 6) {
        // A reply split on its way is completed up to the length its header gives.
        const int32_t total = 6 + READ_BUFF[4] * 256 + READ_BUFF[5];
        if (total > Len_READ_BUFF && total <= kFrameBufSize) {
          c->ReadExact(READ_BUFF.data() + Len_READ_BUFF, static_cast<size_t>(total - Len_READ_BUFF));
          Len_READ_BUFF = total;
        }
      }
      if (RTU_TCP_Thread == 2 && !Oprocdevice::ControlSumm_ARRAY(READ_BUFF.data(), Len_READ_BUFF)) {
        Date_TimeLastOprosGood = platform::Now();
        ExchangeLog(" принят неполный пакет ");
        if (SleepMs(ModBus_Devs_Timeout) || SleepMs(T.partialReplyExtraMs)) return;
        if (Len_READ_BUFF < kFrameBufSize) {
          READ_BUFF[Len_READ_BUFF] = c->ReadByte();
          Len_READ_BUFF += 1;
        }
        const size_t more = c->Buffered();
        if (more > static_cast<size_t>(kFrameBufSize - Len_READ_BUFF)) {
          c->DiscardInput();
          Len_READ_BUFF = 0;
          throw std::length_error("reply longer than " + std::to_string(kFrameBufSize) + " bytes refused");
        }
        Len_READ_BUFF += static_cast<int32_t>(
            c->TakeBuffered(READ_BUFF.data() + Len_READ_BUFF, static_cast<size_t>(kFrameBufSize - Len_READ_BUFF)));
      }
    }
  } catch (const std::length_error& e) {
    LogServiceError("read", e.what());
    ExchangeLog(" ошибка при чтении пакета от " + Host_Thread);
  } catch (const std::exception&) {
    ExchangeLog(" ошибка при чтении пакета от " + Host_Thread);
  }
  // The pause after the receive runs from the reply's arrival, or from the end of the reply
  // wait when the reply was there before it ended; the wake-up's lateness and the reading do
  // not lengthen the cycle. Without a reply it runs from now.
  auto from = std::chrono::steady_clock::now();
  if (Len_READ_BUFF > 0 && c && c->LastArrival() > std::chrono::steady_clock::time_point{})
    from = std::max(waitEnd, std::min(c->LastArrival(), from));
  if (RTU_TCP_Thread == 1 && !Now_Not_ModBus_TCP) Raspak_Packet_ModBus_TCP_ARRAY(P_READ_BUFF);
  if (Save_Obmen_v_File) ExchangeLog(" <- " + DumpFrame(READ_BUFF.data(), Len_READ_BUFF, false));
  Pause(T.afterReceiveMs, from);
}
