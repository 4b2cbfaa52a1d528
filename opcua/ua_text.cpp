/*
 * Decodes the text one code point at a time and emits one byte per UTF-16 unit, so the limit can
 * cut a surrogate pair in half.
 */
#include "opcua/ua_text.h"

#include "platform/text_encoding.h"

std::string UaUnitBytes(const std::string& s, size_t maxBytes) {
  std::string out;
  auto unit = [&](uint32_t u) {
    if (out.size() < maxBytes) out.push_back(static_cast<char>(u & 0xFF));
  };
  for (size_t i = 0; i < s.size() && out.size() < maxBytes;) {
    uint32_t cp = platform::NextUtf8(s, i);
    if (cp >= 0x10000) {  // two UTF-16 units
      cp -= 0x10000;
      unit(0xD800 | (cp >> 10));
      unit(0xDC00 | (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}
