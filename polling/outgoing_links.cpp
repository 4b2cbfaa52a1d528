// The outgoing TCP client links: each keeps one connection to its peer, reads and discards
// what arrives, drops a connection that stayed silent and connects again, without end.
#include <exception>

#include "core/arrays_vars.h"
#include "core/project_records.h"
#include "platform/file_io.h"
#include "platform/tcp_client.h"
#include "polling/device_table.h"
#include "polling/frame_utils.h"
#include "polling/polling_service.h"

Toprosdevice* Opros_device1[11] = {};

TLinkTimings& Link_timings() {
  static TLinkTimings t;
  return t;
}

namespace {

// True when now is more than `ms` after `since` (both local-clock readings).
bool MoreThanAfter(platform::TDateTime since, int ms) {
  return platform::Now() > since + ms / platform::kMsPerDay;
}

}  // namespace

Toprosdevice::Toprosdevice() = default;

Toprosdevice::~Toprosdevice() {
  // Stop comes before the release because Execute and polling work with this client on the link's
  // own thread.
  Stop();
  IdTCPClient_Thread.reset();
}

std::string Toprosdevice::StrToH(const std::string& text) {
  return Oprocdevice::HexDump(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int32_t>(text.size()));
}

std::string Toprosdevice::Where() const {
  if (IdTCPClient_Thread) return IdTCPClient_Thread->Host + ":" + std::to_string(IdTCPClient_Thread->Port);
  return Host_Thread + ":" + std::to_string(Port_Thread & 0xFFFF);
}

void Toprosdevice::Log(const std::string& text, bool always) const {
  // Silent unless exchange logging is on or the caller insists. The file number is one below the
  // link's: link 1 writes Thread0.txt.
  if (!always && !Save_Obmen_v_File_m.load()) return;
  platform::AppendToFile(App_path + "Thread" + std::to_string(Number_of_Thread - 1) + ".txt",
                         platform::TimeToStr(platform::Now()) + text + "\n");
}

void Toprosdevice::IdTCPClientDisconnected() {
  Log(" On! ClientDisconnected " + Where() + " ");
  Is_Connect = false;
}

void Toprosdevice::DisconnectClient() {
  if (!IdTCPClient_Thread || IdTCPClient_Thread->Handle() < 0) return;
  IdTCPClient_Thread->Disconnect();
  IdTCPClientDisconnected();
}

void Toprosdevice::Execute() {
  const TLinkTimings& T = Link_timings();
  Log(" Execute");
  Log(" Create thread " + Host_Thread);
  // The links connect only once the rest of the server runs; a stop request ends the wait.
  bool stopped = false;
  while (!Start_opros_for_modbus_slave.load())
    if (SleepMs(T.gatePollMs)) {
      stopped = true;
      break;
    }
  if (!stopped) {
    Log(" Start thread");
    // Silence is counted from here, so the wait for the server's start does not count towards
    // silenceMs.
    Date_TimeLast_OTVET_Good = platform::Now();
    Is_Connect = false;
    stopped = SleepMs(T.firstPauseMs);
  }
  if (!stopped) {
    try {
      IdTCPClient_Thread = std::make_unique<platform::TcpClient>(&StopToken());
      IdTCPClient_Thread->Host = Host_Thread;
      IdTCPClient_Thread->Port = Port_Thread & 0xFFFF;
      IdTCPClient_Thread->ReadTimeout = T.readTimeoutMs;
      IdTCPClient_Thread->ConnectTimeout = T.firstConnectTimeoutMs;
      IdTCPClient_Thread->Connect();
      // A connect that succeeded is a connection, even when the peer has already hung up
      // again: that close is the silence rule's to handle, as for any later hang-up (asking
      // Connected() here would read the close and make the link retry at once, over and over).
      if (IdTCPClient_Thread->Handle() >= 0) {
        Log(" первое соединение с " + Where() + " установлено");
        Log(" On_Connect " + Where() + " установлено");
        Date_TimeLast_OTVET_Good = platform::Now();
        Is_Connect = true;
      }
      must_connect = false;
    } catch (const std::exception& e) {
      const std::string msg = e.what();
      Log(" ошибка первого соединения с " + Where() + " " + (msg.empty() ? std::string() : "  " + msg));
      // Restarting both clocks makes polling wait retryAfterMs before the next attempt, and
      // silenceMs before its silence rule acts.
      Date_TimeLast_OTVET_Good = platform::Now();
      Is_Connect = false;
      Date_TimeLast_CONNECT_BAD = platform::Now();
    }
    while (true) {
      try {
        // An exception from polling skips the sleep and its stop test, so the Terminated test at
        // the end of the loop is what ends it in that case.
        polling();
        if (SleepMs(Number_of_Thread == 3 ? T.passPauseLink3Ms : T.passPauseMs)) break;
      } catch (...) {
      }
      if (Terminated()) break;
    }
  }
  Log(" поток завершается " + Where() + " ", true);
  must_Disconnect = false;
  try {
    DisconnectClient();
  } catch (...) {
  }
  IdTCPClient_Thread.reset();
}

