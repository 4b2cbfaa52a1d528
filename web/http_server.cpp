#include "web/http_server.h"

#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/descriptor_limit.h"
#include "web/http_body.h"
#include "web/http_connections.h"
#include "web/http_head.h"
#include "web/http_text.h"

namespace {

// An HTTP worker thread. Its handlers run on a stack of known size, whatever the threads'
// default: enough for scripts, the SQL client libraries under them and deep file work. A guard
// below the stack makes an overflow fault.
class TWorkerThread {
 public:
  static constexpr size_t kStackBytes = 8 * 1024 * 1024;
  static constexpr size_t kGuardBytes = 64 * 1024;

  explicit TWorkerThread(std::function<void()> run) {
    auto job = std::make_unique<std::function<void()>>(std::move(run));
    pthread_attr_t a;
    int e = ::pthread_attr_init(&a);
    if (e == 0) {
      e = ::pthread_attr_setstacksize(&a, kStackBytes);
      if (e == 0) e = ::pthread_attr_setguardsize(&a, kGuardBytes);
      if (e == 0) e = ::pthread_create(&id_, &a, &Entry, job.get());
      ::pthread_attr_destroy(&a);
    }
    if (e != 0) throw std::system_error(e, std::generic_category(), "HTTP worker thread");
    job.release();  // the thread owns it now
  }
  TWorkerThread(const TWorkerThread&) = delete;
  TWorkerThread& operator=(const TWorkerThread&) = delete;
  void Join() { ::pthread_join(id_, nullptr); }

 private:
  static void* Entry(void* p) {
    std::unique_ptr<std::function<void()>> job(static_cast<std::function<void()>*>(p));
    (*job)();
    return nullptr;
  }
  pthread_t id_{};
};

}  // namespace

TOpenFile::~TOpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

struct THttpServerImpl {
  THttpServer* owner = nullptr;
  std::unique_ptr<web::THttpConnections> conns;
  std::vector<std::unique_ptr<TWorkerThread>> workers;
  int boundPort = 0;
  std::mutex m;  // guards the members above against concurrent SetActive calls
};

