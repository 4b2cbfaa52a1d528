#include "web/mimic_server.h"

#include <cctype>

#include "core/arrays_vars.h"
#include "core/engine.h"
#include "core/login_guard.h"
#include "core/project_records.h"
#include "core/service_log.h"
#include "core/tag_lookup.h"
#include "platform/log_text.h"
#include "web/http_text.h"
#include "web/mimic_router.h"

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// host[:port] of a URL, lower-case, a default port of 80 dropped; "" when it names none.
std::string AuthorityOf(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return "";
  std::string a = url.substr(scheme + 3);
  a = a.substr(0, a.find_first_of("/?#"));
  size_t at = a.rfind('@');
  if (at != std::string::npos) a.erase(0, at + 1);
  a = Lower(a);
  if (Lower(url.substr(0, scheme)) == "http" && a.size() > 3 && a.compare(a.size() - 3, 3, ":80") == 0)
    a.resize(a.size() - 3);
  return a;
}

std::string HostOf(const THttpRequestInfo& r) {
  std::string h = Lower(r.Header("Host"));
  while (!h.empty() && (h.back() == ' ' || h.back() == '\t')) h.pop_back();
  while (!h.empty() && (h.front() == ' ' || h.front() == '\t')) h.erase(0, 1);
  if (h.size() > 3 && h.compare(h.size() - 3, 3, ":80") == 0) h.resize(h.size() - 3);
  return h;
}

// The journal line of a command; a journal that cannot be written never stops the command.
void Journal(const std::string& tag, int32_t i, const std::string& value) {
  if (value == "1") Try_Add_Record_To_Reg(tag, i, value, "Команда Включить", false);
  else if (value == "0") Try_Add_Record_To_Reg(tag, i, value, "Команда Отключить", false);
}

// A command for a tag that no tag bears: nothing is journalled or written, 404.
void Unknown_tag(const TIdContext& context, const std::string& tag, THttpResponseInfo& response) {
  static TKeyedLogLimiter log;
  log.Log(context.PeerIP,
          "Команда для неизвестного тэга \"" + platform::ForLog(tag) + "\" от " + platform::ForLog(context.PeerIP));
  response.ResponseNo = 404;
}

// A command the server does not take: 400 (403 for a missing right), nothing journalled or
// written, one service-log line a minute per address with the reason.
void Refuse_command(const TIdContext& context, const THttpRequestInfo& request, int status, const std::string& reason,
                    THttpResponseInfo& response) {
  static TKeyedLogLimiter log;
  log.Log(context.PeerIP, "Команда отклонена (" + reason + "): " + platform::ForLog(request.Document) + " от " +
                              platform::ForLog(context.PeerIP) + ", пользователь \"" +
                              platform::ForLog(request.AuthUsername) + "\"");
  response.ResponseNo = status;
}

// Why a command's body is not taken ("" when it is): only a form post carries a command, and
// it must not be empty.
std::string Body_refusal(const THttpRequestInfo& request) {
  if (web::MediaType(request.ContentType) != "application/x-www-form-urlencoded")
    return request.ContentType.empty() ? "тело без типа application/x-www-form-urlencoded"
                                       : "тело типа \"" + platform::ForLog(request.ContentType, 80) +
                                             "\", а не application/x-www-form-urlencoded";
  if (request.FormParams.empty()) return "пустое тело";
  return "";
}

bool FileReply(const std::string& type, std::string& sent) {
  static const char* const kTypes[][2] = {
      {"image/jpeg", "image/jpeg"},
      {"image/gif", "image/gif"},
      {"image/png", "image/png"},
      {"image/svg+xml", "image/svg+xml"},
      {"font/ttf", "font/ttf"},
      {"application/x-font-woff", "application/x-font-woff"},
      {"application/x-javascript", "application/x-javascript; charset=utf-8"},
  };
  for (const auto& t : kTypes)
    if (type == t[0]) {
      sent = t[1];
      return true;
    }
  return false;
}

}  // namespace

TLoginGuard& Mimic_logins() {
  static TLoginGuard guard("Вход на мнемосхемы");
  return guard;
}

bool Find_Pwd(const std::string& user, const std::string& password, int32_t& index, bool& control, bool& kvitir) {
  control = false;
  kvitir = false;
  index = 0;
  if (!Users_prof_complete) return false;
  bool result = false;
  // Every user is compared, so the time taken tells nothing about which one matched.
  for (int32_t i = 1; i <= kol_Users_prof && i < static_cast<int32_t>(Users_prof.size()); ++i) {
    const TUsers_prof& u = Users_prof[static_cast<size_t>(i)];
    const bool nameOk = web::ConstantTimeEquals(u.Name, user);
    const bool passOk = web::ConstantTimeEquals(u.passw, password);
    // An entry without a name never matches (not even a request without credentials).
    if (nameOk & passOk & !u.Name.empty() & !result) {
      result = true;
      index = i;
      control = u.Use_TU;
      kvitir = u.Can_Kvitirov;
    }
  }
  if (kol_Users_prof == 0) {
    result = true;
    control = true;
    kvitir = true;
  }
  return result;
}

