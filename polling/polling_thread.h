// The polling thread: one per serial port or TCP endpoint. It sweeps its devices, reads their
// register groups over its link and hands each group to the register-to-tag link.
#pragma once
#include <termios.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/date_time.h"
#include "platform/owned_thread.h"
#include "polling/device_table.h"
#include "polling/frame_utils.h"

namespace platform {
class TcpClient;
}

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

// Serial settings in device-control form, before their translation to termios.
struct TDCB1 {
  uint32_t DCBlength = 0;
  uint32_t BaudRate = 0;
  int64_t Flags = 0;
  uint16_t wReserved = 0;
  uint16_t XonLim = 0;
  uint16_t XoffLim = 0;
  uint8_t ByteSize = 0;
  uint8_t Parity = 0;
  uint8_t StopBits = 0;
  char16_t XonChar = 0;
  char16_t XoffChar = 0;
  char16_t ErrorChar = 0;
  char16_t EofChar = 0;
  char16_t EvtChar = 0;
  uint16_t wReserved1 = 0;
};

// Translates device-control settings into the terminal record in place (fields it does not
// touch keep their values). Gives false when the baud rate is not a supported speed (the
// speed is then B0). `readTimeoutMs` is ModBus_Devs_Timeout, which sets VTIME.
bool DcbToTermios(const TDCB1& dcb, termios& t, int32_t readTimeoutMs);
// The Linux speed constant of a baud rate; false when the rate is not in the table.
bool BaudToSpeed(uint32_t baud, speed_t& speed);
// The settings key of a device: "baud=" + skorost + "parity=" + EON + "data=" + KolBit + "stop=" + OneOrTwo.
std::string SerialSettingsKey(const TModBus_dev& dev);

struct TAlarms {
  bool Alarm = false;
  platform::TDateTime Last_opros_Time = 0;
};

// One protection-unit type: its record list zone, request registers and exchange zone.
struct TTypes_devs {
  uint16_t REG_List_Oscill_in_dev = 0;
  uint16_t Words_count_List_Oscill_in_dev = 0;
  uint16_t REG_Write16_for_download_osc = 0;
  uint16_t REG_File_in_dev = 0;
  uint16_t Words_count_File_in_dev = 0;
  int32_t smesh_data_zapis_in_zone_ind = 0;
};

struct TGroupTelefons {
  std::string NomerTelefona;
  std::array<int32_t, 91> arr{};
  int32_t Kol_dev_on_telefon = 0;
};

constexpr int kMaxPollingThreads = 90;
constexpr int kMaxDevicesInThread = 25;
constexpr int kImageSize = 526;  // REG0, REG1, REG4: entries 1..525

class TOpros_device : public platform::OwnedThread {
 public:
  TOpros_device();
  ~TOpros_device() override;

  // Link
  int ComFile = -1;
  bool ComPortIsOpen = false;
  std::string Tekush_Config_string_ComPort;
  std::string Port;
  std::atomic<int32_t> Nomer_List_Of_Sootv_prozr{0};
  int32_t Kol_Devices_In_Thread = 0;
  std::vector<TModBus_dev> ModBus_dev_Thread;
  std::array<TNomerTelefona, kMaxDevicesInThread + 1> NomerTelefona_Thread{};
  int32_t Number_of_Thread = 0;
  int32_t Tekush_Nomer = 0;
  int32_t Tekush_TypeXXXX = 0;
  int32_t Tekush_Nomer_REGISTRA_MB = 0;
  bool Tekush_Alarm = false;
  std::string Nomer_Error;
  std::array<int32_t, 546> REG_TO_OPC{};
  std::array<int32_t, kImageSize> REG4{};
  std::array<int32_t, kImageSize> REG0{};
  std::array<int32_t, kImageSize> REG1{};
  std::vector<TAlarms> Alarms;
  bool Alarm = false;
  bool General_Alarm = false;
  int32_t RTU_TCP_Thread = 0;
  uint8_t rnd_int = 0;
  std::string Port_Name;
  std::unique_ptr<platform::TcpClient> IdTCPClient_Thread;
  platform::TDateTime Date_TimeLastOprosGood = 0;
  std::atomic<int32_t> Timeout_Prozr{0};
  std::string Host_Thread;
  int32_t Port_Thread = 0;
  std::vector<uint16_t> Tek_Cicle_opros;
  bool Now_Not_ModBus_TCP = false;
  // Frames: byte k of a frame is BUFF[k - 1].
  std::array<uint8_t, Oprocdevice::kFrameBufSize> SEND_BUFF{};
  std::array<uint8_t, Oprocdevice::kFrameBufSize> READ_BUFF{};
  uint8_t* P_SEND_BUFF = nullptr;
  uint8_t* P_READ_BUFF = nullptr;
  int32_t Len_SEND_BUFF = 0;
  int32_t Len_READ_BUFF = 0;
  std::array<uint8_t, Oprocdevice::kFrameBufSize> d_temp{};
  uint8_t* Pd_temp = nullptr;
  int Fhandle = -1;
  termios TermiosStruc{};
  TDCB1 DCB11;
  // Protection units, telephone groups and TCP-client mode (filled by their own steps).
  bool RTU_TCP_tcp_cl_mode = false;
  int32_t nomer_gsm_modem = 0;
  std::string Tek_Nomer_telefona;
  std::array<TGroupTelefons, 21> Array_nom_telef{};
  int32_t Kol_Array_nom_telef = 0;

