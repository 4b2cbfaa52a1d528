/*
 * Escapes text for JSON strings and checks number syntax, both in one forward pass over the bytes.
 * The escaper appends to the caller's string, so contents already there stay.
 */
#include "platform/json_text.h"

namespace platform {

void AppendJsonEscaped(std::string& out, std::string_view s, JsonControls controls) {
  static const char kHex[] = "0123456789abcdef";
  const bool shortForms = controls == JsonControls::kShortForms;
  for (size_t i = 0; i < s.size(); ++i) {
    // Characters that need no escape go out as one run.
    size_t run = i;
    while (run < s.size() && static_cast<unsigned char>(s[run]) >= 0x20 && s[run] != '"' && s[run] != '\\') ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      // The run reached the end, so no byte is left to escape.
      if (i == s.size()) break;
    }
    const char ch = s[i];
    const unsigned char c = static_cast<unsigned char>(ch);
    // From 0x20 up, just a quote or a backslash stops the run; UTF-8 bytes of 0x80 and above were
    // copied with it.
    if (c >= 0x20) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(ch);
      continue;
    }
    if (shortForms) {
      const char* form = nullptr;
      switch (c) {
        case '\b': form = "\\b"; break;
        case '\f': form = "\\f"; break;
        case '\n': form = "\\n"; break;
        case '\r': form = "\\r"; break;
        case '\t': form = "\\t"; break;
        default: break;
      }
      if (form) {
        out.append(form, 2);
        continue;
      }
    }
    out.append("\\u00");
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
}

std::string JsonEscape(std::string_view s, JsonControls controls) {
  std::string out;
  out.reserve(s.size());
  AppendJsonEscaped(out, s, controls);
  return out;
}

bool IsJsonNumber(std::string_view s) {
  size_t i = 0, n = s.size();
  auto digit = [&](size_t k) { return k < n && s[k] >= '0' && s[k] <= '9'; };
  if (i < n && s[i] == '-') ++i;
  if (!digit(i)) return false;
  // A leading zero ends the whole part: for "01" the scan stops at index 1, short of the length 2,
  // and the text is refused.
  if (s[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == n;
}

}  // namespace platform
