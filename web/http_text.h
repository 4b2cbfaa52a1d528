// Text helpers of the web servers: credentials, body charsets, reply bodies, escaping, paths.
#pragma once
#include <string>
#include <string_view>

namespace web {

// Realm of the Basic challenge of both servers (the text ends with a blank).
inline constexpr const char* kBasicRealm = "VareVazad. Enter your password ";

// Compares two secrets in a time that depends on their lengths only.
bool ConstantTimeEquals(std::string_view a, std::string_view b);


// Decodes standard base64 (padding optional, blanks not allowed); false on a bad character.
bool Base64Decode(std::string_view in, std::string& out);

// Splits a Basic Authorization header value into user and password (at the first ':').
// Gives false (both empty) when the header is not Basic or does not decode.
bool ParseBasicAuth(std::string_view header, std::string& user, std::string& password);

// The media type of a Content-Type value, lower-cased, without parameters.
std::string MediaType(std::string_view contentType);
// The charset parameter of a Content-Type value, lower-cased, "" when none.
std::string CharsetParam(std::string_view contentType);

// Request body bytes as text in a charset: UTF-8 as is, windows-1251 mapped, anything else
// (none named included) one character per byte.
std::string DecodeBodyCharset(std::string_view bytes, std::string_view charset);

// The mimic server's text reply: the UTF-8 byte order mark, then each line of `text` (split at
// CR, LF and CR LF; a NUL ends the text) followed by one LF.
std::string TextReplyBody(std::string_view text);

// For a double-quoted HTML attribute value or HTML text: & " < > as character references.
std::string HtmlEscape(std::string_view s);
// For a single-quoted JavaScript string inside a double-quoted HTML attribute.
std::string JsStringInAttr(std::string_view s);

// Resolves `rel` (a '/'-separated path, "." and ".." segments allowed) under `folder`.
// Gives false when it climbs out of the folder; `out` is folder + "/" + the resolved path.
bool ResolveUnder(const std::string& folder, std::string_view rel, std::string& out);
// A regular file (symbolic links followed) that can be opened for reading.
bool IsRegularFile(const std::string& path);

// True when `s` contains `needle`; an empty needle is never contained.
inline bool Contains(std::string_view s, std::string_view needle) {
  return !needle.empty() && s.find(needle) != std::string_view::npos;
}

}  // namespace web
