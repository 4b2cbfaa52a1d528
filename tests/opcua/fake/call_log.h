// The call log of a recording stand-in library: one line per call, read back whole by the
// tests through the library's own export.
#pragma once
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace fake {

class CallLog {
 public:
  void Add(const std::string& line) {
    std::lock_guard lk(m_);
    log_ += line + "\n";
  }
  // The whole log; the text stays valid until the next call.
  const char* Text() {
    std::lock_guard lk(m_);
    copy_ = log_;
    return copy_.c_str();
  }
  void Clear() {
    std::lock_guard lk(m_);
    log_.clear();
  }

 private:
  std::mutex m_;
  std::string log_, copy_;
};

// `len` bytes from `off` as lower-case hex.
inline std::string Hex(const uint8_t* p, int32_t off, int32_t len) {
  std::string s;
  char b[4];
  for (int32_t k = 0; k < len; ++k) {
    std::snprintf(b, sizeof b, "%02x", p[off + k]);
    s += b;
  }
  return s;
}

}  // namespace fake
