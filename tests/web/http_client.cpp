/*
 * Sends raw request text over a TCP socket and splits what comes back into status, headers and
 * body. Fill appends received bytes to buf_ and Read cuts one reply off its front, so the start of
 * a following reply stays there for the next Read. Replies on one connection therefore come out in
 * the order they arrived. Exchange does connect, send and read for a single request.
 */
#include "tests/web/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/support/test_util.h"

namespace webtest {

std::string HttpReply::Header(const std::string& name) const {
  // Names match without regard to case, and the first of repeated headers wins.
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return "";
}

bool HttpReply::HasHeader(const std::string& name) const {
  for (const auto& kv : headers)
    if (strcasecmp(kv.first.c_str(), name.c_str()) == 0) return true;
  return false;
}

HttpConnection::HttpConnection(int port, const char* host, const char* from)
    : fd_(testutil::ConnectFrom(port, from, {.host = host})) {}

HttpConnection::~HttpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool HttpConnection::Send(const std::string& raw) {
  size_t off = 0;
  while (off < raw.size()) {
    // A send may take only part of the data, so the loop goes on from off. MSG_NOSIGNAL makes a
    // write to a closed peer return an error instead of raising SIGPIPE.
    ssize_t w = ::send(fd_, raw.data() + off, raw.size() - off, MSG_NOSIGNAL);
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

bool HttpConnection::Fill() {
  pollfd p{fd_, POLLIN, 0};
  // The 20 seconds bound each wait for more bytes, not the whole reply.
  if (::poll(&p, 1, 20000) <= 0) return false;
  char tmp[65536];
  ssize_t r = ::recv(fd_, tmp, sizeof tmp, 0);
  if (r <= 0) return false;
  buf_.append(tmp, static_cast<size_t>(r));
  return true;
}

HttpReply HttpConnection::Read(bool headRequest) {
  HttpReply r;
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
    if (!Fill()) return r;
  r.head = buf_.substr(0, end + 4);
  buf_.erase(0, end + 4);
  size_t lineEnd = r.head.find("\r\n");
  std::string status = r.head.substr(0, lineEnd);
  // In "HTTP/1.1 200 OK" the code starts at offset 9 and ends at 12; a shorter line leaves status
  // 0.
  if (status.size() >= 12) r.status = std::atoi(status.c_str() + 9);
  size_t pos = lineEnd + 2;
  // The last two bytes are the blank line's own CR LF, so parsing stops before them.
  while (pos < r.head.size() - 2) {
    size_t e = r.head.find("\r\n", pos);
    std::string line = r.head.substr(pos, e - pos);
    size_t colon = line.find(':');
    std::string v = line.substr(colon + 1);
    while (!v.empty() && v[0] == ' ') v.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), v);
    pos = e + 2;
  }
  if (headRequest) {
    r.ok = true;
    return r;
  }
  if (r.HasHeader("Content-Length")) {
    size_t len = std::strtoull(r.Header("Content-Length").c_str(), nullptr, 10);
    while (buf_.size() < len)
      if (!Fill()) return r;
    r.body = buf_.substr(0, len);
    buf_.erase(0, len);
  } else {
    while (Fill()) {
    }
    r.body = buf_;
    buf_.clear();
  }
  r.ok = true;
  return r;
}

// Unread bytes are dropped on the way to the end of the stream, so Read any reply still wanted
// first. A reset counts as closed.
bool HttpConnection::ClosedByPeer(int timeoutMs) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return false;
  char tmp[4096];
  for (;;) {
    ssize_t r = ::recv(fd_, tmp, sizeof tmp, MSG_DONTWAIT);
    if (r == 0) return true;
    if (r < 0) return errno == ECONNRESET;
  }
}

HttpReply Exchange(int port, const std::string& raw, bool headRequest, const char* from) {
  HttpConnection c(port, "127.0.0.1", from);
  if (!c.Connected() || !c.Send(raw)) return {};
  return c.Read(headRequest);
}

std::string Base64(const std::string& s) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < s.size(); i += 3) {
    unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8 | (unsigned char)s[i + 2];
    out += k[v >> 18];
    out += k[(v >> 12) & 63];
    out += k[(v >> 6) & 63];
    out += k[v & 63];
  }
  // One byte left over: "M" (0x4D) becomes 0x4D0000, giving indexes 19 and 16, so "TQ==".
  if (i + 1 == s.size()) {
    unsigned v = (unsigned char)s[i] << 16;
    out += k[v >> 18];
    out += k[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == s.size()) {
    unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8;
    out += k[v >> 18];
    out += k[(v >> 12) & 63];
    out += k[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string BasicAuth(const std::string& user, const std::string& password) {
  return "Authorization: Basic " + Base64(user + ":" + password) + "\r\n";
}

std::string Request(const std::string& method, const std::string& target, const std::string& extra,
                    const std::string& body) {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra;
  // A POST with an empty body still declares Content-Length: 0; other methods omit the header
  // then.
  if (!body.empty() || method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "\r\n" + body;
  return r;
}

}  // namespace webtest