namespace {

const char* ReasonPhrase(int code) {
  switch (code) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

bool HasToken(const std::string& header, const char* token) {
  size_t n = std::strlen(token);
  for (const char* p = header.c_str(); *p;) {
    while (*p == ' ' || *p == '\t' || *p == ',') ++p;
    const char* start = p;
    while (*p && *p != ',') ++p;
    const char* end = p;
    while (end > start && (end[-1] == ' ' || end[-1] == '\t')) --end;
    if (static_cast<size_t>(end - start) == n && strncasecmp(start, token, n) == 0) return true;
  }
  return false;
}

// A Connection header decides; without one HTTP/1.1 stays open and HTTP/1.0 closes.
bool KeepAlive(const THttpRequestInfo& req) {
  if (req.HasHeader("Connection")) return HasToken(req.Header("Connection"), "keep-alive");
  return req.Version == "1.1";
}

// A text media type that names no charset gets the server's default charset.
std::string CompleteContentType(const std::string& type, bool hasContent) {
  if (type.empty()) return hasContent ? "text/html; charset=ISO-8859-1" : "";
  if (web::MediaType(type).rfind("text/", 0) == 0 && web::CharsetParam(type).empty())
    return type + "; charset=ISO-8859-1";
  return type;
}

std::string QuoteRealm(const std::string& realm) {
  std::string r = "\"";
  for (char c : realm) {
    if (c == '"' || c == '\\') r.push_back('\\');
    r.push_back(c);
  }
  r.push_back('"');
  return r;
}

// The worker's side of one connection.
struct TExchange {
  web::THttpConn& conn;
  web::THttpConnections& conns;
  const THttpServerLimits& limits;
  // A reply that waits for its time (THttpResponseInfo::NotBefore): its bytes and the time.
  std::string held;
  std::chrono::steady_clock::time_point heldUntil{};
  bool WriteAll(const char* data, size_t len, bool more = false) {
    return web::SendAll(conn, data, len, limits.SendTimeoutMs, conns, more);
  }
  bool WriteTwo(std::string_view first, std::string_view second) {
    return web::SendTwo(conn, first, second, limits.SendTimeoutMs, conns);
  }
  // A file that shrank while being sent leaves the reply short: false, the connection must end.
  bool WriteFile(int fd, uint64_t len) { return web::SendFileAll(conn, fd, 0, len, limits.SendTimeoutMs, conns); }
};

// A refusal before the handler: status line, a short text, and the connection closes.
void SendError(TExchange& io, int code, const std::string& text) {
  const std::string h = "HTTP/1.1 " + std::to_string(code) + " " + ReasonPhrase(code) +
                        "\r\nConnection: close\r\nContent-Type: text/plain; charset=ISO-8859-1\r\nContent-Length: " +
                        std::to_string(text.size()) + "\r\n\r\n" + text;
  io.WriteAll(h.data(), h.size());
}

// Sends a streamed body in blocks of about 64 KiB; false when it failed or did not come out
// exactly `length` bytes long (the connection must end: the reply is short or cut).
bool SendStreamed(TExchange& io, TStreamedBody& body, uint64_t length) {
  constexpr size_t kBlock = 65536;
  std::string block;
  block.reserve(kBlock);
  uint64_t sent = 0;
  bool ok = true, over = false;
  try {
    body.Send([&](std::string_view piece) {
      if (piece.size() > length - sent) {
        piece = piece.substr(0, static_cast<size_t>(length - sent));
        over = true;
      }
      sent += piece.size();
      block.append(piece);
      if (block.size() >= kBlock) {
        ok = io.WriteAll(block.data(), block.size());
        block.clear();
      }
      return ok && !over;
    });
  } catch (...) {
    return false;
  }
  if (ok && !block.empty()) ok = io.WriteAll(block.data(), block.size());
  return ok && !over && sent == length;
}

// Sends the reply; false when the connection must close after it. A reply that must wait
// (a text one) is left in io.held instead, and the connection closes after it.
bool SendReply(TExchange& io, const THttpRequestInfo& req, THttpResponseInfo& resp, bool keep) {
  const bool wait = resp.NotBefore > std::chrono::steady_clock::now();
  if (wait) {
    resp.ContentFile.clear();
    resp.ContentOpenFile.reset();
    resp.ContentShared.reset();
    resp.ContentStreamed.reset();
    keep = false;
  }
  const bool head = req.Command == "HEAD";
  int fd = -1;
  uint64_t length = 0;
  std::string extra;
  if (resp.HeaderWritten()) {
    resp.ResponseNo = 401;
    resp.ContentType = "text/html";
    resp.CacheControl.clear();
    resp.ContentFile.clear();
    resp.ContentOpenFile.reset();
    resp.ContentShared.reset();
    resp.ContentStreamed.reset();
    resp.ContentText = "<HTML><BODY><B>401 Unauthorized</B></BODY></HTML>";
    extra = "WWW-Authenticate: Basic realm=" + QuoteRealm(resp.AuthRealm) + "\r\n";
  } else if (!resp.ContentFile.empty() || resp.ContentOpenFile) {
    fd = !resp.ContentFile.empty() ? ::open(resp.ContentFile.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)
                                   : ::fcntl(resp.ContentOpenFile->Fd(), F_DUPFD_CLOEXEC, 0);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (fd >= 0) ::close(fd);
      fd = -1;
      resp.ResponseNo = 500;
      resp.ContentType.clear();
      resp.CacheControl.clear();
      resp.ContentShared.reset();
      resp.ContentStreamed.reset();
      resp.ContentText = "Cannot open the file";
    } else {
      ::fcntl(fd, F_SETFL, 0);
      length = static_cast<uint64_t>(st.st_size);
    }
  }
  const std::string_view text = resp.ContentShared ? resp.ContentShared->Text() : std::string_view(resp.ContentText);
  TStreamedBody* streamed = fd < 0 && !resp.ContentShared ? resp.ContentStreamed.get() : nullptr;
  if (fd < 0) length = streamed ? streamed->Length() : text.size();
  std::string h = "HTTP/1.1 " + std::to_string(resp.ResponseNo) + " " + ReasonPhrase(resp.ResponseNo) + "\r\n";
  h += keep ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  std::string type = CompleteContentType(resp.ContentType, length > 0);
  if (!type.empty()) h += "Content-Type: " + type + "\r\n";
  h += "Content-Length: " + std::to_string(length) + "\r\n";
  if (!resp.CacheControl.empty()) h += "Cache-Control: " + resp.CacheControl + "\r\n";
  h += extra;
  h += "\r\n";
  // A text body (a shared one too) goes out with the header in one gathered write, from where it
  // lies; a file by sendfile after the header. A streamed body is made while it goes out.
  const bool textBody = !head && fd < 0 && !streamed;
  const int bodyFile = head ? -1 : fd;
  if (wait) {
    if (textBody) h += text;
    io.held = std::move(h);
    io.heldUntil = resp.NotBefore;
    return false;
  }
  bool ok;
  if (bodyFile >= 0 || (!head && streamed)) {
    ok = io.WriteAll(h.data(), h.size(), true);
    if (ok) ok = bodyFile >= 0 ? io.WriteFile(bodyFile, length) : SendStreamed(io, *streamed, length);
  } else {
    ok = io.WriteTwo(h, textBody ? text : std::string_view());
  }
  if (fd >= 0) ::close(fd);
  return ok && keep;
}

// Serves the request whose head is whole in the connection's buffer; false when the
// connection must close afterwards.
bool ServeRequest(THttpServer& server, TExchange& io) {
  web::THttpConn& c = io.conn;
  const size_t end = web::HeadEnd(c.in);
  THttpRequestInfo req;
  const web::THttpHead head = web::ParseHead(std::string_view(c.in).substr(0, end), req);
  c.in.erase(0, end);
  if (head.Error) {
    SendError(io, head.Error, ReasonPhrase(head.Error));
    return false;
  }
  req.ContentType = req.Header("Content-Type");
  web::ParseBasicAuth(req.Header("Authorization"), req.AuthUsername, req.AuthPassword);

  TIdContext ctx{c.peerIP, c.peerPort, c.fd};
  req.BodyTooLarge = !head.Chunked && head.ContentLength > server.Limits.MaxBodyBytes;
  const bool keepBody = !server.OnCreatePostStream || server.OnCreatePostStream(ctx, req);
  if (!keepBody) req.PostSink.reset();
  if (req.BodyTooLarge && keepBody) {
    if (req.PostSink) req.PostSink->Abandoned(413);
    SendError(io, 413, "Request body too large");
    return false;
  }
  // A body that is not kept and over the limit is left unread: the handler answers the
  // request (a refusal) and the connection closes.
  if (!req.BodyTooLarge) {
    if (head.ExpectContinue && !c.gate.continued && (head.Chunked || head.ContentLength > 0)) {
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!io.WriteAll(kContinue, sizeof kContinue - 1)) return false;
    }
    web::TBodyTarget to;
    if (req.PostSink) to.sink = req.PostSink.get();
    else if (keepBody) to.text = &req.PostStream;
    const int got = web::ReceiveBody(c, head.Chunked, head.ContentLength, server.Limits, to, io.conns);
    if (got != 0) {
      if (req.PostSink) req.PostSink->Abandoned(got > 0 ? got : 0);
      if (got > 0) SendError(io, got, got == 413 ? "Request body too large" : ReasonPhrase(got));
      return false;
    }
  }
  if (web::MediaType(req.ContentType) == "application/x-www-form-urlencoded")
    req.FormParams = web::DecodeBodyCharset(req.PostStream, web::CharsetParam(req.ContentType));

