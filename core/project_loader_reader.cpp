#include "core/project_loader_reader.h"

#include <cstring>

#include "platform/number_text.h"
#include "platform/text_encoding.h"

namespace gpr {

namespace {
inline bool IsSpace(char c) { return static_cast<unsigned char>(c) <= 32; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Most numbers of the file are short plain decimals: read those directly, everything else
// through the full number rules.
inline bool PlainDecimal(std::string_view t, size_t maxDigits, int64_t& v) {
  size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
  if (i >= t.size() || t.size() - i > maxDigits) return false;
  int64_t acc = 0;
  for (size_t k = i; k < t.size(); ++k) {
    if (!IsDigit(t[k])) return false;
    acc = acc * 10 + (t[k] - '0');
  }
  v = t[0] == '-' ? -acc : acc;
  return true;
}

// Position of the next LF at or after `from`, or npos. Lines are mostly short: a plain loop
// beats a library call there; long lines go to memchr.
inline size_t FindLf(std::string_view d, size_t from) {
  const size_t n = d.size();
  size_t end = from + 32 < n ? from + 32 : n;
  for (size_t i = from; i < end; ++i)
    if (d[i] == '\n') return i;
  if (end >= n) return std::string_view::npos;
  const void* lf = std::memchr(d.data() + end, '\n', n - end);
  return lf ? static_cast<size_t>(static_cast<const char*>(lf) - d.data()) : std::string_view::npos;
}

inline bool IsPlain(std::string_view raw) {
  for (char c : raw)
    if (static_cast<unsigned char>(c) >= 0x80 || c == '\r') return false;
  return true;
}

}  // namespace

std::string_view Reader::Token() {
  const size_t n = d_.size();
  while (pos_ < n && IsSpace(d_[pos_])) {
    if (d_[pos_] == '\n') ++line_;
    ++pos_;
  }
  if (pos_ >= n) {
    MarkPastEnd();
    return {};
  }
  size_t b = pos_;
  while (pos_ < n && !IsSpace(d_[pos_])) ++pos_;
  return d_.substr(b, pos_ - b);
}

int32_t Reader::IntItem() {
  std::string_view t = Token();
  if (t.empty()) return 0;
  int64_t fast;
  if (PlainDecimal(t, 9, fast)) return static_cast<int32_t>(fast);
  int32_t v;
  if (!platform::TryTextToInt(t, v)) throw ReadError(kInvalidNumber, line_);
  return v;
}

double Reader::RealItem() {
  std::string_view t = Token();
  if (t.empty()) return 0;
  int64_t fast;
  if (PlainDecimal(t, 15, fast)) return (t[0] == '-' && fast == 0) ? -0.0 : static_cast<double>(fast);
  double v;
  if (!platform::TryTextToFloat(t, v)) throw ReadError(kInvalidNumber, line_);
  return v;
}

void Reader::EndLine() {
  if (pos_ >= d_.size()) return;
  size_t lf = FindLf(d_, pos_);
  if (lf == std::string_view::npos) {
    pos_ = d_.size();
    return;
  }
  pos_ = lf + 1;
  ++line_;
}

std::string_view Reader::RawLine() {
  const size_t n = d_.size();
  if (pos_ >= n) {
    MarkPastEnd();
    return {};
  }
  size_t b = pos_;
  size_t e = FindLf(d_, b);
  if (e == std::string_view::npos) {
    pos_ = n;
    return d_.substr(b);
  }
  pos_ = e + 1;
  ++line_;
  return d_.substr(b, e - b);
}

std::string CleanText(std::string_view raw) {
  // Plain ASCII without CR is by far the most common line: copy it as it is.
  if (IsPlain(raw)) return std::string(raw);
  std::string s;
  if (raw.find('\r') != std::string_view::npos) {
    s.reserve(raw.size());
    for (char c : raw)
      if (c != '\r') s += c;
    raw = s;
  }
  if (platform::IsValidUtf8(raw)) return s.empty() ? std::string(raw) : s;
  return platform::SanitizeUtf8(raw);
}

std::string Reader::Text() { return CleanText(RawLine()); }

platform::StringList Reader::List() {
  std::string_view raw = RawLine();
  if (raw.empty()) return {};
  if (IsPlain(raw)) return platform::CommaTextToList(raw);
  return platform::CommaTextToList(CleanText(raw));
}

}  // namespace gpr
