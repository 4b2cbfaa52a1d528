// The polling thread's body, its per-device pass and the hand-over of a group to the tags.
#include "polling/polling_thread.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <mutex>

#include "core/arrays_vars.h"
#include "core/service_log.h"
#include "platform/date_time.h"
#include "platform/log_text.h"
#include "platform/tcp_client.h"

PollingTimings& Polling_timings() {
  static PollingTimings t;
  return t;
}

std::array<TOpros_device*, kMaxPollingThreads + 1> Opros_device_modbus{};

TOpros_device::TOpros_device() {
  P_SEND_BUFF = SEND_BUFF.data();
  P_READ_BUFF = READ_BUFF.data();
  Pd_temp = d_temp.data();
  SizeDeviceTables(0);
}

TOpros_device::~TOpros_device() {
  Stop();
  ClosePortAndConnection();
}

void TOpros_device::SizeDeviceTables(int32_t k) {
  const size_t n = static_cast<size_t>(k) + 3;
  ModBus_dev_Thread.resize(n);
  Alarms.resize(n);
  Tek_Cicle_opros.resize(n);
}

bool TOpros_device::IsDev_inThisThread(int32_t dev) const {
  for (int k = 1; k <= Kol_Devices_In_Thread; ++k)
    if (ModBus_dev_Thread[k].NomerPC == dev) return true;
  return false;
}

void TOpros_device::Pause(int ms) { Pause(ms, std::chrono::steady_clock::now()); }

void TOpros_device::Pause(int ms, std::chrono::steady_clock::time_point from) {
  pauseEnd_ = (pauseEnd_ > from ? pauseEnd_ : from) + std::chrono::milliseconds(ms);
}

bool TOpros_device::TakePause(int64_t extraMs, bool onTime) {
  const auto now = std::chrono::steady_clock::now();
  const auto end = (pauseEnd_ > now ? pauseEnd_ : now) + std::chrono::milliseconds(extraMs);
  pauseEnd_ = {};
  lastPauseEnd_ = end;
  if (!(end > now)) return Terminated();
  // A pause before a wire action ends on time, not a wake-up latency late.
  return onTime ? SleepUntilOnTime(end) : StopToken().SleepUntil(end);
}

void TOpros_device::ExchangeLog(const std::string& text) const {
  if (!Save_Obmen_v_File) return;
  Oprocdevice::LogToFile2(platform::TimeToStr(platform::Now()) + text,
                          "Thread" + std::to_string(Number_of_Thread) + ".txt");
}

void TOpros_device::LogServiceError(const char* step, const std::string& what) const {
  // A device can fail the same way on every exchange: one line a minute per line and step.
  static TKeyedLogLimiter log;
  log.Log(std::to_string(Number_of_Thread) + step, "Ошибка опроса " + Port_Name + " (поток " +
                                                      std::to_string(Number_of_Thread) + ", " + step +
                                                      "): " + platform::ForLog(what));
}

namespace {

// A write for one of this thread's devices waits in the slot.
bool WritePendingFor(const TOpros_device& th) {
  int32_t w = Nomer_dev_WRITE.load();
  return w != 0 && th.IsDev_inThisThread(w);
}

// Raises the shared reply wait at thread start: below 5 ms to 10, on TCP below 50 to 60.
void AdjustReplyWait(bool tcp) {
  int32_t v = ModBus_Devs_Timeout.load();
  while (true) {
    int32_t nv = v;
    if (nv < 5) nv = 10;
    if (tcp && nv < 50) nv = 60;
    if (nv == v || ModBus_Devs_Timeout.compare_exchange_weak(v, nv)) return;
  }
}

}  // namespace

