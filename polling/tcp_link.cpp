// The TCP links: the connection at thread start and its reconnection, the send with the
// kernel's stamp of when the request left, and the reply taken from what arrived, completed
// when it came in pieces; Modbus TCP wraps and unwraps, RTU frames over TCP go as they are.
#include "polling/tcp_link.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <stdexcept>

#include "platform/tcp_client.h"
#include "polling/frame_utils.h"

using Oprocdevice::kFrameBufSize;

namespace {

double MsToDays(int ms) { return ms / platform::kMsPerDay; }

}  // namespace

uint8_t NextTransaction() {
  thread_local std::minstd_rand gen(static_cast<unsigned>(
      std::chrono::steady_clock::now().time_since_epoch().count() ^ reinterpret_cast<uintptr_t>(&gen)));
  return static_cast<uint8_t>(gen() % 254);
}

int32_t MbapWrap(const uint8_t* rtu, int32_t n, uint8_t transaction, uint8_t* out) {
  if (n <= 0) return 0;
  if (n + 4 > kFrameBufSize) throw std::length_error("frame too long for Modbus TCP");
  const int32_t body = n >= 2 ? n - 2 : 0;
  out[0] = 0;
  out[1] = transaction;
  out[2] = 0;
  out[3] = 0;
  out[4] = 0;
  out[5] = static_cast<uint8_t>((n - 2) & 0xFF);
  std::memmove(out + 6, rtu, static_cast<size_t>(body));
  return n + 4;
}

int32_t MbapUnwrap(uint8_t* buf, int32_t len, uint8_t transaction) {
  // A reply belongs to this request only with its transaction number and protocol 0.
  if (len < 7 || buf[1] != transaction || buf[5] != static_cast<uint8_t>(len - 6) || buf[0] != 0 || buf[2] != 0 ||
      buf[3] != 0)
    return 0;
  int32_t n = len - 6;
  std::memmove(buf, buf + 6, static_cast<size_t>(n));
  Oprocdevice::CheckSumm_arr(buf, n);
  return n;
}

TTcpLink::TTcpLink(const TPollingLine& line, TLinePacer& pacer) : line_(line), pacer_(pacer) {}

TTcpLink::~TTcpLink() { Close(); }

void TTcpLink::AdjustReplyWait() const {
  TLineLink::AdjustReplyWait();
  int32_t v = ModBus_Devs_Timeout.load();
  while (true) {
    const int32_t nv = v < 50 ? 60 : v;
    if (nv == v || ModBus_Devs_Timeout.compare_exchange_weak(v, nv)) return;
  }
}

void TTcpLink::Connect() {
  const PollingTimings& T = Polling_timings();
  IdTCPClient_Thread = std::make_unique<platform::TcpClient>(&pacer_.StopToken());
  IdTCPClient_Thread->Host = line_.Host_Thread;
  IdTCPClient_Thread->Port = line_.Port_Thread & 0xFFFF;
  IdTCPClient_Thread->ReadTimeout = T.tcpReadTimeoutMs;
  IdTCPClient_Thread->ConnectTimeout = T.tcpConnectTimeoutMs;
  IdTCPClient_Thread->WireTimes = true;  // the quiet times after a send and a receive run from the wire
  const std::string where = line_.Host_Thread + ":" + std::to_string(line_.Port_Thread & 0xFFFF);
  try {
    IdTCPClient_Thread->Connect();
    line_.ExchangeLog(" Connect OK " + where);
  } catch (const std::exception&) {
    line_.ExchangeLog(" Connect Failed " + where);
  }
}

void TTcpLink::Close() {
  try {
    if (IdTCPClient_Thread) IdTCPClient_Thread->Disconnect();
  } catch (...) {
  }
  IdTCPClient_Thread.reset();
}

bool TTcpLink::Connected() {
  try {
    return IdTCPClient_Thread && IdTCPClient_Thread->Connected();
  } catch (...) {
    return false;
  }
}

void TTcpLink::Flush() {
  // Also the look at the connection that the send then relies on.
  if (IdTCPClient_Thread) IdTCPClient_Thread->DiscardInput();
}

int32_t TTcpLink::Frame(const uint8_t* request, int32_t n, uint8_t* out) {
  std::memcpy(out, request, static_cast<size_t>(n));
  return n;
}

int32_t TModbusTcpLink::Frame(const uint8_t* request, int32_t n, uint8_t* out) {
  if (n <= 0) return TTcpLink::Frame(request, n, out);
  const uint8_t t = NextTransaction();
  const int32_t wrapped = MbapWrap(request, n, t, out);
  rnd_int = t;
  return wrapped;
}

int32_t TTcpLink::Exchange(const uint8_t* request, int32_t length, uint8_t* reply, TExchangeMode mode) {
  if (length < 0 || length > kFrameBufSize) {
    line_.LogServiceError("send", "кадр " + std::to_string(length) + " байт не отправлен");
    length = 0;
  }
  pacer_.TakePause();
  uint8_t frame[kFrameBufSize];
  const uint8_t* sent = request;
  int32_t n = length;
  const bool wrapped = Wrapped() && !mode.asIs && Use_Indy;
  if (Use_Indy) {
    try {
      Flush();
      if (!mode.asIs) {
        n = Frame(request, length, frame);
        sent = frame;
      }
      Send(sent, n);
    } catch (const std::exception&) {
      line_.ExchangeLog("  " + line_.Host_Thread + " ошибка отправки байт " + DumpFrame(sent, n, wrapped, mode.masked));
    }
  }
  // Frame dumps are built only while the exchange log is on: this is the polling hot path.
  if (Save_Obmen_v_File) line_.ExchangeLog(" -> " + DumpFrame(sent, n, wrapped, mode.masked));
  const int32_t got = Receive(reply, mode.asIs);
  if (got < 0) return 0;  // no receive: TCP is off, or a stop cut it short
  if (Save_Obmen_v_File) line_.ExchangeLog(" <- " + DumpFrame(reply, got, false, mode.masked));
  return got;
}

