// The mimic HTTP server's request handler: Basic authentication, GET through the router,
// and the operator commands.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/login_guard.h"
#include "web/http_server.h"
#include "web/http_text.h"

// Realm of the mimic server's Basic challenge.
inline constexpr const char* kMimicRealm = web::kBasicRealm;
// Bodies of the mimic server are commands of a tag name and a value.
inline constexpr size_t kMimicMaxBodyBytes = 64 * 1024;

// Authentication against the web users: the first user whose name and password both match;
// with no users defined everybody passes with both rights (index 0). Passwords are compared
// in constant time. Fails for everybody when the user table was not read whole.
bool Find_Pwd(const std::string& user, const std::string& password, int32_t& index, bool& control, bool& kvitir);

// Failed logins on the mimic server: logged per address, an address that fails 10 times within
// a minute is answered 429 for a minute.
TLoginGuard& Mimic_logins();

void HTTPServer_CommandGet_svg(TIdContext& context, THttpRequestInfo& request, THttpResponseInfo& response);

// Logs a warning when the mimic server starts open (no web users) or closed (user table
// not read whole).
void Mimic_server_activated();

// True when the request's Origin (else Referer) names the request's Host, or carries neither.
bool Same_origin_request(const THttpRequestInfo& request);
