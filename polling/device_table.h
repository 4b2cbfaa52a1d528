// The device table loaded from Modbus.cfg, the transparent-channel table, the
// position-indexed value store, the hand-over buffer, the Modbus write slot and queue, and
// the polling-wide switches (the device-table module).
#pragma once
#include <array>
#include <chrono>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/engine.h"          // TSourceSteady
#include "core/settings_files.h"  // the exchange-log switches
#include "platform/date_time.h"

class TProzrChannelServer;

// TCP devices use a TCP client.
extern std::atomic<bool> Use_Indy;
// Number of configured Modbus devices.
extern int32_t Kol_ModBus_dev;

namespace Arrays_and_varibles {
// Number of outgoing TCP client link threads.
extern std::atomic<int32_t> Kol_Threads;
}  // namespace Arrays_and_varibles

// Limits of the tables.
constexpr int kMaxModBusDev = 160;
constexpr int kMaxTagsInGroup = 128;
constexpr int kMaxListOfSootv = 900;
constexpr int kMaxRegPosition = 15000;
constexpr int kMaxNomerTelefona = 1240;
constexpr int kMaxBuferWrite = 999;
constexpr int kMaxParamCfgSepam = 40;

// One register tag of a group.
struct TTAG_REG {
  std::string Name_Tag;
  std::string Comment_Tag;
  int32_t Nomer_Regist = 0;
  double Mnogitel = 0;
  double Smeshenie = 0;
  double Value = 0;
  uint8_t Nomer_bita = 0;
  int32_t Type_4xxx = 0;
  int32_t Rasp_WORDS_r = 0;
  int32_t Nomer_IN_Values = 0;
  int32_t Nomer_IN_Tx = 0;
  // The last update of the bound tag that found its texts already equal to what it brought,
  // with what it brought (value, or the failed link): the same again is skipped while the
  // tag's texts stay untouched. Kept beside the fields every poll reads (same cache lines).
  TSourceSteady Steady;
  double SteadyValue = 0;
  bool SteadyAlarm = false;
  std::string Nomer_Error_r;
  int32_t Invers = 0;
  std::string Data_for_On;
  std::string Data_for_Off;
};

// One register group, read with one request. TagS holds entries 0..Kol_TagS (0 unused).
struct TREG_MB {
  std::string Name;
  int32_t NachReg_Xxxx = 0;
  int32_t DlinaZaprosa_Xxxx = 0;
  int32_t Type_OF_REG = 0;
  int32_t Type_of4XXX = 0;
  int32_t Rasp_WORDS = 0;
  std::vector<TTAG_REG> TagS = std::vector<TTAG_REG>(1);
  int32_t Kol_TagS = 0;

  // Sizes TagS for n register tags (at most kMaxTagsInGroup) and sets Kol_TagS.
  void SetTagCount(int32_t n);
};

struct TParam_cfg_sepam {
  std::string before1;
  std::string after1;
};

// One remembered disturbance record of a protection unit: date[1..4] its time-stamp words.
struct TOscills_sepam {
  int32_t Nomer_ = 0;
  std::array<int32_t, 5> date{};
};
constexpr int kMaxOscillsRemembered = 69;

// One configured device. Group_of_REG and Takt_Oprosa hold entries 1..Kol_Groups_REG_MB
// (length Kol_Groups_REG_MB + 2).
struct TModBus_dev {
  std::string Name;
  std::vector<TREG_MB> Group_of_REG;
  std::vector<int32_t> Takt_Oprosa;
  int32_t Kol_Groups_REG_MB = 0;
  std::string Port;
  int32_t Nomer_dev = 0;
  int32_t skorost = 0;
  uint16_t Adress = 0;
  int32_t KolBit = 0;
  uint8_t OneOrTwo = 0;
  std::string EON;
  int32_t AdressOfUstr = 0;
  int32_t NomerPC = 0;
  int32_t Poz_Alarm_tx = 0;
  int32_t ValueREG5_TRUE = 0;
  int32_t ValueREG5_FALSE = 0;
  int32_t RTU_TCP = 0;
  int32_t PortTCP = 0;
  std::string IP_adress;
  int32_t Timeout_Vosstan_Svyaz = 0;
  bool tcp_client_mode_c = false;
  int32_t Type_device = 0;
  bool Download_oscill = false;
  std::array<TParam_cfg_sepam, kMaxParamCfgSepam + 1> Param_cfg_sepam{};
  int32_t Kol_Param_cfg_sepam = 0;
  platform::TDateTime Last_Date_Synchr_Time_BZP = 0;
  std::string pwd_bzp;
  // Disturbance-record download state (the polling thread's copy only).
  int32_t sepam_sz_files_cfg = 0;
  int32_t sepam_sz_files_data = 0;
  int32_t sepam_count_zapis = 0;
  std::array<uint16_t, 5> sepam_date_Last_zapis{};  // entries 1..4
  int32_t Kol_Oscills_ = 0;                          // remembered records, 0..69
  std::array<TOscills_sepam, 130> Oscills_sepam{};   // entries 1..Kol_Oscills_, oldest first

  // Sizes the group tables for g groups (entries 1..g, length g + 2) and sets the count.
  void SetGroupCount(int32_t g);
};

