#include "web/http_server.h"

#include <civetweb.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <ucontext.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "web/http_text.h"

#if defined(__SANITIZE_ADDRESS__)
#define DEDIRAR_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DEDIRAR_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define DEDIRAR_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define DEDIRAR_TSAN 1
#endif
#endif
#ifdef DEDIRAR_ASAN
#include <sanitizer/common_interface_defs.h>
#endif
#ifdef DEDIRAR_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace {

// Request handlers run on a stack of known size: civetweb starts its workers with 100 KB,
// too little for scripts, the SQL client libraries under them and deep file work. Each worker
// keeps one large stack of its own and switches to it for the handler and back (no other
// thread, so the plain feeds cost what they did); the stack is freed when the worker ends.
class TLargeStack {
 public:
  static constexpr size_t kBytes = 8 * 1024 * 1024;
  static constexpr size_t kGuard = 64 * 1024;  // unmapped below the stack: an overflow faults

  TLargeStack() = default;
  TLargeStack(const TLargeStack&) = delete;
  TLargeStack& operator=(const TLargeStack&) = delete;
  ~TLargeStack() {
    if (map_) ::munmap(map_, kGuard + kBytes);
#ifdef DEDIRAR_TSAN
    if (tsanFiber_) __tsan_destroy_fiber(tsanFiber_);
#endif
  }

  // Runs `job` on the large stack of the calling thread; false (nothing run) when the stack
  // cannot be had.
  template <class F>
  static bool Run(F& job) {
    thread_local std::unique_ptr<TLargeStack> own;
    if (!own) own = std::make_unique<TLargeStack>();
    return own->RunJob([](void* p) { (*static_cast<F*>(p))(); }, &job);
  }

 private:
  bool RunJob(void (*fn)(void*), void* arg);
  static void Entry();

  void* map_ = nullptr;
  ucontext_t fiber_{}, caller_{};
  void (*fn_)(void*) = nullptr;
  void* arg_ = nullptr;
#ifdef DEDIRAR_ASAN
  const void* callerBottom_ = nullptr;
  size_t callerSize_ = 0;
#endif
#ifdef DEDIRAR_TSAN
  void* tsanFiber_ = nullptr;
  void* tsanCaller_ = nullptr;
#endif
};

thread_local TLargeStack* t_running = nullptr;  // the stack Entry runs on

bool TLargeStack::RunJob(void (*fn)(void*), void* arg) {
  if (!map_) {
    void* m = ::mmap(nullptr, kGuard + kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                     -1, 0);
    if (m == MAP_FAILED) return false;
    ::mprotect(m, kGuard, PROT_NONE);
    map_ = m;
  }
  if (::getcontext(&fiber_) != 0) return false;
  fiber_.uc_stack.ss_sp = static_cast<char*>(map_) + kGuard;
  fiber_.uc_stack.ss_size = kBytes;
  fiber_.uc_link = nullptr;  // Entry never returns: it switches back itself
  ::makecontext(&fiber_, &Entry, 0);
  fn_ = fn;
  arg_ = arg;
  t_running = this;
#ifdef DEDIRAR_TSAN
  tsanCaller_ = __tsan_get_current_fiber();
  if (!tsanFiber_) tsanFiber_ = __tsan_create_fiber(0);
  __tsan_switch_to_fiber(tsanFiber_, 0);
#endif
#ifdef DEDIRAR_ASAN
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(&fake, fiber_.uc_stack.ss_sp, kBytes);
#endif
  ::swapcontext(&caller_, &fiber_);
#ifdef DEDIRAR_ASAN
  __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
  return true;
}

void TLargeStack::Entry() {
  TLargeStack* self = t_running;
#ifdef DEDIRAR_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &self->callerBottom_, &self->callerSize_);
#endif
  // The job catches what its handler raises; nothing may leave the stack all the same.
  try {
    self->fn_(self->arg_);
  } catch (...) {
  }
#ifdef DEDIRAR_ASAN
  // This run of the stack is over: its fake frames go with it.
  __sanitizer_start_switch_fiber(nullptr, self->callerBottom_, self->callerSize_);
#endif
#ifdef DEDIRAR_TSAN
  __tsan_switch_to_fiber(self->tsanCaller_, 0);
#endif
  ::setcontext(&self->caller_);
}

}  // namespace

struct THttpServerImpl {
  THttpServer* owner = nullptr;
  mg_context* ctx = nullptr;
  int boundPort = 0;
  std::mutex m;  // guards ctx and boundPort against concurrent SetActive calls
};

