// The classic HTTP server's request handler: the server-built pages, the static files of the
// `web` folder re-encoded for their content types, and the transfer of configuration files
// behind the upload password.
#pragma once
#include <cstddef>
#include <string>

#include "core/login_guard.h"
#include "web/http_server.h"

// The largest upload body taken: a larger one gets 413 (after the password check).
inline constexpr size_t kClassicMaxBodyBytes = size_t{64} * 1024 * 1024;

// D: the directory of Application_exename, without a final '/'.
std::string Classic_app_folder();

// The router: the result text (pages and text files, UTF-8), a file path (images and
// downloads) or "" (404), with the content type and the cache rule.
std::string Ask_Web(const std::string& Command, const std::string& Document, const std::string& QueryParams,
                    std::string& Content_Type, std::string& Cache_Control);

// True when the request's Basic password is the upload password (never when that is empty).
bool Upload_password_ok(const THttpRequestInfo& request);
// Failed upload-password logins: logged per address, an address that fails 10 times within a
// minute is answered 429 for a minute.
TLoginGuard& Upload_logins();

// OnCommandGet of the classic server.
void HTTPServer_CommandGet_classic(TIdContext& context, THttpRequestInfo& request, THttpResponseInfo& response);
// Called before a request body is read: an authorised upload takes its body as it arrives into
// a temporary file beside its target (PostSink); every other body is dropped. An authorised
// upload over kClassicMaxBodyBytes is logged here and answered 413 by the server.
bool HTTPServer_CreatePostStream_classic(TIdContext& context, THttpRequestInfo& request);

// Stores the request body under the document taken relative to D: the temporary file that took
// it (or, without one, PostStream written to one) is renamed over the target, which keeps its
// mode. Refuses a path outside D or reached through a link out of D, a shared library or a key
// (403). The project file and Modbus.cfg must load whole with the daemon's own loaders, else
// 500 with the loader's reason and the old file stays; a failure to store raises (500). Every
// refusal and failure is logged with the peer.
void Save_POST_Command(TIdContext& context, const THttpRequestInfo& request, THttpResponseInfo& response);