struct TNomerTelefona {
  std::string NomerTelefona;
  bool Connected = false;
};

// One transparent channel: a TCP server port whose client talks through to the devices of
// one polling thread. The byte counts are read by the polling thread outside the locks to
// decide whether there is work; they are changed only under their lock.
struct TList_Of_Sootv {
  std::string Name;
  int32_t TimeOut = 0;
  int32_t RTU_TCP = 0;
  std::string Comment;
  std::shared_ptr<TProzrChannelServer> id_serv;
  std::atomic<int32_t> kol_bytes_to_dev{0};
  std::atomic<int32_t> Kol_bytes_FROM_dev{0};
  std::array<uint8_t, 501> bytes_to_dev{};
  std::array<uint8_t, 501> bytes_FROM_dev{};
  std::mutex crit_sect_ls;
  std::mutex crit_sect_FROM_dev;
  int32_t TCPPort_OUT = 0;
};

// One queued Modbus write (Nomer_tx_WRITE: the written tag, for log lines).
struct TBuferWrite {
  int32_t Nomer_dev_WRITE = 0;
  int32_t Nomer_tx_WRITE = 0;
  int32_t Type_REG_WRITE = 0;
  int32_t NOMER_REG_WRITE = 0;
  int32_t nomer_Group_of_REG = 0;
  int32_t Type_REG_4XXXX_WRITE = 0;
  double VALUE_TO_WRITE = 0;
  int32_t Rasp_Word_r = 0;
  std::string Data_for_On_WRITE_buff;
  std::string Data_for_Off_WRITE_buff;
  std::chrono::steady_clock::time_point queued_at{};  // when it entered the queue
};

struct TIdent {
  int32_t Quality = 0;
};

// The device table, entries 1..Kol_ModBus_dev.
extern std::array<TModBus_dev, kMaxModBusDev + 1>& ModBus_dev;
// Milliseconds waited after a request before its reply is read (one value for all devices).
extern std::atomic<int32_t> ModBus_Devs_Timeout;
extern std::array<TNomerTelefona, kMaxNomerTelefona + 1>& NomerTelefona;
extern std::string folder_files_sepam;
// Transparent channels, entries 1..Kol_List_Of_Sootv.
extern std::array<TList_Of_Sootv, kMaxListOfSootv + 1>& List_Of_Sootv;
extern int32_t Kol_List_Of_Sootv;
// Value store and quality by register-tag position (written under scrit_sect_modbus).
extern std::array<double, kMaxRegPosition + 1>& Values;
extern std::array<TIdent, kMaxRegPosition + 1>& Idents;
// Register and bit images of a polling line: entries 1..525.
constexpr int kImageSize = 526;
// Hand-over copy of one polling thread's register buffer (under scrit_sect_modbus).
extern std::array<int32_t, 656> REG_TO_OPC_m;
// Held by a polling thread while one group's registers pass into the tag table.
extern std::mutex scrit_sect_modbus;
// Benchmarks only: when set, called at the start (false) and at the end (true) of each such
// hand-over, on the polling thread with scrit_sect_modbus held.
extern std::atomic<void (*)(bool end)> Hand_over_probe;

// The write slot and the write queue, guarded together by Write_slot_lock. A filled slot is
// published by storing Nomer_dev_WRITE last; the polling thread reads the other fields
// without the lock and frees the slot by clearing Nomer_dev_WRITE.
extern std::mutex Write_slot_lock;
extern std::atomic<int32_t> Nomer_dev_WRITE;
extern int32_t Type_REG_WRITE;
extern int32_t NOMER_REG_WRITE;
extern int32_t Type_REG_4XXXX_WRITE;
extern double VALUE_TO_WRITE;
extern int32_t Rasp_WORD_To_WRITE;
extern int32_t int_tempM;
extern int32_t int_tempM2;
extern std::string Data_for_On_WRITE;
extern std::string Data_for_Off_WRITE;
extern std::array<TBuferWrite, 1001>& BuferWrite;
extern std::atomic<int32_t> Kol_BuferWrite;
// The write in the slot: its sequence number (raised by every fill, so whoever frees the slot
// frees only the write it took) and the written tag (for log lines).
extern uint64_t Write_slot_seq;
extern int32_t Nomer_tx_WRITE;
// Devices that a running polling thread serves (index into ModBus_dev); a write for any other
// device is dropped instead of blocking the slot.
extern std::array<std::atomic<bool>, kMaxModBusDev + 1>& Dev_polled;

// The protection units' default write password (a four-digit number), used when a unit's
// pwd_bzp is not a number.
extern std::atomic<int32_t> Default_pwd_bzp;
// A protection unit's password: pwd_bzp read as a decimal integer, else Default_pwd_bzp.
int32_t BzpPassword(const std::string& pwd);
// The register that takes a protection unit's password: its values are never logged.
inline constexpr int32_t kPasswordRegister = 761;

// Gives every register tag of ModBus_dev its position Nomer_IN_Values (from 103 on; a tag
// past position 15000 gets 0 and keeps no value).
void Create_Reg_Map();

// Empties every table and global of this module (tests).
void ResetDeviceTable();
