// The HTTP server objects of the application object: HTTP/1.1 with keep-alive over our own
// connection handling, with the request and response fields the handlers use.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct THttpServerImpl;

// A reply body shared between replies and never changed; each reply writes it from where it
// lies, in one gathered write with its head. (Sent from a memory file by sendfile it cost more:
// the kernel takes a memory file's pages one by one.)
class TSharedBody {
 public:
  explicit TSharedBody(std::string text) : text_(std::move(text)) {}
  TSharedBody(const TSharedBody&) = delete;
  TSharedBody& operator=(const TSharedBody&) = delete;
  std::string_view Text() const { return text_; }

 private:
  const std::string text_;
};

// A reply body too large to hold: made piece by piece while it is sent. Its length is known
// before the head goes out (Content-Length); Send gives exactly that many bytes.
class TStreamedBody {
 public:
  virtual ~TStreamedBody() = default;
  virtual uint64_t Length() const = 0;
  // Gives the bytes to `out` in order, stopping when `out` gives false (the peer is gone). A
  // body that fails or comes out longer or shorter than Length ends the connection after it.
  virtual void Send(const std::function<bool(std::string_view)>& out) = 0;
};

// An open file that a reply sends whole from its start; closed with its last reference.
class TOpenFile {
 public:
  explicit TOpenFile(int fd) : fd_(fd) {}
  ~TOpenFile();
  TOpenFile(const TOpenFile&) = delete;
  TOpenFile& operator=(const TOpenFile&) = delete;
  int Fd() const { return fd_; }

 private:
  int fd_;
};

// Takes a request body as it arrives (see OnCreatePostStream): the server hands it the body's
// bytes in order and keeps none of them itself.
class THttpBodySink {
 public:
  virtual ~THttpBodySink() = default;
  virtual void Write(std::string_view bytes) = 0;
  // The body did not come whole and the request is not served: 413 (over the limit), 400
  // (bad chunks), or 0 (the peer closed, failed or sent too slowly).
  virtual void Abandoned(int status) { (void)status; }
};

// The connection a request came on.
struct TIdContext {
  std::string PeerIP;
  int PeerPort = 0;
  int Socket = -1;  // the connection's socket while the handler runs; -1 when there is none
  // True once the client has closed or reset the connection (it asks the socket and does not
  // wait); a handler that works long can give up then. False without a socket.
  bool ClientGone() const;
};

struct THttpRequestInfo {
  std::string Command;      // the method, as sent
  std::string Document;     // the path, percent-decoded, without the query
  std::string QueryParams;  // the raw text after '?'
  std::string AuthUsername, AuthPassword;  // from a Basic Authorization header, else empty
  std::string FormParams;   // body of an application/x-www-form-urlencoded request, as text
  std::string PostStream;   // the raw body, whatever its type (empty when a sink took it)
  // Set by OnCreatePostStream when the body is to be taken as it arrives.
  std::shared_ptr<THttpBodySink> PostSink;
  // The declared body is longer than the server takes; it is not read.
  bool BodyTooLarge = false;
  std::string ContentType;  // the request's Content-Type header
  std::string Version;      // "1.0", "1.1"
  std::vector<std::pair<std::string, std::string>> Headers;
  // The first header of that name (case-insensitive), "" when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

struct THttpResponseInfo {
  int ResponseNo = 200;
  std::string ContentType;   // a text type without charset goes out with "ISO-8859-1"
  std::string CacheControl;  // sent only when not empty
  std::string AuthRealm;
  std::string ContentText;   // body bytes
  std::string ContentFile;   // when set: the file sent as the body (opened when sending)
  // When set (and no ContentFile): a file already open, sent as the body.
  std::shared_ptr<const TOpenFile> ContentOpenFile;
  // When set (and no file): the body, shared with other replies and sent without a copy.
  std::shared_ptr<const TSharedBody> ContentShared;
  // When set (and no file or shared body): the body, made while it is sent.
  std::shared_ptr<TStreamedBody> ContentStreamed;
  // When later than the reply is ready: it is sent then, without a worker waiting for it, and
  // the connection closes after it (a text reply only: no file, shared or streamed body).
  std::chrono::steady_clock::time_point NotBefore{};
  // Sets the reply to the Basic challenge for AuthRealm; nothing else of the reply is sent.
  void WriteHeader();
  bool HeaderWritten() const { return headerWritten_; }