  // The unit id and function code of the request in flight, taken from its RTU form before
  // any wrapping; a reply must match them.
  int32_t Req_Unit = -1;
  int32_t Req_Function = -1;

  // Thread body pieces (public so that tests can drive them on the calling thread).
  bool IsDev_inThisThread(int32_t dev) const;
  void Opros_device();
  void Out_To_OPC();

  // Serial port
  bool OpenCOMPort();
  bool SetupCOMPort();
  bool Config_port(int32_t baud, int32_t dataBits, char16_t parity, int32_t stopBits, bool xonXoff, bool rtsCts);
  bool SetCommState();
  void CloseCOMPort();
  void ClosePortAndConnection();

  // Frame transport
  void SendText_arr(uint8_t* buf);
  void SendText_arr_no_prozr(uint8_t* buf);
  void ReadText_arr();
  uint8_t* Make_Packet_ModBus_TCP_arr(uint8_t* buf);
  void Raspak_Packet_ModBus_TCP_ARRAY(uint8_t* buf);
  void Send_Text_To_indy_arr(uint8_t* buf);
  // Connects the TCP client at thread start (logs the outcome).
  void ConnectTcpAtStart();

  // Read requests
  void Poling0();
  void Poling1();
  void Poling4();
  void Poling4xxx_regs(int32_t unit, int32_t first, int32_t count);
  void AlarmCheck_Array();
  void Unpack0();
  void Unpack1();
  void Unpack4();

  // Writes (run on this thread for the write in the slot, or by the protection-unit steps).
  // Executes the pending write when its device is one of this thread's, then frees the slot.
  void CheckForWriete();
  // Function 5: coil `coil` (from 1) of the current device on (value != 0) or off.
  // The coil and register writes and the command frames give false when the write failed.
  bool Modbus_OutPut_0xxx_arr(int32_t coil, int32_t value);
  // Function 16: register `reg` (from 1) of the current device, encoded by data type 0..5;
  // `value` is the rounded value, `real_value` the value itself (type 5), word order 2 = high
  // word first.
  bool Out_To_Mb_4xxx_Th_arr(int32_t reserved, int32_t reg, int64_t value, int32_t data_type, double real_value,
                             int32_t word_order);
  // Function 6: one register of unit `unit`; the write slot is not touched.
  void Out_To_Mb_4xxx_Th_Fn6_arr(uint8_t unit, int32_t reg, int32_t value);
  // Function 16 of `count` (1..6) registers from `first`, and function 6, for unit `unit`.
  void Out_To_Mb_4xxx_fn16_Th(int32_t unit, int32_t first, int32_t count, const int32_t* values);
  void Out_To_Mb_4xxx_fn6_Th(int32_t unit, int32_t reg, int32_t value);
  // The prepared command frames of a tag: up to 10 hex frames separated by ';'.
  bool SendStrTU(const std::string& STR_tu);

  // Protection units.
  void LoadParamSEPAM(int32_t Number_of_Thread2);
  void Synchr_time_BZP(int32_t position, int32_t password);
  void Init_Types_devs();
  // Downloads at most one disturbance record of device position `Tek_nom`.
  void Download_oscill_sepam(int32_t Tek_nom);
  std::array<TTypes_devs, 31> Types_devs_{};
  std::vector<uint8_t> buf_osc;  // received record bytes from position 1 (sized on first use)