  THttpResponseInfo resp;
  if (!server.AllMethodsToHandler && req.Command != "GET" && req.Command != "HEAD" && req.Command != "POST") {
    resp.ResponseNo = 501;
  } else if (server.OnCommandGet) {
    try {
      server.OnCommandGet(ctx, req, resp);
    } catch (const std::exception& e) {
      resp = THttpResponseInfo();
      resp.ResponseNo = 500;
      resp.ContentText = e.what();
    } catch (...) {
      resp = THttpResponseInfo();
      resp.ResponseNo = 500;
      resp.ContentText = "Internal Server Error";
    }
  }
  // A body that was not kept ends the connection after the reply.
  return SendReply(io, req, resp, KeepAlive(req) && keepBody);
}

// Serves connections the watching thread hands over; a kept-alive connection whose next
// request is already whole stays on this worker.
void WorkerLoop(THttpServer& server, web::THttpConnections& conns, const THttpServerLimits& limits) {
  while (web::THttpConn* c = conns.Take()) {
    for (;;) {
      bool keep = false;
      std::string held;
      std::chrono::steady_clock::time_point heldUntil{};
      try {
        TExchange io{*c, conns, limits, {}, {}};
        keep = ServeRequest(server, io);
        held = std::move(io.held);
        heldUntil = io.heldUntil;
      } catch (...) {
        keep = false;  // out of memory or the like: this connection ends, the worker goes on
        held.clear();
      }
      if (!held.empty()) {
        conns.Hold(c, std::move(held), heldUntil);
        break;
      }
      if (!keep) {
        conns.Done(c, false);
        break;
      }
      if (!conns.KeepServing(c)) break;
    }
  }
}

}  // namespace

