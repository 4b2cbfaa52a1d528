// A polling line: one serial port or TCP endpoint with the devices the thread set-up placed on
// it. The polling thread is one; its parts (the link, the requests, the poller, the write path,
// the protection units and the transparent channel) read the line and pace their waits by it.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/owned_thread.h"
#include "polling/device_table.h"

// The waits of the polling threads, in milliseconds unless named otherwise. The defaults are
// the product's; tests may shorten them in-process before threads start.
struct PollingTimings {
  int startPauseMs = 100;          // twice at thread start
  int devicePauseMs = 6;           // before each device of a sweep
  int passEndPauseMs = 1;          // at the end of each device pass
  int tcpReadTimeoutMs = 6000;     // per awaited byte on TCP
  int tcpConnectTimeoutMs = 10000;
  int reconnectAfterMs = 35000;    // a closed connection is reopened this long after the last good write
  int notConnectedWaitMs = 800;
  int dropBeforeReconnectMs = 200;
  int partialReplyExtraMs = 700;   // before completing a partial RTU-over-TCP reply
  int afterTcpSendMs = 10;
  int beforeTcpReadMs = 8;
  int afterReceiveMs = 3;
  int serialRereadMs = 120;        // after a failed or oversized serial read
  int channelPassMs = 2;           // per pass of the transparent-channel service
  int bzpSyncPeriodMs = 71000;     // clock setting of protection units
  int bzpWritePauseMs = 10;        // after each clock register written
  int oscillMaxMs = 14 * 60 * 1000;  // longest disturbance-record transfer
  int maxQueuedWriteAgeMs = 60000;   // a queued write older than this when its turn comes is dropped
  int writeLogPeriodMs = 60000;      // failed or dropped writes of a device and reason: one line per period
};
PollingTimings& Polling_timings();

constexpr int kMaxPollingThreads = 90;
constexpr int kMaxDevicesInThread = 25;

// The line as the thread set-up fills it before the thread starts, and its exchange log.
class TPollingLine {
 public:
  int32_t Number_of_Thread = 0;
  std::string Port;       // serial device path, or the host of a TCP line
  std::string Port_Name;  // Port, or host:port; the name a transparent channel joins by
  int32_t RTU_TCP_Thread = 0;
  std::string Host_Thread;
  int32_t Port_Thread = 0;
  int32_t Kol_Devices_In_Thread = 0;
  // The thread's own copies of its devices, entries 1..Kol_Devices_In_Thread.
  std::vector<TModBus_dev> ModBus_dev_Thread = std::vector<TModBus_dev>(3);
  std::array<TNomerTelefona, kMaxDevicesInThread + 1> NomerTelefona_Thread{};

  bool IsDev_inThisThread(int32_t dev) const;
  // The position (1..K) of device `dev` of ModBus_dev on this line; 0 when it is not here.
  int32_t PositionOf(int32_t dev) const;
  // A write for one of the line's devices waits in the write slot.
  bool WritePending() const;

  // Exchange log: time of day + text into Thread<N>.txt when Save_Obmen_v_File is on.
  void ExchangeLog(const std::string& text) const;
  // A fault that may repeat on every exchange: one service-log line a minute per line and step.
  void LogServiceError(const char* step, const std::string& what) const;
};

// The pauses of a line. The fixed pauses between wire actions (after a send, after a receive,
// at the end of a pass, before a device) are gathered and taken as one wait right before the
// next wait or wire action, so a group costs two wake-ups of the thread instead of five; the
// line sees the same gaps. A pause runs from the moment it is asked for (or from the end of the
// pause before it), so the work done after it (the register-to-tag link after a receive)
// happens while the line has to stay quiet anyway instead of lengthening the cycle.
class TLinePacer {
 public:
  explicit TLinePacer(platform::OwnedThread& owner) : owner_(owner) {}
  void Pause(int ms) { Pause(ms, std::chrono::steady_clock::now()); }
  // A pause that runs from `from` (a moment on the wire already past) instead of now.
  void Pause(int ms, std::chrono::steady_clock::time_point from);
  // Takes the gathered pauses and `extraMs` more; `onTime`: the wait ends on time (it precedes a
  // wire action), otherwise it may end late. True when a stop was requested.
  bool TakePause(int64_t extraMs = 0, bool onTime = true);
  // Where the last TakePause ended (as planned).
  std::chrono::steady_clock::time_point LastPauseEnd() const { return lastPauseEnd_; }
  bool SleepMs(int64_t ms) { return owner_.SleepMs(ms); }
  bool Terminated() const { return owner_.Terminated(); }
  platform::StopSignal& StopToken() { return owner_.StopToken(); }

 private:
  platform::OwnedThread& owner_;
  std::chrono::steady_clock::time_point pauseEnd_{};
  std::chrono::steady_clock::time_point lastPauseEnd_{};
};