  // Serves the joined transparent channel before a request (part of SendText_arr).
  void ServeTransparentChannel();

  // Exchange log: time of day + text into Thread<N>.txt when Save_Obmen_v_File is on.
  void ExchangeLog(const std::string& text) const;
  // A frame for the exchange log; while a password write is on the wire only the header
  // bytes (up to the register address) are shown, the rest as "**".
  std::string DumpFrame(const uint8_t* buf, int32_t n, bool wrapped) const;
  // Checks a reply's unit, function and byte count against the request just sent; false
  // marks the exchange failed. dataBytes < 0: no byte-count field (writes).
  bool ReplyMatches(int32_t dataBytes) const;

  // Sizes the per-device tables for k devices (k + 3 entries).
  void SizeDeviceTables(int32_t k);

  // The fixed pauses between wire actions (after a send, after a receive, at the end of a
  // pass, before a device) are gathered and taken as one wait right before the next wait or
  // wire action, so a group costs two wake-ups of the thread instead of five; the line sees
  // the same gaps. A pause runs from the moment it is asked for (or from the end of the pause
  // before it), so the work done after it (the register-to-tag link after a receive) happens
  // while the line has to stay quiet anyway instead of lengthening the cycle. TakePause
  // gives true when a stop was requested.
  void Pause(int ms);
  // A pause that runs from `from` (a moment on the wire already past) instead of now.
  void Pause(int ms, std::chrono::steady_clock::time_point from);
  // `onTime`: the wait ends on time (it precedes a wire action); otherwise it may end late.
  bool TakePause(int64_t extraMs = 0, bool onTime = true);

 protected:
  void Execute() override;

 private:
  void PollOnce(int kind);
  // Sends the frame in SEND_BUFF, takes the reply and checks it (Alarm says how it went).
  void ExchangeFrame();
  // Opens the line, then exchanges a read request of `count` items from the 1-based `first`.
  void ReadRequest(int32_t unit, uint8_t fn, int32_t first, int32_t count);
  // Sends the frame in SEND_BUFF and checks the reply; once more on a serial link that got no
  // reply. False when the exchange failed.
  bool WriteExchange();
  // WriteExchange for a register write: the dump masked when `masked` (the frame carries the
  // password), the outcome noted, Alarm cleared afterwards.
  bool RegisterWriteExchange(bool masked);
  // Frees the write slot when it still holds the write this thread took.
  void FreeTakenWrite();
  // OpenCOMPort and SetupCOMPort for a write; false (with writeFailure_) when not ready.
  bool LinkReady();
  void NoteWriteOutcome(bool ok);
  std::string writeFailure_;

  uint64_t writeSeqTaken_ = 0;
  bool writeTaken_ = false;
  bool maskDump_ = false;
  void ReadSerial();
  void ReadTcp();
  bool SerialWaitReadable(int timeoutMs);
  void FlushInput();
  void LogServiceError(const char* step, const std::string& what) const;

  // End of the gathered pauses; none pending when not after the last TakePause.
  std::chrono::steady_clock::time_point pauseEnd_{};
  std::chrono::steady_clock::time_point lastPauseEnd_{};  // where the last TakePause ended (planned)
  std::string lastOpenRefusal_;
  std::string lastSetupRefusal_;
};

// A protection unit's password: pwd_bzp read as a decimal integer, else Default_pwd_bzp.
int32_t BzpPassword(const std::string& pwd);

// The polling threads, entries 1..Arrays_vars::Kol_Threads.
extern std::array<TOpros_device*, kMaxPollingThreads + 1> Opros_device_modbus;

// The register-to-tag link: converts the group the thread has just read (under
// scrit_sect_modbus, held by the caller).
void Out_To_OPC_m(TOpros_device& th);
void Out_To_OPC_m(int32_t n);
void Reg_TO_Tags2(int32_t d, int32_t g, bool a);
// Converts one register tag of a group of kind 0, 1, 3, 4 or 5 from its register (raw) and
// the next one (raw2, for 32-bit types): sets tag.Value (and a Mnogitel of 0 to 1) and gives
// the value the tag shows (scaled for register kinds).
double ConvertRegisterTag(TTAG_REG& tag, int32_t groupType, int32_t raw, int32_t raw2);

// Transparent channels' start and stop (filled by the transparent-channel part).
std::string Start_Prozr_ch_indy();
void Stop_Prozr_ch_indy();