void TTcpLink::Send(const uint8_t* frame, int32_t n) {
  platform::TcpClient* c = IdTCPClient_Thread.get();
  if (!c || c->Handle() < 0) return;
  // The flush right before the send has just looked at the connection.
  if (c->ConnectedAsLastSeen()) {
    c->Write(frame, static_cast<size_t>(n));
    Date_TimeLastOprosGood = platform::Now();
    // From when the request left (the kernel's stamp), not from the send call's return.
    pacer_.Pause(Polling_timings().afterTcpSendMs, c->LastSent());
  } else {
    Date_TimeLastOprosGood = 0;
  }
}

int32_t TTcpLink::Receive(uint8_t* reply, bool asIs) {
  const PollingTimings& T = Polling_timings();
  if (!Use_Indy || pacer_.Terminated()) return -1;
  // 8 ms, then the reply wait (after the pause that follows the send). A late wake only makes
  // the wait longer: it need not end on time, the pause after the receive does.
  if (pacer_.TakePause(static_cast<int64_t>(T.beforeTcpReadMs) + ModBus_Devs_Timeout, false)) return -1;
  const auto waitEnd = pacer_.LastPauseEnd();
  platform::TcpClient* c = IdTCPClient_Thread.get();
  const bool connected = Connected();
  int32_t len = 0;
  try {
    if (!connected) {
      if (pacer_.SleepMs(T.notConnectedWaitMs)) return -1;
      line_.ExchangeLog(" нет соединения c " + line_.Host_Thread);
      if (c && platform::Now() > Date_TimeLastOprosGood + MsToDays(T.reconnectAfterMs)) {
        line_.ExchangeLog(" пробую убрать соединение  " + line_.Host_Thread);
        try {
          c->Disconnect();
        } catch (...) {
          line_.ExchangeLog(" произошла ошибка при убирании соединения  " + line_.Host_Thread);
        }
        if (pacer_.SleepMs(T.dropBeforeReconnectMs)) return -1;
        line_.ExchangeLog(" пробую соединиться с  " + line_.Host_Thread);
        c->ConnectTimeout = T.tcpConnectTimeoutMs;
        c->Connect();
        Date_TimeLastOprosGood = platform::Now();
      }
    } else {
      // The look at the connection above has taken in what arrived: the first byte and the
      // bytes then waiting come from the client's buffer, with no further receive.
      reply[0] = c->ReadByte();
      len = 1;
      const size_t waiting = c->Buffered();
      if (Save_Obmen_v_File) line_.ExchangeLog(" RecvBufferSize " + std::to_string(waiting) + "  ");
      if (waiting > static_cast<size_t>(kFrameBufSize - 1)) {
        c->DiscardInput();
        len = 0;
        throw std::length_error("reply longer than " + std::to_string(kFrameBufSize) + " bytes refused");
      }
      len += static_cast<int32_t>(c->TakeBuffered(reply + 1, kFrameBufSize - 1));
      CompleteReply(*c, reply, len, asIs);
    }
  } catch (const std::length_error& e) {
    line_.LogServiceError("read", e.what());
    line_.ExchangeLog(" ошибка при чтении пакета от " + line_.Host_Thread);
  } catch (const std::exception&) {
    line_.ExchangeLog(" ошибка при чтении пакета от " + line_.Host_Thread);
  }
  if (len < 0) return -1;  // a stop during a completion
  // The pause after the receive runs from the reply's arrival, or from the end of the reply
  // wait when the reply was there before it ended; the wake-up's lateness and the reading do
  // not lengthen the cycle. Without a reply it runs from now.
  auto from = std::chrono::steady_clock::now();
  if (len > 0 && c && c->LastArrival() > std::chrono::steady_clock::time_point{})
    from = std::max(waitEnd, std::min(c->LastArrival(), from));
  if (!asIs) len = Unframe(reply, len);
  pacer_.Pause(T.afterReceiveMs, from);
  return len;
}

void TModbusTcpLink::CompleteReply(platform::TcpClient& c, uint8_t* buf, int32_t& len, bool asIs) {
  if (asIs || len < 6) return;
  // A reply split on its way is completed up to the length its header gives.
  const int32_t total = 6 + buf[4] * 256 + buf[5];
  if (total > len && total <= kFrameBufSize) {
    c.ReadExact(buf + len, static_cast<size_t>(total - len));
    len = total;
  }
}

void TRtuOverTcpLink::CompleteReply(platform::TcpClient& c, uint8_t* buf, int32_t& len, bool) {
  if (Oprocdevice::ControlSumm_ARRAY(buf, len)) return;
  const PollingTimings& T = Polling_timings();
  Date_TimeLastOprosGood = platform::Now();
  line_.ExchangeLog(" принят неполный пакет ");
  if (pacer_.SleepMs(ModBus_Devs_Timeout) || pacer_.SleepMs(T.partialReplyExtraMs)) {
    len = -1;
    return;
  }
  if (len < kFrameBufSize) {
    buf[len] = c.ReadByte();
    len += 1;
  }
  const size_t more = c.Buffered();
  if (more > static_cast<size_t>(kFrameBufSize - len)) {
    c.DiscardInput();
    len = 0;
    throw std::length_error("reply longer than " + std::to_string(kFrameBufSize) + " bytes refused");
  }
  len += static_cast<int32_t>(c.TakeBuffered(buf + len, static_cast<size_t>(kFrameBufSize - len)));
}
