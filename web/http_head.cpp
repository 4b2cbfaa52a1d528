#include "web/http_head.h"

#include <strings.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace web {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XY sequences decoded; a '%' not followed by two hex digits stays as it is; '+' stays.
std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    int hi, lo;
    if (s[i] == '%' && i + 2 < s.size() && (hi = HexDigit(s[i + 1])) >= 0 &&
        (lo = HexDigit(s[i + 2])) >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool IsTokenChar(char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool Iequals(std::string_view a, const char* b) {
  return a.size() == std::char_traits<char>::length(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

// A Content-Length value: digits only, at most 18 of them.
bool ParseLength(std::string_view v, uint64_t& out) {
  if (v.empty() || v.size() > 18) return false;
  out = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

// Whether `s` holds a control byte, a space or DEL; eight bytes at a time (a "getval" target is
// a kilobyte). A byte below 0x21 borrows in (b - 0x21) with its top bit clear; bytes from 0x80
// up never match, and a borrow into the next byte only follows a byte that did.
bool HasControlOrSpace(std::string_view s) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kTops = 0x8080808080808080ULL;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t x;
    std::memcpy(&x, s.data() + i, 8);
    const uint64_t del = x ^ (kOnes * 0x7f);  // DEL becomes 0
    if ((((x - kOnes * 0x21) & ~x) | ((del - kOnes) & ~del)) & kTops) return true;
  }
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The next line of `s` from `pos` without its end (LF or CR LF); false when none is left.
bool NextLine(std::string_view s, size_t& pos, std::string_view& line) {
  if (pos >= s.size()) return false;
  size_t lf = s.find('\n', pos);
  if (lf == std::string_view::npos) lf = s.size();
  line = s.substr(pos, lf - pos);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  pos = lf + 1;
  return true;
}

}  // namespace

size_t HeadEnd(std::string_view bytes) {
  size_t pos = 0;
  // Empty lines before the request line are skipped, as clients may send them after a body.
  while (pos < bytes.size() && (bytes[pos] == '\r' || bytes[pos] == '\n')) ++pos;
  for (size_t lf = bytes.find('\n', pos); lf != std::string_view::npos; lf = bytes.find('\n', lf + 1)) {
    if (lf + 1 < bytes.size() && bytes[lf + 1] == '\n') return lf + 2;
    if (lf + 2 < bytes.size() && bytes[lf + 1] == '\r' && bytes[lf + 2] == '\n') return lf + 3;
  }
  return 0;
}

THttpHead ParseHead(std::string_view head, THttpRequestInfo& req, size_t maxHeaders) {
  THttpHead h;
  size_t pos = 0;
  while (pos < head.size() && (head[pos] == '\r' || head[pos] == '\n')) ++pos;
  std::string_view line;
  if (!NextLine(head, pos, line)) return h.Error = 400, h;
  // METHOD SP target SP HTTP/1.x
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp1 == 0 || sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    return h.Error = 400, h;
  const std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  for (char c : method)
    if (!IsTokenChar(c)) return h.Error = 400, h;
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return h.Error = version.substr(0, 5) == "HTTP/" ? 505 : 400, h;
  if (HasControlOrSpace(target)) return h.Error = 400, h;
  // An absolute target ("http://host/path") is served by its path.
  if (target.size() > 7 && (strncasecmp(target.data(), "http://", 7) == 0 || strncasecmp(target.data(), "https://", 8) == 0)) {
    const size_t slash = target.find('/', target.find("//") + 2);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  if (target.empty() || (target[0] != '/' && target != "*")) return h.Error = 400, h;
  req.Command = std::string(method);
  req.Version = std::string(version.substr(5));
  const size_t q = target.find('?');
  req.Document = PercentDecode(target.substr(0, q));
  req.QueryParams = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));

  bool haveLength = false, haveCoding = false;
  while (NextLine(head, pos, line) && !line.empty()) {
    if (line[0] == ' ' || line[0] == '\t') return h.Error = 400, h;  // folded lines are not accepted
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return h.Error = 400, h;
    const std::string_view name = line.substr(0, colon);
    for (char c : name)
      if (!IsTokenChar(c)) return h.Error = 400, h;
    const std::string_view value = Trim(line.substr(colon + 1));
    if (req.Headers.size() >= maxHeaders) return h.Error = 431, h;
    req.Headers.emplace_back(std::string(name), std::string(value));
    if (Iequals(name, "Content-Length")) {
      uint64_t n = 0;
      // Two lengths that differ leave the body's end in doubt: refused, never one of them picked.
      if (!ParseLength(value, n) || (haveLength && n != h.ContentLength)) return h.Error = 400, h;
      haveLength = true;
      h.ContentLength = n;
    } else if (Iequals(name, "Transfer-Encoding")) {
      if (haveCoding) return h.Error = 400, h;
      haveCoding = true;
      if (!Iequals(value, "chunked")) return h.Error = 501, h;
      h.Chunked = true;
    } else if (Iequals(name, "Expect")) {
      h.ExpectContinue = Iequals(value, "100-continue") && req.Version == "1.1";
    }
  }
  // A body framed both ways could end at either place.
  if (haveLength && haveCoding) return h.Error = 400, h;
  return h;
}

}  // namespace web
