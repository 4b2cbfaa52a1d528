// The link of a serial line: Modbus RTU frames on a serial port shared by the line's devices,
// set for the device being served (speed, data bits, parity, stop bits, raw mode, read
// interval) only when its settings differ from the last applied.
#pragma once
#include <termios.h>

#include <cstdint>
#include <string>

#include "polling/line_link.h"
#include "polling/polling_line.h"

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

class TSerialLink : public TLineLink {
 public:
  TSerialLink(const TPollingLine& line, TLinePacer& pacer) : line_(line), pacer_(pacer) {}
  ~TSerialLink() override { Close(); }

  bool Open() override { return OpenCOMPort(); }
  bool Setup(const TModBus_dev& dev) override { return SetupCOMPort(dev); }
  void Close() override;
  bool Connected() override { return ComPortIsOpen; }
  int32_t Exchange(const uint8_t* request, int32_t length, uint8_t* reply, TExchangeMode mode) override;
  void Flush() override;
  void Interrupt() override { pacer_.StopToken().Request(); }
  bool RepeatsSilentRequests() const override { return true; }

  bool OpenCOMPort();
  bool SetupCOMPort(const TModBus_dev& dev);
  bool Config_port(int32_t baud, int32_t dataBits, char16_t parity, int32_t stopBits, bool xonXoff, bool rtsCts);
  bool SetCommState();
  // The close step of a request: the port stays open between exchanges.
  void CloseCOMPort() {}

  int ComFile = -1;
  int Fhandle = -1;
  bool ComPortIsOpen = false;
  std::string Tekush_Config_string_ComPort;  // the settings last applied; empty at start
  termios TermiosStruc{};
  TDCB1 DCB11;

 private:
  // The reply: what has arrived the reply wait after the request, completed by further reads
  // while it is incomplete and more comes within a read interval of each read; -1 when a stop
  // cut it short.
  int32_t ReadSerial(uint8_t* reply);
  bool WaitReadable(int timeoutMs);

  const TPollingLine& line_;
  TLinePacer& pacer_;
  std::string lastOpenRefusal_;
  std::string lastSetupRefusal_;
};