 private:
  bool headerWritten_ = false;
};

using THttpCommandEvent = std::function<void(TIdContext&, THttpRequestInfo&, THttpResponseInfo&)>;

// Bounds of one server. A worker serves one request at a time; connections wait for their
// next request without a worker, so idle or slow peers do not hold one.
struct THttpServerLimits {
  int Workers = 0;                 // 0: DefaultHttpWorkers()
  int MaxConnections = 0;          // open at once; 0: DefaultHttpConnections()
  size_t MaxHeaderBytes = 16384;
  size_t MaxBodyBytes = 16 * 1024 * 1024;
  // A request head must arrive whole within this of the connection's start (or of the first
  // byte of a kept-alive connection's next request).
  int RequestTimeoutMs = 10000;
  // After the head, each window of BodyWindowMs must bring at least MinBodyBytesPerSecond
  // times its length in body bytes until the body is whole, whatever length was declared;
  // else the connection is closed.
  size_t MinBodyBytesPerSecond = 65536;
  int BodyWindowMs = 10000;
  int KeepAliveTimeoutMs = 15000;  // an idle kept-alive connection is closed after this
  int SendTimeoutMs = 30000;       // a reply that makes no progress for this long is dropped
  // One peer address may hold at most a quarter of the connections and keep at most a
  // quarter of the workers busy.
};

// Workers for this machine: 8 per processor, from 16 to 64 (handlers may block on files,
// databases and scripts; waiting connections hold none).
int DefaultHttpWorkers();
// Connections one server keeps open: a quarter of the process's descriptor limit, from 64
// to 4096.
int DefaultHttpConnections();

class THttpServer {
 public:
  THttpServer();
  ~THttpServer();
  THttpServer(const THttpServer&) = delete;
  THttpServer& operator=(const THttpServer&) = delete;

  int DefaultPort = 0;        // 0: the kernel picks one (see BoundPort)
  std::string BindAddress;    // empty: all local IPv4 addresses
  THttpServerLimits Limits;
  // Called on a worker thread for GET, HEAD and POST; other methods get 501 unless
  // AllMethodsToHandler is set.
  THttpCommandEvent OnCommandGet;
  bool AllMethodsToHandler = false;
  // Called on the worker thread before a request body is read (headers and Basic
  // credentials are known). When it gives false the body is read and dropped instead of kept
  // (the connection closes after the reply) and OnCommandGet sees an empty PostStream; a body
  // over the limit (BodyTooLarge) is then not read at all. When it gives true and sets
  // PostSink, the body goes to the sink as it arrives; a body over the limit gets 413.
  std::function<bool(TIdContext&, THttpRequestInfo&)> OnCreatePostStream;
  // Called once each time the server starts listening.
  std::function<void()> OnActivated;
  // Told at most once a minute how many connections were closed to admit new ones into a
  // full table, and from how many addresses (see THttpConnections).
  std::function<void(long shed, long addresses)> OnShed;

  // Starts listening on DefaultPort; throws when the port cannot be bound. Deactivating stops
  // listening, closes connections and waits for their threads.
  void SetActive(bool active);
  bool Active() const;
  int BoundPort() const;
  int WorkerCount() const;  // while active
  // Since the server started: requests a worker took from the watching thread, and requests
  // of a kept-alive connection served on the worker that served its previous one (their next
  // head was already whole), without a hand-off.
  uint64_t HandOffs() const;
  uint64_t ServedInPlace() const;

 private:
  std::unique_ptr<THttpServerImpl> impl_;
};
