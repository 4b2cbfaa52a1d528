// The polling thread: one per serial port or TCP endpoint. It owns its line's link and sweeps
// the line's devices: the poller reads their register groups and hands them to the tags, the
// write path sends the pending write of the slot when it is for one of them, the protection
// units get their clocks set and their records fetched, and a joined transparent channel takes
// its turn before each request.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/owned_thread.h"
#include "polling/channel_forwarding.h"
#include "polling/line_link.h"
#include "polling/modbus_master.h"
#include "polling/poller.h"
#include "polling/polling_line.h"
#include "polling/protection_units.h"
#include "polling/write_path.h"
#include "polling/write_slot.h"

struct TGroupTelefons {
  std::string NomerTelefona;
  std::array<int32_t, 91> arr{};
  int32_t Kol_dev_on_telefon = 0;
};

class TOpros_device : public platform::OwnedThread, public TPollingLine {
 public:
  TOpros_device();
  ~TOpros_device() override;

  // Sizes the per-device tables for k devices (k + 3 entries).
  void SizeDeviceTables(int32_t k);
  // The line's link, made for its kind on first use (after the set-up has placed the devices).
  TLineLink& Link();
  // Puts another link in place of the one the kind would make (tests: a scripted line).
  void SetLink(std::unique_ptr<TLineLink> link);
  // The first connect of a TCP line at thread start (logs the outcome).
  void ConnectTcpAtStart() { Link().Connect(); }
  // Closes the serial port or the TCP connection.
  void ClosePortAndConnection();

  // Protection units, telephone groups and TCP-client mode (filled by their own steps).
  bool RTU_TCP_tcp_cl_mode = false;
  int32_t nomer_gsm_modem = 0;
  std::string Tek_Nomer_telefona;
  std::array<TGroupTelefons, 21> Array_nom_telef{};
  int32_t Kol_Array_nom_telef = 0;

  // The parts the thread delegates to, in the order they are built.
  TLinePacer pacer{*this};
  TTakenWrite taken;
  TModbusMaster master{*this, pacer};
  TWritePath writes{*this, pacer, master, taken};
  TProtectionUnits units{*this, pacer, master, writes};
  TPoller poller{*this, pacer, master, units};
  TChannelService channel{*this, pacer, master, taken};

 protected:
  void Execute() override;

 private:
  std::unique_ptr<TLineLink> link_;
};

// The polling threads, entries 1..Arrays_vars::Kol_Threads.
extern std::array<TOpros_device*, kMaxPollingThreads + 1> Opros_device_modbus;
