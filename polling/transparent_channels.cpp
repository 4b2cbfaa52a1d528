// Transparent channels: the channel servers (one client at a time, a second one is closed at
// once), their start and stop, and their joining to the polling threads.
#include "polling/transparent_channels.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "core/arrays_vars.h"
#include "core/service_log.h"
#include "polling/device_table.h"
#include "polling/polling_service.h"
#include "polling/polling_thread.h"
#include "polling/link_factory.h"

namespace {

constexpr int32_t kBufPositions = 500;     // bytes_to_dev / bytes_FROM_dev hold positions 1..500
constexpr int32_t kClientTakeMax = 249;    // bytes of one client burst passed on
constexpr int32_t kForwardLimit = 300;     // a burst or answer of this size or more is dropped

}  // namespace

TProzrTimings& Prozr_timings() {
  static TProzrTimings t;
  return t;
}

void TProzrChannelServer::Listen(int port) {
  if (port < 1 || port > 65535) throw platform::TcpError("invalid port " + std::to_string(port));
  server_.Listen("0.0.0.0", port);
}

std::string TProzrChannelServer::Where() const {
  return "порт " + std::to_string(List_Of_Sootv[k_].TCPPort_OUT) + " (" + List_Of_Sootv[k_].Name + ")";
}

void TProzrChannelServer::RefuseExtraClients() {
  while (auto extra = server_.Accept(0)) {
    const std::string peer = extra->PeerAddress();
    extra->Disconnect();
    LogService("Прозрачный канал " + Where() + ": второй клиент " + peer + " отклонён");
  }
}

void TProzrChannelServer::Execute() {
  while (!Terminated()) {
    std::unique_ptr<platform::TcpClient> c = server_.Accept(Prozr_timings().acceptSliceMs);
    if (!c) continue;
    const std::string peer = c->PeerAddress();
    LogService("Прозрачный канал " + Where() + ": подключен клиент " + peer);
    try {
      Serve(*c, peer);
    } catch (const std::exception& e) {
      LogService("Прозрачный канал " + Where() + ": ошибка связи с клиентом " + peer + ": " + e.what());
    }
    c->Disconnect();
    LogService("Прозрачный канал " + Where() + ": клиент " + peer + " отключен");
  }
}

void TProzrChannelServer::Serve(platform::TcpClient& c, const std::string&) {
  TList_Of_Sootv& ch = List_Of_Sootv[k_];
  uint8_t burst[kClientTakeMax];
  uint8_t tmp[4096];
  uint8_t out[kForwardLimit];
  while (!Terminated()) {
    RefuseExtraClients();
    // Client to device: everything waiting is taken; only its first 249 bytes pass on.
    int32_t got = 0;
    while (true) {
      const size_t n = c.ReadAvailable(tmp, sizeof tmp);
      if (n == 0) break;
      const size_t room = static_cast<size_t>(kClientTakeMax - got);
      const size_t keep = std::min(n, room);
      std::memcpy(burst + got, tmp, keep);
      got += static_cast<int32_t>(keep);
    }
    if (got > 0) {
      std::lock_guard<std::mutex> g(ch.crit_sect_ls);
      // Modbus TCP: only the newest request is kept.
      int32_t have = LineTakesWholeRequests(ch.RTU_TCP) ? 0 : ch.kol_bytes_to_dev.load();
      for (int32_t i = 0; i < got && have < kBufPositions; ++i) ch.bytes_to_dev[++have] = burst[i];
      ch.kol_bytes_to_dev.store(have);
    }
    // Device to client.
    int32_t m = 0;
    {
      std::lock_guard<std::mutex> g(ch.crit_sect_FROM_dev);
      const int32_t p = ch.Kol_bytes_FROM_dev.load();
      if (p >= 1 && p < kForwardLimit) {
        std::memcpy(out, ch.bytes_FROM_dev.data() + 1, static_cast<size_t>(p));
        m = p;
      }
      if (p > 0) ch.Kol_bytes_FROM_dev.store(0);
    }
    if (m > 0) {
      if (!c.Connected()) break;
      c.Write(out, static_cast<size_t>(m));
      continue;
    }
    if (!c.Connected()) break;
    c.WaitForInput(Prozr_timings().idleTurnMs);
  }
}

std::string Start_Prozr_ch_indy() {
  std::string result;
  for (int32_t k = 1; k <= Kol_List_Of_Sootv && k <= kMaxListOfSootv; ++k) {
    TList_Of_Sootv& ch = List_Of_Sootv[k];
    try {
      ch.kol_bytes_to_dev = 0;
      ch.Kol_bytes_FROM_dev = 0;
      auto server = std::make_shared<TProzrChannelServer>(k);
      server->Listen(ch.TCPPort_OUT);
      // Join: the last polling thread with this port name serves the channel.
      for (int32_t j = 1; j <= Arrays_vars::Kol_Threads && j <= kMaxPollingThreads; ++j) {
        TOpros_device* th = Opros_device_modbus[j];
        if (th && th->Port_Name == ch.Name) {
          th->channel.Timeout_Prozr = ch.TimeOut;
          th->channel.Nomer_List_Of_Sootv_prozr = k;
          ch.RTU_TCP = th->RTU_TCP_Thread;
        }
      }
      server->Start();
      ch.id_serv = std::move(server);
    } catch (const std::exception& e) {
      // Each channel that failed has a line of its own; the last one is the result, which the
      // service start logs.
      if (!result.empty()) LogService(kChannelStartError + result);
      result = std::string(e.what()) + " port = " + std::to_string(ch.TCPPort_OUT);
    }
  }
  return result;
}

void Stop_Prozr_ch_indy() {
  for (int32_t k = 1; k <= Kol_List_Of_Sootv && k <= kMaxListOfSootv; ++k) {
    TList_Of_Sootv& ch = List_Of_Sootv[k];
    if (!ch.id_serv) continue;
    ch.id_serv->Stop();
    ch.id_serv.reset();
  }
}