void Toprosdevice::polling() {
  const TLinkTimings& T = Link_timings();
  // Date_TimeLast_CONNECT_BAD is also set after a reconnect that worked, so the delay runs from
  // the latest attempt made here, good or bad. A link dropped long after that attempt is retried
  // on the next pass.
  if (!Is_Connect && MoreThanAfter(Date_TimeLast_CONNECT_BAD, T.retryAfterMs)) must_connect = true;
  // The silence clock is restarted by received data, by a connection attempt, good or failed, and
  // by a drop.
  if (MoreThanAfter(Date_TimeLast_OTVET_Good, T.silenceMs)) must_Disconnect = true;
  if (must_connect) {
    try {
      Log(" пробую убрать соединение " + Where() + " ");
      DisconnectClient();
      if (SleepMs(T.dropPauseMs)) {
        must_connect = false;
        return;
      }
      Log(" пробую соединиться с " + Where() + " ");
      // The client is missing when its creation in Execute threw; the throw here sends that case
      // through the same failure path as a failed connect.
      if (!IdTCPClient_Thread) throw platform::TcpError("no client");
      IdTCPClient_Thread->ConnectTimeout = T.connectTimeoutMs;
      IdTCPClient_Thread->Connect();
      must_connect = false;
      Date_TimeLast_CONNECT_BAD = platform::Now();
      Log(" соединение с " + Where() + " установлено");
      Date_TimeLast_OTVET_Good = platform::Now();
      // The silence rule above may have asked for a drop in this same pass; left set, the flag
      // would close the new connection a few steps further down.
      must_Disconnect = false;
    } catch (...) {
      Log(" не удалось соединиться с " + Where() + " ");
      Date_TimeLast_OTVET_Good = platform::Now();
      Date_TimeLast_CONNECT_BAD = platform::Now();
    }
    must_connect = false;
  }
  if (must_Disconnect) {
    try {
      Date_TimeLast_OTVET_Good = platform::Now();
      DisconnectClient();
      Log(" соединение с " + Where() + " разорвано");
      // Cleared only after the drop went through, so a Disconnect that throws is tried again on
      // the next pass.
      must_Disconnect = false;
      Is_Connect = false;
    } catch (...) {
      Log(" не удалось разорвать соединение с " + Where() + " ");
    }
  }
  try {
    // After a reconnect this is where Is_Connect turns true. A negative answer does not turn it
    // false; that is left to the disconnect path.
    if (IdTCPClient_Thread && IdTCPClient_Thread->Connected()) Is_Connect = true;
  } catch (...) {
  }
  if (MoreThanAfter(Date_Time_Period_test, T.heartbeatMs)) {
    Log(" периодическая запись в лог " + Where() + " ");
    Date_Time_Period_test = platform::Now();
  }
  Read_str = ReadText();
  if (!Read_str.empty()) Date_TimeLast_OTVET_Good = platform::Now();
}

std::string Toprosdevice::ReadText() {
  std::string text;
  try {
    platform::TcpClient* c = IdTCPClient_Thread.get();
    if (c && c->Connected()) {
      // ReadByte takes the first byte and the rest is whatever is buffered by then: of 5 bytes
      // arriving together, 4 are left for ReadAvailable. text lives outside the try, so a byte
      // already read survives a later exception and still restarts the silence clock.
      text.push_back(static_cast<char>(c->ReadByte()));
      const size_t more = c->InputBufferSize();
      Log(" BufferSize " + std::to_string(more) + "  " + StrToH(text));
      std::string rest(more, '\0');
      const size_t got = c->ReadAvailable(reinterpret_cast<uint8_t*>(rest.data()), more);
      text.append(rest, 0, got);
    }
  } catch (...) {
    // A read time-out is the idle case.
  }
  if (!text.empty()) {
    Date_TimeLast_OTVET_Good = platform::Now();
    Log(" <- " + StrToH(text));
  }
  // Taken on the idle and unconnected paths too, which keeps passes from following each other
  // without a gap.
  SleepMs(Link_timings().afterReadMs);
  return text;
}

void Start_Threads() {
  Arrays_and_varibles::Kol_Threads = 0;
  const std::string appDir = Application_path + "/";
  struct LinkConf {
    const std::string* host;
    const int32_t* port;
    const bool* on;
  } links[3] = {{&MBslave_client_IP_v, &MBslave_client_port, &MBslave_client},
                {&MBslave_client_IP2_v, &MBslave_client_port2, &MBslave_client2},
                {&iec104_client_IP, &iec104_client_port, &iec104_client_v}};
  for (int k = 1; k <= 3; ++k) {
    Arrays_and_varibles::Kol_Threads = k;
    // All three links get an object and a table slot, even when switched off. Host and port are
    // copied now, so a later settings change does not reach an existing link.
    auto* t = new Toprosdevice();
    t->Number_of_Thread = k;
    t->Host_Thread = *links[k - 1].host;
    t->Port_Thread = *links[k - 1].port;
    t->App_path = appDir;
    Opros_device1[k] = t;
  }
  // A separate loop, so the table is complete before the first link runs.
  for (int k = 1; k <= 3; ++k)
    if (*links[k - 1].on) Opros_device1[k]->Start();
}
