#include "web/classic_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>

#include "core/arrays_vars.h"
#include "core/hand_offs.h"
#include "core/login_guard.h"
#include "core/project_loader.h"
#include "core/project_records.h"
#include "core/service_log.h"
#include "platform/file_io.h"
#include "platform/log_text.h"
#include "platform/string_list.h"
#include "platform/text_encoding.h"
#include "web/classic_pages.h"
#include "web/config_transfer.h"
#include "web/http_text.h"
#include "web/streamed_lines.h"

namespace {

constexpr const char* kOctetStream = "application/octet-stream";

struct StaticRow {
  const char* text;
  const char* type;
  bool isPath;
};

// Extension tests on the web file path, in order; a later match replaces an earlier one.
const StaticRow kStaticRows[] = {
    {".css", "text/css", false},       {".html", "text/html", false},   {".js", "application/x-javascript", false},
    {".jpg", "image/jpeg", true},      {".gif", "image/gif", true},     {".png", "image/png", true},
};

// A text file re-emitted through a line list: its byte order mark decides the encoding
// (UTF-8 without one), line ends become LF and the last line gets one too.
std::string ReadTextLines(const std::string& path) {
  std::string bytes;
  if (!platform::ReadWholeFile(path, bytes)) return "";
  return platform::JoinLines(platform::SplitLines(platform::SanitizeUtf8(platform::DecodeTextFile(bytes))));
}

bool IsImage(const std::string& type) { return type == "image/jpeg" || type == "image/gif" || type == "image/png"; }

// Transfers that failed or were refused go to the service log with the peer address and the
// path (escaped for a log line); never with the credentials.
void LogTransferFrom(const std::string& peer, const std::string& command, const std::string& document,
                     const std::string& what) {
  LogService("Передача файлов: " + what + ": " + platform::ForLog(command) + " " + platform::ForLog(document) +
             " от " + platform::ForLog(peer));
}

void LogTransfer(const TIdContext& ctx, const THttpRequestInfo& req, const std::string& what) {
  LogTransferFrom(ctx.PeerIP, req.Command, req.Document, what);
}

// The password check of a transfer; a failure sends the Basic challenge, an address that
// guessed wrong too often gets 429 for a while.
bool Authorised(TIdContext& ctx, const THttpRequestInfo& req, THttpResponseInfo& resp) {
  if (Upload_logins().Refused(ctx.PeerIP)) {
    resp.ResponseNo = 429;
    return false;
  }
  if (Upload_password_ok(req)) return true;
  // A request without credentials is the client asking for the challenge, not a guess.
  if (req.HasHeader("Authorization"))
    Upload_logins().Failed(ctx.PeerIP, req.AuthUsername,
                           platform::ForLog(req.Command) + " " + platform::ForLog(req.Document));
  resp.AuthRealm = web::kBasicRealm;
  resp.WriteHeader();
  return false;
}

// The file a transfer moves, resolved under D (by its text: "." and ".." parts); "" when it may
// move, else why not.
std::string TransferRefusal(const THttpRequestInfo& req, std::string& path) {
  const std::string rel = req.Document.empty() ? std::string() : req.Document.substr(1);
  if (!web::ResolveUnder(Classic_app_folder(), rel, path)) return "путь вне каталога приложения";
  if (web::IsForbiddenTransfer(path)) return "библиотеки и ключи не передаются";
  return "";
}

// The path below D of a file under it ("" for D itself).
std::string BelowApp(const std::string& path) {
  const std::string d = Classic_app_folder();
  return path.size() > d.size() ? path.substr(d.size() + 1) : std::string();
}

std::string TooLarge() { return "тело запроса больше " + std::to_string(kClassicMaxBodyBytes) + " байт"; }

[[noreturn]] void FailTransfer(TIdContext& ctx, const THttpRequestInfo& req, const std::string& message) {
  LogTransfer(ctx, req, "ошибка " + platform::ForLog(message));
  throw std::runtime_error(message);
}

void Download(TIdContext& ctx, const THttpRequestInfo& req, THttpResponseInfo& resp, const std::string& result) {
  if (!Authorised(ctx, req, resp)) return;
  if (web::Contains(result, "test.cfg")) return;  // the probe: 200 with an empty body
  std::string path;
  if (const std::string why = TransferRefusal(req, path); !why.empty()) {
    LogTransfer(ctx, req, why);
    resp.ResponseNo = 404;
    return;
  }
  // Opened beneath D: a link that leads out of it is refused.
  int fd = -1;
  if (const int root = ::open(Classic_app_folder().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); root >= 0) {
    fd = web::OpenBeneath(root, BelowApp(path), O_RDONLY | O_NONBLOCK);
    const int e = errno;
    ::close(root);
    errno = e;
  }
  if (fd < 0 && (errno == EXDEV || errno == ELOOP)) {
    LogTransfer(ctx, req, "путь вне каталога приложения");
    resp.ResponseNo = 403;
    return;
  }
  auto file = std::make_shared<const TOpenFile>(fd);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    FailTransfer(ctx, req, "Cannot open file \"" + path + "\"");
  resp.ContentType = kOctetStream;
  resp.ContentOpenFile = std::move(file);
}

bool HasBodyStream(const THttpRequestInfo& req) {
  return req.HasHeader("Content-Length") || web::Contains(web::MediaType(req.Header("Transfer-Encoding")), "chunked");
}

// The scheme of an Authorization header that is not Basic; "" for none or Basic.
std::string OtherAuthScheme(const THttpRequestInfo& req) {
  const std::string auth = req.Header("Authorization");
  const size_t start = auth.find_first_not_of(" \t");
  if (start == std::string::npos) return "";
  const std::string scheme = web::MediaType(auth.substr(start, auth.find_first_of(" \t", start) - start));
  return scheme == "basic" ? "" : scheme;
}

}  // namespace

