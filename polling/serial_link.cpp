// The serial link: the port's open rules, its settings per device and their termios
// translation, and the exchange of one RTU frame with the reply gathered within the waits.
#include "polling/serial_link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/service_log.h"
#include "polling/frame_utils.h"

using Oprocdevice::kFrameBufSize;

namespace {

struct RateEntry {
  uint32_t baud;
  speed_t speed;
};

// Linux speed constants are codes, not the rates themselves, so a rate must be looked up before it
// goes to cfsetispeed. Rate 0 is an entry too and counts as supported.
const RateEntry kRates[] = {
    {0, B0},           {50, B50},         {75, B75},         {110, B110},       {134, B134},
    {150, B150},       {200, B200},       {300, B300},       {600, B600},       {1200, B1200},
    {1800, B1800},     {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},
    {38400, B38400},   {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800},
    {500000, B500000}, {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000},
    {4000000, B4000000},
};

}  // namespace

// Only the result tells an unknown rate from rate 0, since both leave B0 in speed.
bool BaudToSpeed(uint32_t baud, speed_t& speed) {
  for (const RateEntry& r : kRates)
    if (r.baud == baud) {
      speed = r.speed;
      return true;
    }
  speed = B0;
  return false;
}

// Two devices with equal keys share one port setup. For 9600, "N", 8 and 1 the key is
// "baud=9600parity=Ndata=8stop=1".
std::string SerialSettingsKey(const TModBus_dev& dev) {
  return "baud=" + std::to_string(dev.skorost) + "parity=" + dev.EON + "data=" + std::to_string(dev.KolBit) +
         "stop=" + std::to_string(dev.OneOrTwo);
}

// The raw mode call comes first because it resets character size, parity enable and flow control
// bits that the steps below then set from dcb.
bool DcbToTermios(const TDCB1& dcb, termios& t, int32_t readTimeoutMs) {
  ::cfmakeraw(&t);
  // CLOCAL makes the port ignore the modem control lines, and HUPCL drops them on the last close.
  t.c_cflag |= CREAD | CLOCAL | HUPCL;
  if (dcb.Flags & 0x2000)
    t.c_cflag |= CRTSCTS;
  else
    t.c_cflag &= ~CRTSCTS;
  if (dcb.Flags & 0x100)
    t.c_iflag |= IXON | IXANY | IXOFF;
  else
    t.c_iflag &= ~(IXON | IXANY | IXOFF);
  // The size is a field of several bits, so the old value must be cleared before a new one is
  // OR-ed in.
  t.c_cflag &= ~CSIZE;
  switch (dcb.ByteSize) {
    case 6:
      t.c_cflag |= CS6;
      break;
    case 7:
      t.c_cflag |= CS7;
      break;
    case 8:
      t.c_cflag |= CS8;
      break;
    default:
      t.c_cflag |= CS5;
      break;
  }
  if (dcb.Flags & 0x2)
    t.c_cflag |= PARENB;
  else
    t.c_cflag &= ~PARENB;
  // The record starts from the settings last applied and raw mode leaves PARODD alone, so even
  // parity has to clear the bit a previous odd-parity device may have set.
  if (dcb.Parity == 1) t.c_cflag |= PARODD;
  if (dcb.Parity == 2) t.c_cflag &= ~PARODD;
  if (dcb.StopBits != 0)
    t.c_cflag |= CSTOPB;
  else
    t.c_cflag &= ~CSTOPB;
  speed_t speed = B0;
  const bool known = BaudToSpeed(dcb.BaudRate, speed);
  // With VMIN 0 and a non-zero VTIME a read returns as soon as some bytes are there, or gives 0
  // when the interval runs out.
  t.c_cc[VMIN] = 0;
  // VTIME counts tenths of a second, rounded down: 250 ms gives 2, that is 200 ms. Anything under
  // 100 ms gives 3, that is 300 ms.
  const int32_t q = readTimeoutMs / 100;
  t.c_cc[VTIME] = q >= 1 ? static_cast<cc_t>(q & 0xFF) : 3;
  ::cfsetispeed(&t, speed);
  ::cfsetospeed(&t, speed);
  return known;
}

