// A small HTTP/1.1 client over a plain socket: the tests see the reply byte for byte.
#pragma once
#include <string>
#include <utility>
#include <vector>

namespace webtest {

struct HttpReply {
  bool ok = false;         // a whole reply was read
  int status = 0;
  std::string head;        // status line and headers, up to and including the blank line
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Header(const std::string& name) const;  // "" when absent
  bool HasHeader(const std::string& name) const;
};

class HttpConnection {
 public:
  // `from`: the local address to connect from (another loopback address stands for another peer).
  explicit HttpConnection(int port, const char* host = "127.0.0.1", const char* from = nullptr);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;
  bool Connected() const { return fd_ >= 0; }
  bool Send(const std::string& raw);
  // Reads one reply (its body by Content-Length, or up to the close when it has none).
  HttpReply Read(bool headRequest = false);
  // True when the server closes the connection within the time-out.
  bool ClosedByPeer(int timeoutMs = 5000);

 private:
  bool Fill();
  int fd_ = -1;
  std::string buf_;
};

// One request on a fresh connection.
HttpReply Exchange(int port, const std::string& raw, bool headRequest = false, const char* from = nullptr);

// "Authorization: Basic ..." header line with CR LF.
std::string BasicAuth(const std::string& user, const std::string& password);
std::string Base64(const std::string& s);
// A request text: method, target, Host, the extra header lines (each ending CR LF), the body.
std::string Request(const std::string& method, const std::string& target, const std::string& extra = "",
                    const std::string& body = "");

}  // namespace webtest