std::string Classic_app_folder() {
  std::string d = platform::ExtractFilePath(Application_exename);
  if (d.size() > 1 && d.back() == '/') d.pop_back();
  return d;
}

TLoginGuard& Upload_logins() {
  static TLoginGuard guard("Передача файлов");
  return guard;
}

bool Upload_password_ok(const THttpRequestInfo& request) {
  return !Password_for_upload_conf.empty() && web::ConstantTimeEquals(request.AuthPassword, Password_for_upload_conf);
}

std::string Ask_Web(const std::string& /*Command*/, const std::string& Document, const std::string& QueryParams,
                    std::string& Content_Type, std::string& Cache_Control) {
  Cache_Control.clear();
  const std::string d = Classic_app_folder();
  platform::StringList lines;
  if (Ask_classic_page(Document, QueryParams, lines)) {
    Content_Type = "text/html";
    Cache_Control = "no-cache";
    return platform::JoinLines(lines);
  }
  if (Document == "/index-7.html") {
    Content_Type = "text/html";
    Cache_Control = "no-cache";
    const std::string path = d + "/web/index-7.html";
    return web::IsRegularFile(path) ? ReadTextLines(path) : std::string();
  }
  const std::string webFile = d + "/web" + Document;
  if (web::Contains(webFile, "main.gpr") || web::Contains(webFile, "Modbus.cfg") || web::Contains(webFile, "test.cfg")) {
    Content_Type = kOctetStream;
    return d + Document;
  }
  std::string path;
  if (!web::ResolveUnder(d + "/web", Document, path) || !web::IsRegularFile(path)) return "";
  const StaticRow* row = nullptr;
  for (const StaticRow& r : kStaticRows)
    if (web::Contains(webFile, r.text)) row = &r;
  if (!row) return "";
  Content_Type = row->type;
  return row->isPath ? path : ReadTextLines(path);
}

void HTTPServer_CommandGet_classic(TIdContext& context, THttpRequestInfo& request, THttpResponseInfo& response) {
  // Credentials of another scheme than Basic are refused before anything else.
  if (!OtherAuthScheme(request).empty()) {
    response.AuthRealm = web::kBasicRealm;
    response.WriteHeader();
    return;
  }
  if (request.Command == "GET") {
    // The journal and archive pages are made from their day file while they are sent.
    if (auto page = Day_page(request.Document, request.QueryParams)) {
      response.ContentType = "text/html; charset=windows-1251";
      response.CacheControl = "no-cache";
      response.ContentStreamed = std::make_shared<TLinesBody>(std::move(page), TLinesCoding::kWindows1251);
      return;
    }
    std::string type, cache;
    const std::string result = Ask_Web(request.Command, request.Document, request.QueryParams, type, cache);
    response.ContentType = type;
    response.ResponseNo = result.empty() ? 404 : 200;
    if (!cache.empty()) response.CacheControl = cache;
    if (result.empty()) return;
    if (IsImage(type)) {
      response.ContentFile = result;
    } else if (type == kOctetStream) {
      Download(context, request, response, result);
    } else if (type == "text/html") {
      response.ContentType = "text/html; charset=windows-1251";
      response.ContentText = platform::EncodeSingleByte(result, platform::SingleByteCodePage::kWindows1251);
    } else {
      // Style sheets and scripts go out one byte per character (the text type's default charset).
      response.ContentText = platform::EncodeSingleByte(result, platform::SingleByteCodePage::kLatin1);
    }
    return;
  }
  if (request.Command == "POST") {
    if (!Authorised(context, request, response)) return;
    if (web::Contains(request.Document, "test.cfg")) return;
    Save_POST_Command(context, request, response);
  }
  // Any other method: status 200, no content.
}