bool TSerialLink::OpenCOMPort() {
  if (ComPortIsOpen) return true;
  const std::string& Port = line_.Port;

  std::string failValue;
  std::string reason;
  struct stat st {};
  // A name with an embedded NUL is refused because c_str() would be cut there and could open a
  // different path.
  if (Port.empty() || Port.size() > 255 || Port.find('\0') != std::string::npos || ::stat(Port.c_str(), &st) != 0 ||
      S_ISDIR(st.st_mode)) {
    failValue = "4294967295";
    reason = "нет такого устройства";
  } else {
    // Non-blocking open so that a line waiting for carrier cannot hang the thread; no
    // controlling terminal.
    int fd = ::open(Port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      failValue = "-1";
      reason = std::strerror(errno);
    } else {
      struct stat fst {};
      // The check runs on the opened descriptor, so it judges what was really opened; a regular
      // file or a non-terminal device is closed again.
      if (::fstat(fd, &fst) != 0 || !S_ISCHR(fst.st_mode) || !::isatty(fd)) {
        ::close(fd);
        failValue = "-1";
        reason = "не является терминалом";
      } else {
        int fl = ::fcntl(fd, F_GETFL, 0);
        // Back to blocking mode, since VTIME has no effect on a non-blocking descriptor.
        if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
        // Both fields hold the same descriptor: reads, writes and the close use ComFile, the
        // settings call uses Fhandle.
        ComFile = Fhandle = fd;
        ComPortIsOpen = true;
        lastOpenRefusal_.clear();
        return true;
      }
    }
  }
  ComPortIsOpen = false;
  line_.ExchangeLog(" Can not open port " + Port + ". Err =" + failValue);
  // Each failed attempt goes to the exchange log, but the service log gets a reason only when it
  // differs from the last one. A successful open clears it, so the same failure is reported again
  // later.
  if (lastOpenRefusal_ != reason) {
    lastOpenRefusal_ = reason;
    LogService("Порт " + Port + " не открыт: " + reason);
  }
  return false;
}

bool TSerialLink::SetupCOMPort(const TModBus_dev& dev) {
  if (!ComPortIsOpen) return false;
  const std::string key = SerialSettingsKey(dev);
  if (key == Tekush_Config_string_ComPort) return true;
  Tekush_Config_string_ComPort = key;
  // The cast through unsigned char keeps a byte above 0x7F from being sign-extended. An empty EON
  // gives 0, which means no parity.
  const char16_t parity = dev.EON.empty() ? u'\0' : static_cast<char16_t>(static_cast<unsigned char>(dev.EON[0]));
  if (!Config_port(dev.skorost, dev.KolBit, parity, dev.OneOrTwo, false, false)) {
    // Not applied: the next request tries again.
    Tekush_Config_string_ComPort.clear();
    return false;
  }
  return true;
}

// Builds DCB11 afresh from the arguments and applies it. Parity letters match in either case, and
// any other character means no parity.
bool TSerialLink::Config_port(int32_t baud, int32_t dataBits, char16_t parity, int32_t stopBits, bool xonXoff,
                                bool rtsCts) {
  DCB11 = TDCB1{};
  DCB11.DCBlength = 40;
  DCB11.BaudRate = static_cast<uint32_t>(baud);
  DCB11.ByteSize = static_cast<uint8_t>(dataBits);
  switch (parity) {
    case u'E':
    case u'e':
      DCB11.Parity = 2;
      break;
    case u'O':
    case u'o':
      DCB11.Parity = 1;
      break;
    case u'M':
    case u'm':
      DCB11.Parity = 3;
      break;
    case u'S':
    case u's':
      DCB11.Parity = 4;
      break;
    default:
      DCB11.Parity = 0;
      break;
  }
  DCB11.StopBits = static_cast<uint8_t>(stopBits);
  DCB11.XonChar = 0x11;
  DCB11.XoffChar = 0x13;
  DCB11.Flags = 0x1;
  if (xonXoff) DCB11.Flags |= 0x100 | 0x200;
  if (rtsCts) DCB11.Flags |= 0x4 | 0x2000;
  // Parity enable is a separate flag that DcbToTermios tests, so it has to follow the parity code.
  if (DCB11.Parity != 0) DCB11.Flags |= 0x2;
  return SetCommState();
}

// Works on a copy and stores it in TermiosStruc only once the port has taken it, because
// ReadSerial derives its wait from the VTIME kept there.
bool TSerialLink::SetCommState() {
  termios next = TermiosStruc;
  if (!DcbToTermios(DCB11, next, ModBus_Devs_Timeout)) {
    const std::string why = "скорость " + std::to_string(DCB11.BaudRate) + " не поддерживается";
    if (lastSetupRefusal_ != why) {
      lastSetupRefusal_ = why;
      LogService("Порт " + line_.Port + " не настроен: " + why);
    }
    return false;
  }
  if (::tcsetattr(Fhandle, TCSANOW, &next) != 0) {
    const std::string why = std::string("tcsetattr: ") + std::strerror(errno);
    if (lastSetupRefusal_ != why) {
      lastSetupRefusal_ = why;
      LogService("Порт " + line_.Port + " не настроен: " + why);
    }
    return false;
  }
  TermiosStruc = next;
  lastSetupRefusal_.clear();
  return true;
}


