#include "web/classic_server.h"

#include <stdexcept>

#include "core/arrays_vars.h"
#include "core/login_guard.h"
#include "core/project_records.h"
#include "core/service_log.h"
#include "platform/file_io.h"
#include "platform/log_text.h"
#include "platform/string_list.h"
#include "platform/text_encoding.h"
#include "web/classic_pages.h"
#include "web/http_text.h"
#include "web/login_pace.h"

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

// A file that the transfer never moves: a shared library the daemon could load, or a key.
bool IsForbiddenTransfer(const std::string& path) {
  const std::string name = path.substr(path.rfind('/') + 1);
  return name.find(".so") != std::string::npos ||
         (name.size() >= 4 && name.compare(name.size() - 4, 4, ".pem") == 0);
}

// Transfers that failed or were refused go to the service log with the peer address and the
// path (escaped for a log line); never with the credentials.
void LogTransfer(const TIdContext& ctx, const THttpRequestInfo& req, const std::string& what) {
  LogService("Передача файлов: " + what + ": " + platform::ForLog(req.Command) + " " + platform::ForLog(req.Document) +
             " от " + platform::ForLog(ctx.PeerIP));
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
  if (req.HasHeader("Authorization") &&
      web::PaceFailure(Upload_logins().Failed(ctx.PeerIP, req.AuthUsername,
                                              platform::ForLog(req.Command) + " " + platform::ForLog(req.Document)),
                       resp))
    return false;
  resp.AuthRealm = web::kBasicRealm;
  resp.WriteHeader();
  return false;
}

// The file a transfer moves, resolved under D; false (logged, status set) when it is refused.
bool TransferPath(TIdContext& ctx, const THttpRequestInfo& req, THttpResponseInfo& resp, int refusal,
                  std::string& path) {
  const std::string rel = req.Document.empty() ? std::string() : req.Document.substr(1);
  if (!web::ResolveUnder(Classic_app_folder(), rel, path)) {
    LogTransfer(ctx, req, "путь вне каталога приложения");
    resp.ResponseNo = refusal;
    return false;
  }
  if (IsForbiddenTransfer(path)) {
    LogTransfer(ctx, req, "библиотеки и ключи не передаются");
    resp.ResponseNo = refusal;
    return false;
  }
  return true;
}

[[noreturn]] void FailTransfer(TIdContext& ctx, const THttpRequestInfo& req, const std::string& message) {
  LogTransfer(ctx, req, "ошибка " + platform::ForLog(message));
  throw std::runtime_error(message);
}

void Download(TIdContext& ctx, const THttpRequestInfo& req, THttpResponseInfo& resp, const std::string& result) {
  if (!Authorised(ctx, req, resp)) return;
  if (web::Contains(result, "test.cfg")) return;  // the probe: 200 with an empty body
  std::string path;
  if (!TransferPath(ctx, req, resp, 404, path)) return;
  if (!web::IsRegularFile(path)) FailTransfer(ctx, req, "Cannot open file \"" + path + "\"");
  resp.ContentType = kOctetStream;
  resp.ContentFile = path;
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

bool HTTPServer_CreatePostStream_classic(TIdContext& context, const THttpRequestInfo& request) {
  return request.Command == "POST" && !Upload_logins().Refused(context.PeerIP) && Upload_password_ok(request) && !web::Contains(request.Document, "test.cfg") &&
         web::MediaType(request.ContentType) != "application/x-www-form-urlencoded";
}

void Save_POST_Command(TIdContext& context, const THttpRequestInfo& request, THttpResponseInfo& response) {
  std::string path;
  if (!TransferPath(context, request, response, 403, path)) return;
  if (path == Classic_app_folder()) FailTransfer(context, request, "Cannot write the application directory");
  if (web::MediaType(request.ContentType) == "application/x-www-form-urlencoded" || !HasBodyStream(request))
    FailTransfer(context, request, "No request body to store");
  try {
    platform::WriteFileAtomically(path, request.PostStream);
  } catch (const std::exception& e) {
    FailTransfer(context, request, e.what());
  }
  LogTransfer(context, request, "принят файл, " + std::to_string(request.PostStream.size()) + " байт");
}