bool Same_origin_request(const THttpRequestInfo& request) {
  const char* source = request.HasHeader("Origin") ? "Origin" : request.HasHeader("Referer") ? "Referer" : nullptr;
  if (!source) return true;
  const std::string from = AuthorityOf(request.Header(source));
  return !from.empty() && from == HostOf(request);
}

void HTTPServer_CommandGet_svg(TIdContext& context, THttpRequestInfo& request, THttpResponseInfo& response) {
  int32_t user = 0;
  bool control = false, kvitir = false;
  // An address that guessed wrong too often is refused whatever it sends, for a while.
  if (Mimic_logins().Refused(context.PeerIP)) {
    response.ResponseNo = 429;
    return;
  }
  if (!Find_Pwd(request.AuthUsername, request.AuthPassword, user, control, kvitir)) {
    // A request without credentials is the browser asking for the challenge, not a guess.
    if (request.HasHeader("Authorization"))
      Mimic_logins().Failed(context.PeerIP, request.AuthUsername,
                            platform::ForLog(request.Command) + " " + platform::ForLog(request.Document));
    response.AuthRealm = kMimicRealm;
    response.WriteHeader();
    return;
  }
  if (request.Command == "GET") {
    if (auto body = Ask_Web_svg_shared(request.Document, request.QueryParams)) {
      response.ContentType = "application/json; charset=utf-8";
      response.CacheControl = "no-cache";
      response.ContentShared = std::move(body);
      return;
    }
    // The day feeds and the archive page are made from their files while they are sent.
    bool found = false;
    std::string streamedType;
    if (auto body = Ask_Web_svg_streamed(request.Document, request.QueryParams, streamedType, found)) {
      response.ContentType = streamedType;
      response.CacheControl = "no-cache";
      response.ResponseNo = found ? 200 : 404;
      response.ContentStreamed = std::move(body);
      return;
    }
    std::string type, cache;
    std::string result = Ask_Web_svg(request.Command, request.Document, request.QueryParams, user, type, cache,
                                     [&context] { return context.ClientGone(); });
    response.ContentType = type;
    response.ResponseNo = result.empty() ? 404 : 200;
    if (!cache.empty()) response.CacheControl = cache;
    std::string sent;
    if (FileReply(type, sent) && !result.empty()) {
      response.ContentType = sent;
      response.ContentFile = result;
      return;
    }
    if (type == "text/html") response.ContentType = "text/html; charset=utf-8";
    response.ContentText = web::TextReplyBody(result);
    return;
  }
  if (request.Command != "POST") return;
  // A page of another site must not switch equipment through the browser's saved credentials.
  if (!Same_origin_request(request)) {
    response.ResponseNo = 403;
    return;
  }
  const std::string& d = request.Document;
  const bool switching = d == "/control.php" || d == "control.php";
  const bool toggling = d == "/recontrol.php" || d == "recontrol.php";
  const bool acknowledging = d == "/kvitir.php" || d == "kvitir.php";
  if ((switching || toggling) && !control)
    return Refuse_command(context, request, 403, "нет права управления", response);
  if (acknowledging && !kvitir) return Refuse_command(context, request, 403, "нет права квитирования", response);
  if (switching || toggling) {
    const std::string why = Body_refusal(request);
    if (!why.empty()) return Refuse_command(context, request, 400, why, response);
  }
  if (switching) {
    const std::string& body = request.FormParams;
    const size_t p = body.find('&');
    if (p == std::string::npos) return Refuse_command(context, request, 400, "в теле нет '&'", response);
    if (p == 0) return Refuse_command(context, request, 400, "тело начинается с '&'", response);
    const std::string tag = body.substr(0, p);
    const std::string value = body.substr(p + 1);
    const int32_t i = Find_nomer_Perem(tag);
    if (i < 1) return Unknown_tag(context, tag, response);
    Journal(tag, i, value);
    SetNewValueToPerem(tag, value);
  } else if (toggling) {
    const std::string& tag = request.FormParams;
    const int32_t i = Find_nomer_Perem(tag);
    if (i < 1) return Unknown_tag(context, tag, response);
    const std::string text = Tx[static_cast<size_t>(i)].Text.get();
    const std::string value = text == "1" ? "0" : text == "0" ? "1" : "";
    Journal(tag, i, value);
    SetNewValueToPerem(tag, value);
  } else if (acknowledging) {
    Kvitir_All_Alarms(0, 0);
  }
}

void Mimic_server_activated() {
  if (!Users_prof_complete)
    LogService("Список веб-пользователей прочитан не полностью: вход на мнемосхемы закрыт ");
  else if (kol_Users_prof == 0)
    LogService("Внимание: веб-пользователи не заданы, мнемосхемы открыты без пароля с правом управления ");
}