namespace {

std::once_flag g_libraryInit;

const char* ReasonPhrase(int code) {
  switch (code) {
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
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

bool HasToken(const char* header, const char* token) {
  size_t n = std::strlen(token);
  for (const char* p = header; *p;) {
    while (*p == ' ' || *p == '\t' || *p == ',') ++p;
    const char* start = p;
    while (*p && *p != ',') ++p;
    const char* end = p;
    while (end > start && (end[-1] == ' ' || end[-1] == '\t')) --end;
    if (static_cast<size_t>(end - start) == n && strncasecmp(start, token, n) == 0) return true;
  }
  return false;
}

// The same rule civetweb applies after the handler (keep-alive is enabled in its options).
bool KeepAlive(const mg_request_info* ri, mg_connection* conn) {
  const char* c = mg_get_header(conn, "Connection");
  if (c) return HasToken(c, "keep-alive");
  return ri->http_version && std::strcmp(ri->http_version, "1.1") == 0;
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

bool WriteAll(mg_connection* conn, const char* data, size_t len) {
  while (len > 0) {
    int w = mg_write(conn, data, len);
    if (w <= 0) return false;
    data += w;
    len -= static_cast<size_t>(w);
  }
  return true;
}

void SendReply(mg_connection* conn, const mg_request_info* ri, const THttpRequestInfo& req,
               THttpResponseInfo& resp) {
  const bool head = req.Command == "HEAD";
  int fd = -1;
  uint64_t length = 0;
  std::string extra;
  if (resp.HeaderWritten()) {
    resp.ResponseNo = 401;
    resp.ContentType = "text/html";
    resp.CacheControl.clear();
    resp.ContentFile.clear();
    resp.ContentText = "<HTML><BODY><B>401 Unauthorized</B></BODY></HTML>";
    extra = "WWW-Authenticate: Basic realm=" + QuoteRealm(resp.AuthRealm) + "\r\n";
  } else if (!resp.ContentFile.empty()) {
    fd = ::open(resp.ContentFile.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (fd >= 0) ::close(fd);
      fd = -1;
      resp.ResponseNo = 500;
      resp.ContentType.clear();
      resp.CacheControl.clear();
      resp.ContentText = "Cannot open the file";
    } else {
      ::fcntl(fd, F_SETFL, 0);
      length = static_cast<uint64_t>(st.st_size);
    }
  }
  if (fd < 0) length = resp.ContentText.size();
  const bool keep = KeepAlive(ri, conn);
  std::string h = "HTTP/1.1 " + std::to_string(resp.ResponseNo) + " " + ReasonPhrase(resp.ResponseNo) + "\r\n";
  h += keep ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  std::string type = CompleteContentType(resp.ContentType, length > 0);
  if (!type.empty()) h += "Content-Type: " + type + "\r\n";
  h += "Content-Length: " + std::to_string(length) + "\r\n";
  if (!resp.CacheControl.empty()) h += "Cache-Control: " + resp.CacheControl + "\r\n";
  h += extra;
  h += "\r\n";
  // Small bodies go out with the header in one write; large ones after it, without a copy.
  const bool textBody = !head && fd < 0;
  const bool separate = textBody && resp.ContentText.size() > 16384;
  if (textBody && !separate) h += resp.ContentText;
  bool ok = WriteAll(conn, h.data(), h.size());
  if (ok && separate) ok = WriteAll(conn, resp.ContentText.data(), resp.ContentText.size());
  if (fd >= 0) {
    if (!head) {
      // Not on the worker's small stack.
      constexpr size_t kChunk = 65536;
      std::unique_ptr<char[]> buf(new char[kChunk]);
      uint64_t left = length;
      while (ok && left > 0) {
        ssize_t r = ::read(fd, buf.get(), left < kChunk ? static_cast<size_t>(left) : kChunk);
        if (r <= 0) break;
        ok = WriteAll(conn, buf.get(), static_cast<size_t>(r));
        left -= static_cast<uint64_t>(r);
      }
      // A file that shrank while being sent leaves the reply short: the connection must end.
      if (left > 0) mg_disable_keep_alive(conn);
    }
    ::close(fd);
  }
}

// Reads the request body up to `limit` bytes, into `body` when `keep`; false when it is longer.
bool ReadBody(mg_connection* conn, const mg_request_info* ri, size_t limit, std::string& body, bool keep = true) {
  const char* te = mg_get_header(conn, "Transfer-Encoding");
  bool chunked = te && strcasecmp(te, "chunked") == 0;
  if (!chunked && ri->content_length <= 0) return true;
  if (!chunked && static_cast<unsigned long long>(ri->content_length) > limit) return false;
  // Read straight into the body string (no buffer on the worker's stack); a body that is not
  // kept is read into a scratch piece of the same string and dropped.
  if (!chunked && keep) body.reserve(static_cast<size_t>(ri->content_length) + 1);
  constexpr size_t kChunk = 16384;
  size_t total = 0;
  for (;;) {
    const size_t have = keep ? body.size() : 0;
    body.resize(have + kChunk);
    int r = mg_read(conn, body.data() + have, kChunk);
    body.resize(keep ? have + (r > 0 ? static_cast<size_t>(r) : 0) : 0);
    if (r <= 0) break;
    total += static_cast<size_t>(r);
    if (total > limit) return false;
  }
  return true;
}

int BeginRequest(mg_connection* conn) {
  auto* impl = static_cast<THttpServerImpl*>(mg_get_user_data(mg_get_context(conn)));
  const mg_request_info* ri = mg_get_request_info(conn);
  THttpServer& server = *impl->owner;

  THttpRequestInfo req;
  req.Command = ri->request_method ? ri->request_method : "";
  req.Document = ri->local_uri_raw ? ri->local_uri_raw : "";
  req.QueryParams = ri->query_string ? ri->query_string : "";
  req.Version = ri->http_version ? ri->http_version : "";
  for (int i = 0; i < ri->num_headers; ++i)
    req.Headers.emplace_back(ri->http_headers[i].name ? ri->http_headers[i].name : "",
                             ri->http_headers[i].value ? ri->http_headers[i].value : "");
  req.ContentType = req.Header("Content-Type");
  web::ParseBasicAuth(req.Header("Authorization"), req.AuthUsername, req.AuthPassword);

  TIdContext ctx{ri->remote_addr, ri->remote_port};
  const bool keep = !server.OnCreatePostStream || server.OnCreatePostStream(ctx, req);
  if (!keep) mg_disable_keep_alive(conn);
  if (!ReadBody(conn, ri, server.Limits.MaxBodyBytes, req.PostStream, keep)) {
    mg_send_http_error(conn, 413, "%s", "Request body too large");
    mg_disable_keep_alive(conn);
    return 413;
  }
  if (web::MediaType(req.ContentType) == "application/x-www-form-urlencoded")
    req.FormParams = web::DecodeBodyCharset(req.PostStream, web::CharsetParam(req.ContentType));

  THttpResponseInfo resp;
  if (!server.AllMethodsToHandler && req.Command != "GET" && req.Command != "HEAD" && req.Command != "POST") {
    resp.ResponseNo = 501;
  } else if (server.OnCommandGet) {
    auto handle = [&] {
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
    };
    if (!TLargeStack::Run(handle)) resp.ResponseNo = 503;
  }
  SendReply(conn, ri, req, resp);
  return resp.ResponseNo;
}

// civetweb's listening thread looks at the stop flag only between polls of up to two seconds;
// connecting to the port while mg_stop waits wakes it at once.
void StopContext(mg_context* ctx, const std::string& bindAddress, int port) {
  std::atomic<bool> done{false};
  std::thread waker([&] {
    const std::string host = bindAddress.empty() || bindAddress == "0.0.0.0" ? "127.0.0.1" : bindAddress;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (port <= 0 || ::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return;
    while (!done.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      ::close(fd);
    }
  });
  mg_stop(ctx);
  done = true;
  waker.join();
}

// civetweb's own messages (bad requests, closed peers) are not for the service log.
int LogMessage(const mg_connection*, const char*) { return 1; }

}  // namespace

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
    if (impl_->ctx) {
      StopContext(impl_->ctx, BindAddress, impl_->boundPort);
      impl_->ctx = nullptr;
      impl_->boundPort = 0;
    }
    return;
  }
  if (impl_->ctx) return;
  std::call_once(g_libraryInit, [] { mg_init_library(0); });
  const std::string ports =
      BindAddress.empty() ? std::to_string(DefaultPort) : BindAddress + ":" + std::to_string(DefaultPort);
  const std::string threads = std::to_string(Limits.Workers > 0 ? Limits.Workers : 1);
  const std::string header = std::to_string(Limits.MaxHeaderBytes);
  const std::string reqTimeout = std::to_string(Limits.RequestTimeoutMs);
  const std::string kaTimeout = std::to_string(Limits.KeepAliveTimeoutMs);
  const char* options[] = {"listening_ports",  ports.c_str(),      "num_threads",
                           threads.c_str(),    "max_request_size", header.c_str(),
                           "request_timeout_ms", reqTimeout.c_str(), "keep_alive_timeout_ms",
                           kaTimeout.c_str(),  "enable_keep_alive", "yes",
                           "listen_backlog",   "256",             "connection_queue",
                           "256",              "tcp_nodelay",     "1",
                           nullptr};
  mg_callbacks callbacks{};
  callbacks.begin_request = BeginRequest;
  callbacks.log_message = LogMessage;
  mg_init_data init{};
  init.callbacks = &callbacks;
  init.user_data = impl_.get();
  init.configuration_options = options;
  char errText[256] = "";
  unsigned errCode = 0;
  mg_error_data err{};
  err.code = &errCode;
  err.text = errText;
  err.text_buffer_size = sizeof errText;
  mg_context* ctx = mg_start2(&init, &err);
  if (!ctx) {
    throw std::runtime_error(std::string("Could not bind socket on port ") + std::to_string(DefaultPort) +
                             (errText[0] ? std::string(": ") + errText : std::string()));
  }
  mg_server_port sp[4]{};
  int n = mg_get_server_ports(ctx, 4, sp);
  impl_->boundPort = n > 0 ? sp[0].port : DefaultPort;
  impl_->ctx = ctx;
  g.unlock();
  if (OnActivated) OnActivated();
}

bool THttpServer::Active() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->ctx != nullptr;
}

int THttpServer::BoundPort() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->boundPort;
}
