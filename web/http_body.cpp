#include "web/http_body.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <memory>
#include <string_view>

#include "web/http_head.h"

namespace web {

namespace {

// The pace rule: from the start of the body, each window must bring at least its share of
// bytes (the least rate times the window), whatever the head declared. A body that ends
// within a window is never judged on it.
class TBodyPace {
 public:
  TBodyPace(const THttpServerLimits& limits, const THttpConnections& server)
      : server_(server),
        window_(std::chrono::milliseconds(limits.BodyWindowMs > 0 ? limits.BodyWindowMs : 1)),
        need_(limits.MinBodyBytesPerSecond * static_cast<uint64_t>(window_.count()) / 1000),
        windowEnd_(THttpConn::Clock::now() + window_) {}

  // Receives more bytes into c.in; false when the peer closed or failed, the server stops,
  // or a window ended short of its share.
  bool Receive(THttpConn& c) {
    for (;;) {
      const size_t before = c.in.size();
      if (ReceiveMore(c, windowEnd_, server_)) {
        got_ += c.in.size() - before;
        return true;
      }
      if (server_.Stopping() || THttpConn::Clock::now() < windowEnd_ || got_ < need_) return false;
      windowEnd_ += window_;
      got_ = 0;
    }
  }

 private:
  const THttpConnections& server_;
  const std::chrono::milliseconds window_;
  const uint64_t need_;
  THttpConn::Clock::time_point windowEnd_;
  uint64_t got_ = 0;
};

// Moves up to `n` bytes from the front of c.in to the target.
size_t TakeBytes(THttpConn& c, uint64_t n, const TBodyTarget& to) {
  const size_t k = static_cast<size_t>(n < c.in.size() ? n : c.in.size());
  if (to.sink) to.sink->Write(std::string_view(c.in.data(), k));
  else if (to.text) to.text->append(c.in, 0, k);
  c.in.erase(0, k);
  return k;
}

// Takes `n` body bytes; false when the peer failed or was too slow.
bool TakeAll(THttpConn& c, uint64_t n, const TBodyTarget& to, TBodyPace& pace) {
  for (uint64_t left = n; left > 0;) {
    left -= TakeBytes(c, left, to);
    if (left > 0 && !pace.Receive(c)) return false;
  }
  return true;
}

}  // namespace

bool AtBodyGate(THttpConn& c, const THttpServerLimits& limits) {
  const size_t end = HeadEnd(c.in);
  THttpRequestInfo req;
  const THttpHead head = ParseHead(std::string_view(c.in).substr(0, end), req);
  const uint64_t inHand = c.in.size() - end;
  if (head.Error || (!head.Chunked && (head.ContentLength <= inHand || head.ContentLength > limits.MaxBodyBytes)))
    return false;
  if (head.ExpectContinue) {
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    (void)!::send(c.fd, kContinue, sizeof kContinue - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    c.gate.continued = true;
  }
  c.gate.headEnd = end;
  c.gate.chunked = head.Chunked;
  c.gate.need = head.Chunked || head.ContentLength > kBodyGateBytes ? kBodyGateBytes : head.ContentLength;
  if (BodyGateOpen(c)) {
    c.gate.need = 0;
    return false;
  }
  c.deadline = THttpConn::Clock::now() + std::chrono::milliseconds(limits.BodyWindowMs);
  return true;
}

bool BodyGateOpen(const THttpConn& c) {
  int queued = 0;
  if (::ioctl(c.fd, FIONREAD, &queued) != 0 || queued < 0) queued = 0;
  const uint64_t have = c.in.size() - c.gate.headEnd + static_cast<uint64_t>(queued);
  if (have >= c.gate.need) return true;
  if (!c.gate.chunked) return false;
  // A short chunked body is whole once its bytes end with the empty line after its last chunk.
  std::string tail = c.in.substr(c.gate.headEnd);
  if (queued > 0) {
    thread_local std::unique_ptr<char[]> buf(new char[kBodyGateBytes]);
    const ssize_t r = ::recv(c.fd, buf.get(), kBodyGateBytes, MSG_PEEK | MSG_DONTWAIT);
    if (r > 0) tail.append(buf.get(), static_cast<size_t>(r));
  }
  return tail.size() >= 5 && (tail.compare(tail.size() - 4, 4, "\r\n\r\n") == 0 ||
                              tail.compare(tail.size() - 2, 2, "\n\n") == 0);
}

int ReceiveBody(THttpConn& c, bool chunked, uint64_t length, const THttpServerLimits& limits, TBodyTarget to,
                const THttpConnections& server) {
  TBodyPace pace(limits, server);
  if (!chunked) {
    if (length > limits.MaxBodyBytes) return 413;
    if (to.text) to.text->reserve(static_cast<size_t>(length));
    return TakeAll(c, length, to, pace) ? 0 : -1;
  }
  uint64_t total = 0;
  // One line of the chunked framing (size line, the CR LF after data, a trailer line).
  auto line = [&](std::string& out) -> int {
    for (;;) {
      const size_t lf = c.in.find('\n');
      if (lf != std::string::npos) {
        out.assign(c.in, 0, lf);
        if (!out.empty() && out.back() == '\r') out.pop_back();
        c.in.erase(0, lf + 1);
        return 0;
      }
      if (c.in.size() > 4096) return 400;
      if (!pace.Receive(c)) return -1;
    }
  };
  std::string text;
  for (;;) {
    if (int e = line(text)) return e;
    const size_t end = text.find_first_of("; \t");
    const std::string hex = text.substr(0, end);
    if (hex.empty() || hex.size() > 15 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      return 400;
    const uint64_t size = std::stoull(hex, nullptr, 16);
    if (size == 0) break;
    total += size;
    if (total > limits.MaxBodyBytes) return 413;
    if (!TakeAll(c, size, to, pace)) return -1;
    if (int e = line(text)) return e;
    if (!text.empty()) return 400;
  }
  // Trailer lines up to the empty one.
  for (int n = 0;; ++n) {
    if (int e = line(text)) return e;
    if (text.empty()) return 0;
    if (n >= 100) return 400;
  }
}

}  // namespace web