namespace {

// What a loader of the daemon would say of an uploaded file that it reads at start; true when
// the file is not one of those or loads whole.
bool Loadable(const std::string& rel, web::TUploadFile& up, std::string& why) {
  if (rel == "main.gprutf8") return Check_Gpr_Data(up.Contents(), why);
  if (rel == "Modbus.cfg" && Config_checks.modbus_cfg) return Config_checks.modbus_cfg(up.Contents(), why);
  return true;
}

// The upload a POST starts: its target checked and its temporary file open, or refused (the
// reason kept for the reply). A body that does not come whole is logged and leaves no file.
std::shared_ptr<web::TUploadFile> StartUpload(const TIdContext& ctx, const THttpRequestInfo& req) {
  auto up = std::make_shared<web::TUploadFile>();
  std::string path;
  if (const std::string why = TransferRefusal(req, path); !why.empty()) {
    up->Refuse(403, why);
  } else if (path == Classic_app_folder()) {
    up->Refuse(500, "Cannot write the application directory");
  } else if (web::MediaType(req.ContentType) == "application/x-www-form-urlencoded" || !HasBodyStream(req)) {
    up->Refuse(500, "No request body to store");
  } else {
    up->Open(Classic_app_folder(), BelowApp(path));
  }
  up->OnAbandoned = [peer = ctx.PeerIP, command = req.Command, document = req.Document](int status) {
    LogTransferFrom(peer, command, document,
                    status == 413 ? TooLarge() : "тело запроса не пришло целым, файл не изменён");
  };
  return up;
}

}  // namespace

bool HTTPServer_CreatePostStream_classic(TIdContext& context, THttpRequestInfo& request) {
  if (request.Command != "POST" || Upload_logins().Refused(context.PeerIP) || !Upload_password_ok(request) ||
      web::Contains(request.Document, "test.cfg"))
    return false;  // the handler refuses it or stores nothing; the body is dropped
  if (request.BodyTooLarge) {
    LogTransfer(context, request, TooLarge());  // the server answers 413
    return true;
  }
  request.PostSink = StartUpload(context, request);
  return true;
}

void Save_POST_Command(TIdContext& context, const THttpRequestInfo& request, THttpResponseInfo& response) {
  auto up = std::dynamic_pointer_cast<web::TUploadFile>(request.PostSink);
  if (!up) {  // no body sink: the body came whole in PostStream
    up = StartUpload(context, request);
    up->Write(request.PostStream);
  }
  if (up->Status() == 403) {
    LogTransfer(context, request, up->Why());
    response.ResponseNo = 403;
    return;
  }
  if (up->Status() != 0) FailTransfer(context, request, up->Why());
  std::string path, why;
  TransferRefusal(request, path);
  bool loadable = true;
  try {
    loadable = Loadable(BelowApp(path), *up, why);
  } catch (const std::exception& e) {
    FailTransfer(context, request, e.what());
  }
  if (!loadable) {
    // The old file stays; the reply names the line and the reason.
    LogTransfer(context, request, "файл не принят: " + platform::ForLog(why));
    response.ResponseNo = 500;
    response.ContentType = "text/plain; charset=utf-8";
    response.ContentText = why;
    return;
  }
  try {
    up->Commit();
  } catch (const std::exception& e) {
    FailTransfer(context, request, e.what());
  }
  LogTransfer(context, request, "принят файл, " + std::to_string(up->Bytes()) + " байт");
}