void TOpros_device::Execute() {
  const PollingTimings& T = Polling_timings();
  // The thread's waits are the protocol's timing: keep the kernel's timer slack (50 us by
  // default, per wait) out of them.
  ::prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
  P_SEND_BUFF = SEND_BUFF.data();
  P_READ_BUFF = READ_BUFF.data();
  Pd_temp = d_temp.data();
  auto step = [&](const char* name, auto&& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      LogServiceError(name, e.what());
    } catch (...) {
      LogServiceError(name, "unknown error");
    }
  };

  // Whatever way the body ends, its devices are no longer served: writes for them are dropped.
  struct Unserve {
    TOpros_device& th;
    ~Unserve() {
      for (int k = 1; k <= th.Kol_Devices_In_Thread; ++k) {
        const int32_t d = th.ModBus_dev_Thread[k].NomerPC;
        if (d >= 1 && d <= kMaxModBusDev) Dev_polled[d] = false;
      }
    }
  } unserve{*this};

  step("init", [&] { Init_Types_devs(); });
  bool stopped = SleepMs(T.startPauseMs) || SleepMs(T.startPauseMs);
  if (!stopped) {
    AdjustReplyWait(RTU_TCP_Thread > 0);
    ExchangeLog("Start Thread");
    for (int k = 1; k <= Kol_Devices_In_Thread; ++k) {
      Tek_Cicle_opros[k] = 0;
      ModBus_dev_Thread[k].Last_Date_Synchr_Time_BZP = 0;
      ModBus_dev_Thread[k].Kol_Oscills_ = 0;
    }
    step("LoadParamSEPAM", [&] { LoadParamSEPAM(Number_of_Thread); });
    if (RTU_TCP_Thread > 0) step("connect", [&] { ConnectTcpAtStart(); });
    ExchangeLog(" Start Thread " + Port_Name);
    ComPortIsOpen = false;
    Alarm = false;
    Tekush_Nomer = 1;
    if (Kol_Devices_In_Thread >= 1) step("open port", [&] {
        OpenCOMPort();
        SetupCOMPort();
      });

    while (!Terminated()) {
      for (int k = 1; k <= Kol_Devices_In_Thread; ++k) {
        if (Terminated()) break;
        if (TakePause(T.devicePauseMs)) break;
        Tekush_Nomer = k;
        if (WritePendingFor(*this)) break;
        // The log lines are built only when the exchange log is on (every pass goes here).
        if (Save_Obmen_v_File) ExchangeLog(" Start Poling device " + ModBus_dev_Thread[k].Name);
        Opros_device();
        if (Save_Obmen_v_File) ExchangeLog(" End Poling device  " + ModBus_dev_Thread[k].Name);
        if (Terminated() || WritePendingFor(*this)) break;
        // A protection unit marked for it hands out its next disturbance record after its pass.
        const TModBus_dev& D = ModBus_dev_Thread[k];
        if (D.Download_oscill && D.Type_device >= 1 && D.Type_device <= 6 && !Alarms[k].Alarm)
          step("Download_oscill_sepam", [&] { Download_oscill_sepam(k); });
        if (Terminated() || WritePendingFor(*this)) break;
      }
      if (Kol_Devices_In_Thread < 1 && TakePause(T.devicePauseMs)) break;
      step("CheckForWriete", [&] { CheckForWriete(); });
      if (!Start_opros) {
        ClosePortAndConnection();
        return;
      }
    }
  }
  ClosePortAndConnection();
  ExchangeLog(" End Thread " + Port_Name);
}

void TOpros_device::Opros_device() {
  const PollingTimings& T = Polling_timings();
  const int d = Tekush_Nomer;
  if (d < 1 || d > Kol_Devices_In_Thread) return;
  TModBus_dev& D = ModBus_dev_Thread[d];

  uint16_t c = static_cast<uint16_t>(Tek_Cicle_opros[d] + 1);
  if (c >= 65000) c = 0;
  if (Alarms[d].Alarm) c = 0;
  Tek_Cicle_opros[d] = c;
  if (Alarms[d].Alarm && Alarms[d].Last_opros_Time > 4000.0 &&
      platform::Now() < Alarms[d].Last_opros_Time + D.Timeout_Vosstan_Svyaz / 86400.0)
    return;

  try {
    for (int g = 1; g <= D.Kol_Groups_REG_MB; ++g) {
      if (Terminated() || WritePendingFor(*this)) break;
      Tekush_Nomer_REGISTRA_MB = g;
      if (D.Takt_Oprosa[g] < 2) D.Takt_Oprosa[g] = 1;
      const uint16_t counter = Tek_Cicle_opros[d];
      if (!(counter % D.Takt_Oprosa[g] == 0 || counter == 1)) continue;
      const int32_t kind = D.Group_of_REG[g].Type_OF_REG;
      const std::array<int32_t, kImageSize>* image = nullptr;
      switch (kind) {
        case 0:
          Poling0();
          image = &REG0;
          break;
        case 1:
          Poling1();
          image = &REG1;
          break;
        case 3:
        case 4:
        case 5:
          Tekush_TypeXXXX = kind;
          Poling4();
          image = &REG4;
          break;
        default:
          continue;
      }
      Tekush_Alarm = Alarm;
      // The whole image (entries 1..525) goes over; the link reads only the group's entries.
      std::copy(image->begin() + 1, image->end(), REG_TO_OPC.begin() + 1);
      Alarms[d].Alarm = Alarm;
      Alarms[d].Last_opros_Time = platform::Now();
      Out_To_OPC();
    }
    if (D.Type_device == 5 &&
        D.Last_Date_Synchr_Time_BZP + T.bzpSyncPeriodMs / platform::kMsPerDay < platform::Now()) {
      Synchr_time_BZP(d, BzpPassword(D.pwd_bzp));
      D.Last_Date_Synchr_Time_BZP = platform::Now();
    }
  } catch (const std::exception& e) {
    LogServiceError(("устройство " + D.Name).c_str(), e.what());
  } catch (...) {
    LogServiceError(("устройство " + D.Name).c_str(), "unknown error");
  }
  ExchangeLog(" End oprosdev ");
  Pause(T.passEndPauseMs);
}

void TOpros_device::Out_To_OPC() {
  std::lock_guard<std::mutex> g(scrit_sect_modbus);
  Out_To_OPC_m(*this);
}

void TOpros_device::ClosePortAndConnection() {
  if (ComPortIsOpen && RTU_TCP_Thread == 0 && ComFile >= 0) {
    ::close(ComFile);
  }
  if (RTU_TCP_Thread == 0) {
    ComFile = Fhandle = -1;
    ComPortIsOpen = false;
  }
  try {
    if (IdTCPClient_Thread) IdTCPClient_Thread->Disconnect();
  } catch (...) {
  }
  IdTCPClient_Thread.reset();
}