int DefaultHttpWorkers() {
  const int n = static_cast<int>(std::thread::hardware_concurrency()) * 8;
  return n < 16 ? 16 : n > 64 ? 64 : n;
}

int DefaultHttpConnections() {
  const size_t limit = platform::StartingDescriptorLimit();
  if (limit == 0) return 4096;
  const auto n = static_cast<long long>(limit / 4);
  return n < 64 ? 64 : n > 4096 ? 4096 : static_cast<int>(n);
}

// Closed (end of stream), reset or failed; bytes of a next request waiting mean it is there.
bool TIdContext::ClientGone() const {
  if (Socket < 0) return false;
  pollfd p{Socket, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLHUP | POLLERR | POLLNVAL | POLLRDHUP)) return true;
  if (!(p.revents & POLLIN)) return false;
  char b;
  const ssize_t r = ::recv(Socket, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

std::string THttpRequestInfo::Header(const std::string& name) const {
  for (const auto& [k, v] : Headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return "";
}

bool THttpRequestInfo::HasHeader(const std::string& name) const {
  for (const auto& kv : Headers)
    if (strcasecmp(kv.first.c_str(), name.c_str()) == 0) return true;
  return false;
}

void THttpResponseInfo::WriteHeader() { headerWritten_ = true; }

THttpServer::THttpServer() : impl_(std::make_unique<THttpServerImpl>()) { impl_->owner = this; }

THttpServer::~THttpServer() { SetActive(false); }

void THttpServer::SetActive(bool active) {
  std::unique_lock<std::mutex> g(impl_->m);
  if (!active) {
    if (impl_->conns) {
      impl_->conns->Stop();
      for (auto& t : impl_->workers) t->Join();
      impl_->workers.clear();
      impl_->conns.reset();
      impl_->boundPort = 0;
    }
    return;
  }
  if (impl_->conns) return;
  THttpServerLimits limits = Limits;
  if (limits.Workers <= 0) limits.Workers = DefaultHttpWorkers();
  if (limits.MaxConnections <= 0) limits.MaxConnections = DefaultHttpConnections();
  auto conns = std::make_unique<web::THttpConnections>();
  conns->OnShed = OnShed;
  conns->Start(BindAddress, DefaultPort, limits, limits.Workers);
  impl_->boundPort = conns->Port();
  try {
    for (int i = 0; i < limits.Workers; ++i)
      impl_->workers.push_back(
          std::make_unique<TWorkerThread>([this, c = conns.get(), limits] { WorkerLoop(*this, *c, limits); }));
  } catch (...) {
    // No thread to be had: the workers already running end before the connections they use.
    conns->Stop();
    for (auto& t : impl_->workers) t->Join();
    impl_->workers.clear();
    throw;
  }
  impl_->conns = std::move(conns);
  g.unlock();
  if (OnActivated) OnActivated();
}

bool THttpServer::Active() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->conns != nullptr;
}

int THttpServer::BoundPort() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->boundPort;
}

int THttpServer::WorkerCount() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return static_cast<int>(impl_->workers.size());
}

uint64_t THttpServer::HandOffs() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->conns ? impl_->conns->HandOffs() : 0;
}

uint64_t THttpServer::ServedInPlace() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->conns ? impl_->conns->ServedInPlace() : 0;
}