// May be called repeatedly: the descriptor is closed once and then reset to -1, which the other
// methods check before using it.
void TSerialLink::Close() {
  if (ComPortIsOpen && ComFile >= 0) ::close(ComFile);
  ComFile = Fhandle = -1;
  ComPortIsOpen = false;
}

void TSerialLink::Flush() {
  if (ComPortIsOpen && ComFile >= 0) ::tcflush(ComFile, TCIFLUSH);
}

// Takes the pending pause, sends, gathers the reply and sets the next pause. Gives the reply
// length, or 0 for silence, a refused reply or a stop; reply must have room for kFrameBufSize
// bytes.
int32_t TSerialLink::Exchange(const uint8_t* request, int32_t length, uint8_t* reply, TExchangeMode mode) {
  if (length < 0 || length > kFrameBufSize) {
    line_.LogServiceError("send", "кадр " + std::to_string(length) + " байт не отправлен");
    length = 0;
  }
  pacer_.TakePause();
  int32_t sent = length;
  if (ComPortIsOpen && ComFile >= 0) {
    // Drops late bytes of an earlier reply, which would otherwise stand before this one and spoil
    // its CRC.
    Flush();
    const ssize_t w = length > 0 ? ::write(ComFile, request, static_cast<size_t>(length)) : 0;
    // A short or failed write shows as an empty frame in the log; the receive still runs.
    if (w != length) sent = 0;
  } else {
    sent = 0;
  }
  // Frame dumps are built only while the exchange log is on: this is the polling hot path.
  if (Save_Obmen_v_File) line_.ExchangeLog(" -> " + DumpFrame(request, sent, false, mode.masked));
  const int32_t got = ReadSerial(reply);
  if (got < 0) return 0;  // a stop cut the receive short
  if (Save_Obmen_v_File) line_.ExchangeLog(" <- " + DumpFrame(reply, got, false, mode.masked));
  pacer_.Pause(Polling_timings().afterReceiveMs);
  return got;
}

// Polls in slices of at most 50 ms so that a stop is noticed soon; 120 ms is waited as about 50,
// 50 and 20. The fixed deadline keeps interrupted polls from stretching the wait, and a last poll
// of 0 ms runs once it has passed.
bool TSerialLink::WaitReadable(int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    if (pacer_.Terminated()) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    int slice = left <= 0 ? 0 : (left > 50 ? 50 : static_cast<int>(left));
    pollfd p{ComFile, POLLIN, 0};
    int r = ::poll(&p, 1, slice);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return true;  // let the read report the failure
    if (left <= 0) return false;
  }
}

int32_t TSerialLink::ReadSerial(uint8_t* reply) {
  const PollingTimings& T = Polling_timings();
  if (pacer_.Terminated()) return -1;
  if (!ComPortIsOpen || ComFile < 0) return 0;
  if (pacer_.TakePause(ModBus_Devs_Timeout)) return -1;
  // One read waits for its first byte at most the port's read interval (VTIME tenths).
  const int interval = TermiosStruc.c_cc[VTIME] * 100;
  // Gives 0 for silence within the interval. A failure becomes a huge count, so it takes the same
  // path as an oversized read.
  auto readOnce = [&](uint8_t* dst, size_t cap) -> uint64_t {
    if (!WaitReadable(interval)) return 0;
    ssize_t r = ::read(ComFile, dst, cap);
    if (r < 0) return 0xFFFFFFFFull;  // a failed read counts as a very large count
    return static_cast<uint64_t>(r);
  };
  uint8_t tmp[4048];
  int32_t len = 0;
  while (true) {
    uint64_t n = readOnce(tmp, sizeof tmp);
    // The first read's bytes are discarded here: after a pause the second read overwrites tmp and
    // its count replaces n.
    if (n > 520) {
      if (pacer_.SleepMs(T.serialRereadMs)) return -1;
      n = readOnce(tmp, sizeof tmp);
    }
    // Silence or an oversized read also drops what was gathered before, so a reply that stays
    // incomplete ends as 0 and not as a fragment.
    if (n == 0 || n >= 320) {
      len = 0;
    } else if (len + static_cast<int32_t>(n) > kFrameBufSize) {
      line_.LogServiceError("read", "ответ длиннее " + std::to_string(kFrameBufSize) + " байт отброшен");
      return 0;
    } else {
      std::memcpy(reply + len, tmp, static_cast<size_t>(n));
      len += static_cast<int32_t>(n);
    }
    // Ends on a valid CRC, on silence or past the size limits. A 9-byte reply arriving as 5 and 4
    // bytes fails the check at 5, goes round again and normally ends at 9.
    if (Oprocdevice::ControlSumm_ARRAY(reply, len) || n == 0 || len > 310 || n > 330) break;
    if (pacer_.Terminated()) return 0;
  }
  return len;
}
