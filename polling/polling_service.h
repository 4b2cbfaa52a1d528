// What the server core calls of device polling.
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "platform/date_time.h"
#include "platform/owned_thread.h"

// Reads Modbus.cfg into the device table.
void LoadRM4471_From_File(const std::string& path);
// Reads Modbus.cfg bytes into scratch tables (the device table is not touched, nothing is
// logged); false with the reason and its line when the loader would not read them whole.
bool Check_Modbus_cfg(std::string_view data, std::string& why);
// Binds tags to device registers by AppName/TopicName.
void Create_link_tx();
// Places devices into polling threads and starts them and the transparent channels; gives
// back an empty text, or the start error of the last channel that failed (each earlier one is
// logged on its own line), which the service start logs after kChannelStartError.
std::string Start_RM4471();
inline const char* const kChannelStartError = "Ошибка прозрачных каналов: ";
// Empties the write queue, stops and joins every polling thread, stops the channels.
void Stop_RM4471();
// One timer tick: moves the oldest queued Modbus write into the free write slot.
void M_Timer_BuferTimer();
// The Modbus sink of the write request.
int Write_To_MB(int nomer_tx, const std::string& value);

// The waits of the outgoing TCP client links (ms); tests may shorten them before links start.
struct TLinkTimings {
  int gatePollMs = 100;
  int firstPauseMs = 1200;
  int firstConnectTimeoutMs = 10000;
  int connectTimeoutMs = 15000;
  int readTimeoutMs = 111;
  int retryAfterMs = 30000;   // a failed link is reconnected once this much has passed
  int silenceMs = 50000;      // a link that received nothing this long is dropped
  int heartbeatMs = 60000;
  int dropPauseMs = 100;
  int afterReadMs = 3;
  int passPauseMs = 50;
  int passPauseLink3Ms = 160;
};
TLinkTimings& Link_timings();

namespace platform {
class TcpClient;
}

// An outgoing TCP client link thread: keeps one connection to its peer, reads and discards
// what arrives, drops a silent connection and connects again. It runs until it is stopped.
class Toprosdevice : public platform::OwnedThread {
 public:
  Toprosdevice();
  ~Toprosdevice() override;
  std::string App_path;
  std::string Host_Thread;
  int Port_Thread = 0;
  int Number_of_Thread = 0;
  // State of the link (its own thread's; tests read it once the thread has ended).
  std::string Read_str;
  platform::TDateTime Date_TimeLast_CONNECT_BAD = 0;
  platform::TDateTime Date_TimeLast_OTVET_Good = 0;
  platform::TDateTime Date_Time_Period_test = 0;
  bool must_connect = false;
  bool must_Disconnect = false;
  bool Is_Connect = false;

  // Each character as its code in upper-case hexadecimal, each followed by a blank.
  static std::string StrToH(const std::string& text);

 protected:
  void Execute() override;

 private:
  void polling();
  std::string ReadText();
  // Closes an open connection; the disconnect notification runs when one was open.
  void DisconnectClient();
  void IdTCPClientDisconnected();
  void Log(const std::string& text, bool always = false) const;
  std::string Where() const;

  std::unique_ptr<platform::TcpClient> IdTCPClient_Thread;
};

// The link threads, entries 1..3 used.
extern Toprosdevice* Opros_device1[11];
// Creates the three link threads and starts those whose project switch is on.
void Start_Threads();
