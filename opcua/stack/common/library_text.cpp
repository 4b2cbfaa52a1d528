/*
 * Converts between UTF-8 strings and caller-owned buffers of one-byte characters. Reading widens
 * each byte to a code point; writing decodes UTF-8 and keeps the low byte of each UTF-16 unit, so
 * characters above U+00FF do not survive a round trip.
 */
#include "opcua/stack/common/library_text.h"

namespace ua {

bool BufferText(const uint8_t* p, int32_t high, int32_t offset, int32_t len, std::string& out) {
  out.clear();
  if (len < 0 || offset < 0) return false;
  if (len == 0) return true;
  // The sum is taken in 64 bits so that a large offset plus length cannot wrap past the check;
  // high 9 with offset 8 admits len 2, not 3.
  if (!p || high < 0 || static_cast<int64_t>(offset) + len > static_cast<int64_t>(high) + 1) return false;
  for (int32_t k = 0; k < len; ++k) {
    uint8_t b = p[offset + k];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      // 0xE9 becomes C3 A9.
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return true;
}

namespace {
// The code point at s[i] (moving i past it); a broken sequence gives its first byte.
uint32_t NextCodePoint(std::string_view s, size_t& i) {
  const auto b = static_cast<uint8_t>(s[i]);
  const int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
  if (extra == 0 || i + static_cast<size_t>(extra) >= s.size()) {
    ++i;
    return b;
  }
  uint32_t cp = b & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) {
    const auto c = static_cast<uint8_t>(s[i + static_cast<size_t>(k)]);
    if ((c & 0xC0) != 0x80) {
      ++i;
      return b;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += static_cast<size_t>(extra) + 1;
  return cp;
}
}  // namespace

int32_t PutBufferText(std::string_view utf8, uint8_t* p, int32_t high) {
  if (!p || high < 0) return 0;
  const size_t room = static_cast<size_t>(high) + 1;
  size_t n = 0;
  for (size_t i = 0; i < utf8.size() && n < room;) {
    uint32_t cp = NextCodePoint(utf8, i);
    if (cp >= 0x10000) {  // two UTF-16 units
      cp -= 0x10000;
      // U+1F600 less 0x10000 is 0xF600, giving units D83D and DE00, so bytes 3D and 00.
      p[n++] = static_cast<uint8_t>((0xD800 | (cp >> 10)) & 0xFF);
      if (n < room) p[n++] = static_cast<uint8_t>((0xDC00 | (cp & 0x3FF)) & 0xFF);
    } else {
      p[n++] = static_cast<uint8_t>(cp & 0xFF);
    }
  }
  return static_cast<int32_t>(n);
}

}  // namespace ua
