// Places the devices into polling threads at service start and stops the threads at stop.
#include "core/arrays_vars.h"
#include "core/service_log.h"
#include "polling/link_factory.h"
#include "polling/polling_service.h"
#include "polling/polling_thread.h"
#include "polling/transparent_channels.h"

namespace {

// Groups the configured devices into polling threads by the line they share, and takes the threads
// down again at stop. Start_RM4471 walks the devices in index order, adds each to the last thread
// ThreadMatches accepts or creates a new one, and starts the threads once the tables are filled.
// Thread and device numbers count from 1, with Kol_Threads as the last used index of
// Opros_device_modbus. The transparent channels start last because they look up threads by
// Port_Name, and they stop after the threads have ended.
bool ThreadMatches(const TOpros_device& th, const TModBus_dev& dev) {
  if (dev.tcp_client_mode_c) return th.Port_Thread == dev.PortTCP && th.RTU_TCP_tcp_cl_mode;
  if (DeviceOnSerialLine(dev.RTU_TCP)) return th.Port == dev.Port;
  return th.Port == dev.IP_adress && th.Port_Thread == dev.PortTCP;
}

void AddDevice(TOpros_device& th, int32_t d) {
  const int32_t k = th.Kol_Devices_In_Thread + 1;
  // The count is raised before the tables are sized and slot k is filled; the first device lands
  // in slot 1.
  th.Kol_Devices_In_Thread = k;
  th.SizeDeviceTables(k);
  th.ModBus_dev_Thread[k] = ModBus_dev[d];
  // NomerPC holds the index in ModBus_dev, which is how Dev_polled is later marked from the
  // thread's own device list.
  th.ModBus_dev_Thread[k].NomerPC = d;
  th.NomerTelefona_Thread[k] = NomerTelefona[d];
}

}  // namespace

namespace {

void EmptyWriteQueue() {
  std::lock_guard<std::mutex> g(Write_slot_lock);
  Kol_BuferWrite = 0;
}

}  // namespace

std::string Start_RM4471() {
  EmptyWriteQueue();
  Arrays_vars::Kol_Threads = 0;
  Create_Reg_Map();
  for (int d = 1; d <= Kol_ModBus_dev && d <= kMaxModBusDev; ++d) {
    const TModBus_dev& dev = ModBus_dev[d];
    int j = 0;
    for (int t = 1; t <= Arrays_vars::Kol_Threads; ++t)
      if (ThreadMatches(*Opros_device_modbus[t], dev)) j = t;
    if (j > 0) {
      TOpros_device& th = *Opros_device_modbus[j];
      if (th.Kol_Devices_In_Thread >= kMaxDevicesInThread) {
        LogService("Устройство " + dev.Name + " не опрашивается: на линии " + th.Port_Name + " уже " +
                   std::to_string(kMaxDevicesInThread) + " устройств");
        continue;
      }
      th.RTU_TCP_Thread = dev.RTU_TCP;
      AddDevice(th, d);
      continue;
    }
    if (Arrays_vars::Kol_Threads >= kMaxPollingThreads) {
      LogService("Устройство " + dev.Name + " не опрашивается: уже " + std::to_string(kMaxPollingThreads) +
                 " потоков опроса");
      continue;
    }
    const int32_t n = Arrays_vars::Kol_Threads + 1;
    auto* th = new TOpros_device();
    Opros_device_modbus[n] = th;
    Arrays_vars::Kol_Threads = n;
    th->channel.Nomer_List_Of_Sootv_prozr = 0;
    th->Number_of_Thread = n;
    const bool serial = DeviceOnSerialLine(dev.RTU_TCP);
    th->Port = serial ? dev.Port : dev.IP_adress;
    th->Port_Name = th->Port;
    if (!serial) th->Port_Name = th->Port + ":" + std::to_string(dev.PortTCP);
    th->RTU_TCP_Thread = dev.RTU_TCP;
    AddDevice(*th, d);
    if (!serial && !dev.IP_adress.empty() && Use_Indy) {
      th->Host_Thread = dev.IP_adress;
      th->Port_Thread = dev.PortTCP;
    }
  }
  // Starting waits until all devices are placed, so no running thread has its tables resized here.
  for (int t = 1; t <= Arrays_vars::Kol_Threads; ++t) {
    TOpros_device& th = *Opros_device_modbus[t];
    for (int k = 1; k <= th.Kol_Devices_In_Thread; ++k) Dev_polled[th.ModBus_dev_Thread[k].NomerPC] = true;
    th.Start();
  }
  return Start_Prozr_ch_indy();
}

void Stop_RM4471() {
  EmptyWriteQueue();
  const int32_t n = Arrays_vars::Kol_Threads;
  // Every thread is told to end before the first wait, so they wind down together and not one
  // after another.
  for (int t = 1; t <= n; ++t)
    if (Opros_device_modbus[t]) Opros_device_modbus[t]->Terminate();
  for (int t = 1; t <= n; ++t) {
    TOpros_device* th = Opros_device_modbus[t];
    Opros_device_modbus[t] = nullptr;
    if (th) {
      th->WaitFor();
      delete th;
    }
  }
  Arrays_vars::Kol_Threads = 0;
  for (auto& p : Dev_polled) p = false;
  Stop_Prozr_ch_indy();
}
