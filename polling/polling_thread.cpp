// The polling thread's body: the sweeps over its devices, each device's pass, the pending
// write, and the end of the thread.
#include "polling/polling_thread.h"

#include <sched.h>
#include <sys/prctl.h>

#include <exception>
#include <mutex>

#include "core/arrays_vars.h"
#include "polling/link_factory.h"

std::array<TOpros_device*, kMaxPollingThreads + 1> Opros_device_modbus{};

TOpros_device::TOpros_device() {
  master.SetBeforeSend([this] {
    if (channel.Nomer_List_Of_Sootv_prozr > 0) channel.ServeTransparentChannel();
  });
  SizeDeviceTables(0);
}

TOpros_device::~TOpros_device() {
  Stop();
  ClosePortAndConnection();
}

void TOpros_device::SizeDeviceTables(int32_t k) {
  ModBus_dev_Thread.resize(static_cast<size_t>(k) + 3);
  poller.SizeDeviceTables(k);
}

TLineLink& TOpros_device::Link() {
  if (!link_) SetLink(MakeLineLink(*this, pacer));
  return *link_;
}

void TOpros_device::SetLink(std::unique_ptr<TLineLink> link) {
  link_ = std::move(link);
  master.SetLink(link_.get());
}

void TOpros_device::ClosePortAndConnection() {
  if (link_) link_->Close();
}

void TOpros_device::Execute() {
  const PollingTimings& T = Polling_timings();
  // The thread's waits are the protocol's timing: keep the kernel's timer slack (50 us by
  // default, per wait) out of them.
  ::prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
  // The line threads do not preempt each other on waking (nor anything else): a thread woken
  // by its reply or its time runs when the thread on the core blocks, at most a scheduler
  // slice later. A preempted thread could be holding scrit_sect_modbus, and every other line
  // would then wait for the whole queue of its core.
  const sched_param batch{};
  ::sched_setscheduler(0, SCHED_BATCH, &batch);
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

  TLineLink& link = Link();
  step("init", [&] { units.Init_Types_devs(); });
  bool stopped = SleepMs(T.startPauseMs) || SleepMs(T.startPauseMs);
  if (!stopped) {
    link.AdjustReplyWait();
    ExchangeLog("Start Thread");
    poller.ResetCycles();
    for (int k = 1; k <= Kol_Devices_In_Thread; ++k) {
      ModBus_dev_Thread[k].Last_Date_Synchr_Time_BZP = 0;
      ModBus_dev_Thread[k].Kol_Oscills_ = 0;
    }
    step("LoadParamSEPAM", [&] { units.LoadParamSEPAM(Number_of_Thread); });
    step("connect", [&] { link.Connect(); });
    ExchangeLog(" Start Thread " + Port_Name);
    master.Alarm = false;
    poller.Tekush_Nomer = 1;
    if (Kol_Devices_In_Thread >= 1) step("open port", [&] { master.Ready(ModBus_dev_Thread[1]); });

    while (!Terminated()) {
      for (int k = 1; k <= Kol_Devices_In_Thread; ++k) {
        if (Terminated()) break;
        if (pacer.TakePause(T.devicePauseMs)) break;
        poller.Tekush_Nomer = k;
        if (WritePending()) break;
        // The log lines are built only when the exchange log is on (every pass goes here).
        if (Save_Obmen_v_File) ExchangeLog(" Start Poling device " + ModBus_dev_Thread[k].Name);
        poller.Opros_device();
        if (Save_Obmen_v_File) ExchangeLog(" End Poling device  " + ModBus_dev_Thread[k].Name);
        if (Terminated() || WritePending()) break;
        // A protection unit marked for it hands out its next disturbance record after its pass.
        const TModBus_dev& D = ModBus_dev_Thread[k];
        if (D.Download_oscill && D.Type_device >= 1 && D.Type_device <= 6 && !poller.Alarms[k].Alarm)
          step("Download_oscill_sepam", [&] { units.Download_oscill_sepam(k); });
        if (Terminated() || WritePending()) break;
      }
      if (Kol_Devices_In_Thread < 1 && pacer.TakePause(T.devicePauseMs)) break;
      step("CheckForWriete", [&] { writes.CheckForWriete(); });
      if (!Start_opros) {
        ClosePortAndConnection();
        return;
      }
    }
  }
  ClosePortAndConnection();
  ExchangeLog(" End Thread " + Port_Name);
}
