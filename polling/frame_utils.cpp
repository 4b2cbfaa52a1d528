/*
 * Seals and checks Modbus frames, converts between bytes and hexadecimal text, and picks one field
 * out of a semicolon-separated text. The sealing and checking functions go through one CRC routine
 * and a constant table, and put the low CRC byte first. The log writer adds a line to a file under
 * the application folder.
 */
#include "polling/frame_utils.h"

#include <stdexcept>

#include "core/arrays_vars.h"
#include "platform/file_io.h"

namespace Oprocdevice {

namespace {

// Modbus CRC-16 (reflected polynomial 0xA001), one table step per byte.
struct CrcTable {
  uint16_t t[256];
  constexpr CrcTable() : t() {
    for (int i = 0; i < 256; ++i) {
      uint16_t c = static_cast<uint16_t>(i);
      for (int b = 0; b < 8; ++b) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : static_cast<uint16_t>(c >> 1);
      t[i] = c;
    }
  }
};
constexpr CrcTable kCrc;

}  // namespace

uint16_t Crc16(const uint8_t* buf, size_t n) {
  uint16_t crc = 0xFFFF;
  // For a first byte 01 the index is (FFFF ^ 01) & FF = FE, so crc becomes 00FF ^ 8081 = 807E.
  for (size_t i = 0; i < n; ++i) crc = static_cast<uint16_t>((crc >> 8) ^ kCrc.t[(crc ^ buf[i]) & 0xFF]);
  return crc;
}

void CheckSumm_arr(uint8_t* buf, int32_t& n) {
  // The longest accepted frame is 598 bytes; its CRC takes bytes 598 and 599. The test precedes
  // the writes, so a refused frame stays untouched.
  if (n < 0 || n > kFrameBufSize - 2) throw std::length_error("frame of " + std::to_string(n) + " bytes has no room for its CRC");
  uint16_t crc = Crc16(buf, static_cast<size_t>(n));
  buf[n] = static_cast<uint8_t>(crc & 0xFF);
  buf[n + 1] = static_cast<uint8_t>(crc >> 8);
  n += 2;
}

bool ControlSumm_ARRAY(const uint8_t* buf, int32_t len) {
  // Also keeps len - 2 from going negative, which would turn into a huge size_t in the call below.
  if (len < 3) return false;
  uint16_t crc = Crc16(buf, static_cast<size_t>(len - 2));
  return buf[len - 2] == (crc & 0xFF) && buf[len - 1] == (crc >> 8);
}

void CheckSummCRC2_ARRAY(const uint8_t* buf, int32_t n, uint8_t& lo, uint8_t& hi) {
  // A negative n counts as an empty frame, whose CRC bytes are FF FF.
  uint16_t crc = Crc16(buf, n > 0 ? static_cast<size_t>(n) : 0);
  lo = static_cast<uint8_t>(crc & 0xFF);
  hi = static_cast<uint8_t>(crc >> 8);
}

uint8_t SymbilToByte(char ch) {
  if (ch >= '0' && ch <= '9') return static_cast<uint8_t>(ch - '0');
  if (ch >= 'A' && ch <= 'F') return static_cast<uint8_t>(ch - 'A' + 10);
  if (ch >= 'a' && ch <= 'f') return static_cast<uint8_t>(ch - 'a' + 10);
  return 0;
}

int32_t TextToByte(const std::string& s, uint8_t* arr, size_t cap) {
  const size_t k = s.size() / 2;
  if (k > cap) return -1;
  // Bad digits are not reported: "1G" decodes to 16 * 1 + 0 = 10 hexadecimal.
  for (size_t i = 0; i < k; ++i)
    arr[i] = static_cast<uint8_t>(16 * SymbilToByte(s[2 * i]) + SymbilToByte(s[2 * i + 1]));
  return static_cast<int32_t>(k);
}

namespace {
void TrimLeftBlanks(std::string& s) {
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  s.erase(0, i);
}
}  // namespace

std::string GetSubStr1(std::string s, int32_t n) {
  TrimLeftBlanks(s);
  while (n > 1) {
    size_t p = s.find(';');
    if (p == std::string::npos) break;
    s.erase(0, p + 1);
    TrimLeftBlanks(s);
    --n;
  }
  // n stays above 1 when the separators ran out first: "A;B" with n = 3 stops at "B" with n = 2
  // and gives "0". An existing but empty field gives "" instead.
  if (n <= 1) {
    size_t p = s.find(';');
    return p == std::string::npos ? s : s.substr(0, p);
  }
  return "0";
}

std::string HexDump(const uint8_t* buf, int32_t n) {
  static const char* const kDigits = "0123456789ABCDEF";
  std::string out;
  if (n <= 0) return out;
  out.reserve(static_cast<size_t>(n) * 3);
  for (int32_t i = 0; i < n; ++i) {
    out.push_back(kDigits[buf[i] >> 4]);
    out.push_back(kDigits[buf[i] & 0xF]);
    out.push_back(' ');
  }
  return out;
}

void LogToFile2(const std::string& text, const std::string& name) {
  std::string line = text;
  line.push_back('\n');
  platform::AppendToFile(Application_path + "/" + name, line);
}

}  // namespace Oprocdevice
