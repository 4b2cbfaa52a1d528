/*
 * Free functions that turn request text into plain values and prepare text for replies; they keep
 * no state between calls. ParseBasicAuth chains Trim, Lower and Base64Decode to get a user and
 * password. MediaType and CharsetParam each take their part of one Content-Type value, and the
 * charset comes out lower-cased, the form DecodeBodyCharset compares with. On the reply side
 * JsStringInAttr ends in HtmlEscape, since its result passes through two parsers. ResolveUnder
 * works on the path text alone; only IsRegularFile asks the file system.
 */
#include "web/http_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <vector>

#include "platform/text_encoding.h"

namespace web {

namespace {

int B64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string Lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  const size_t n = a.size() > b.size() ? a.size() : b.size();
  // A length difference is recorded before the loop, because missing bytes are compared as 0:
  // without it "a" and "a" followed by a NUL would count as equal. The loop has no early exit, so
  // its length does not tell where the first difference lies.
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

bool Base64Decode(std::string_view in, std::string& out) {
  out.clear();
  uint32_t acc = 0;
  int bits = 0;
  size_t i = 0;
  for (; i < in.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c == '=') break;
    int v = B64Value(c);
    if (v < 0) return false;
    // acc is never cleared: old bits shift out at the top and the 0xFF mask picks the newest whole
    // byte. For "TWE=", T and W (19, 22) give 1238 with 12 bits, and 1238 >> 4 is 77, 'M'; E (4)
    // makes 79236 with 10 bits, and the low byte of 79236 >> 2 is 97, 'a'.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // After the first '=' only more '=' may follow. Their number is not checked, so "TQ" and "TQ=="
  // both give "M".
  for (; i < in.size(); ++i)
    if (in[i] != '=') return false;
  return true;
}

bool ParseBasicAuth(std::string_view header, std::string& user, std::string& password) {
  user.clear();
  password.clear();
  header = Trim(header);
  // The length test must come first, as header[5] is read after it. The value is already trimmed,
  // so "Basic" followed by nothing but blanks is five characters long and is refused.
  if (header.size() < 6 || Lower(header.substr(0, 5)) != "basic" || (header[5] != ' ' && header[5] != '\t'))
    return false;
  std::string decoded;
  if (!Base64Decode(Trim(header.substr(6)), decoded)) return false;
  size_t colon = decoded.find(':');
  // Only the first ':' splits: "ann:a:b" gives user "ann" and password "a:b". Without a ':' the
  // whole text is the user and the password stays empty.
  if (colon == std::string::npos) {
    user = decoded;
  } else {
    user = decoded.substr(0, colon);
    password = decoded.substr(colon + 1);
  }
  return true;
}

std::string MediaType(std::string_view contentType) {
  size_t semi = contentType.find(';');
  // Without a ';' semi is npos, and substr then takes the whole value.
  return Lower(Trim(contentType.substr(0, semi)));
}

std::string CharsetParam(std::string_view contentType) {
  size_t pos = 0;
  while ((pos = contentType.find(';', pos)) != std::string_view::npos) {
    ++pos;
    size_t end = contentType.find(';', pos);
    // A missing next ';' passes npos as the count, which takes the rest. When the value ends in
    // ';', pos equals its size and substr gives an empty view instead of throwing.
    std::string_view param = Trim(contentType.substr(pos, end == std::string_view::npos ? end : end - pos));
    size_t eq = param.find('=');
    if (eq != std::string_view::npos && Lower(Trim(param.substr(0, eq))) == "charset") {
      std::string_view v = Trim(param.substr(eq + 1));
      // Quotes go only as a pair; the size test keeps a lone '"' from being taken for both ends.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return Lower(v);
    }
  }
  return "";
}

std::string DecodeBodyCharset(std::string_view bytes, std::string_view charset) {
  // The comparison is exact, so the caller must pass the name lower-cased: "UTF-8" would fall
  // through to Latin-1.
  if (charset == "utf-8" || charset == "utf8") return std::string(bytes);
  if (charset == "windows-1251" || charset == "cp1251")
    return platform::DecodeSingleByte(bytes, platform::SingleByteCodePage::kWindows1251);
  return platform::DecodeSingleByte(bytes, platform::SingleByteCodePage::kLatin1);
}

std::string TextReplyBody(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 4);
  out.append("\xEF\xBB\xBF");
  size_t nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  // An empty text gives the mark alone. Without this return the check below would see the mark's
  // last byte and add a line end.
  if (text.empty()) return out;
  if (text.find('\r') == std::string_view::npos) {
    out.append(text);
    if (out.back() != '\n') out.push_back('\n');
    return out;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      out.push_back('\n');
      // The LF of a CR LF pair is skipped so that the pair makes one line end: "a\r\nb\rc" becomes
      // "a\nb\nc\n".
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(c);
    }
  }
  if (out.back() != '\n') out.push_back('\n');
  return out;
}

std::string HtmlEscape(std::string_view s) {
  size_t first = 0;
  while (first < s.size() && s[first] != '&' && s[first] != '"' && s[first] != '<' && s[first] != '>') ++first;
  if (first == s.size()) return std::string(s);
  std::string out;
  out.reserve(s.size() + 16);
  // One pass over the source, so the '&' of a reference just written is not escaped again.
  for (char c : s) {
    switch (c) {
      case '&': out.append("&amp;"); break;
      case '"': out.append("&quot;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string JsStringInAttr(std::string_view s) {
  std::string js;
  js.reserve(s.size());
  static const char kHex[] = "0123456789abcdef";
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '\\' || c == '\'') {
      js.push_back('\\');
      js.push_back(ch);
    } else if (c < 0x20) {
      js.append("\\x");
      js.push_back(kHex[c >> 4]);
      js.push_back(kHex[c & 15]);
    } else {
      js.push_back(ch);
    }
  }
  // The JavaScript escapes go in first and the HTML ones last, because the browser undoes them in
  // the opposite order: it decodes the attribute, then runs the script in it.
  return HtmlEscape(js);
}

bool ResolveUnder(const std::string& folder, std::string_view rel, std::string& out) {
  if (rel.find('\0') != std::string_view::npos) return false;  // no file name holds a NUL
  // These are views into rel, so rel must not view the string passed as out, which is overwritten
  // before they are read.
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= rel.size()) {
    size_t slash = rel.find('/', pos);
    if (slash == std::string_view::npos) slash = rel.size();
    std::string_view seg = rel.substr(pos, slash - pos);
    if (seg == "..") {
      // A ".." removes the last kept segment and fails when none is left: "a/../b" resolves to
      // "b", while "a/../../b" gives false even though a later segment follows.
      if (parts.empty()) return false;
      parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    pos = slash + 1;
  }
  // When no segment is left, as for an empty rel or ".", the result is the folder itself without a
  // '/' at its end.
  out = folder;
  for (std::string_view p : parts) {
    out.push_back('/');
    out.append(p);
  }
  return true;
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace web
