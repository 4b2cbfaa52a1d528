/*
 * Decodes the text one character at a time and writes it back with control characters and the
 * Unicode line separators as visible escapes.
 */
#include "platform/log_text.h"

#include "platform/text_encoding.h"

namespace platform {

std::string ForLog(std::string_view text, size_t max_chars) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() < max_chars ? text.size() : max_chars);
  size_t chars = 0;
  for (size_t i = 0; i < text.size();) {
    // Tested before decoding, so a text of exactly max_chars characters gets no marker; source
    // characters count, not the escapes written for them.
    if (chars == max_chars) {
      out += "…(обрезано)";
      break;
    }
    const char32_t cp = NextUtf8(text, i);
    ++chars;
    if (cp == '\r') out += "\\r";
    else if (cp == '\n') out += "\\n";
    else if (cp == '\t') out += "\\t";
    else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0) || cp == 0x2028 || cp == 0x2029) {
      if (cp > 0xFF) {
        out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      } else {
        out += "\\x";
        out.push_back(kHex[cp >> 4]);
        out.push_back(kHex[cp & 15]);
      }
    } else {
      AppendUtf8(out, cp);
    }
  }
  return out;
}

}  // namespace platform
