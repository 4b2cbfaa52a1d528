// The mimic router: from the decoded path to a page, a feed, a report page or a static file.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "web/http_server.h"

// The reply text, or for images, scripts and fonts the full path of the file; "" = not found.
// `client_gone` tells a script-backed feed whether its client has gone (see Ask_json_USER).
std::string Ask_Web_svg(const std::string& Command, const std::string& Document, const std::string& QueryParams,
                        int32_t user, std::string& content_type, std::string& cache_control,
                        const std::function<bool()>& client_gone = {});
// For the live feeds (all tags, a scheme, "getval", "perem", "alarms"): the whole reply body,
// shared between requests, the same bytes as the text reply of Ask_Web_svg; its content type is
// "application/json; charset=utf-8" with "no-cache". Null for every other document.
std::shared_ptr<const TSharedBody> Ask_Web_svg_shared(const std::string& Document, const std::string& QueryParams);
// For the day feeds ("reg", "analog", "chart") and the report page "/arch.php": the whole reply
// body, made from the day file while it is sent, the same bytes as the text reply of
// Ask_Web_svg, and its content type; `found` is false when the feed yields nothing (404, the
// body is the byte order mark alone). Null for every other document. Throws as the feed or page
// does (an impossible date, a day file that cannot be read).
std::shared_ptr<TStreamedBody> Ask_Web_svg_streamed(const std::string& Document, const std::string& QueryParams,
                                                    std::string& content_type, bool& found);
// Application_path + "/web_main".
std::string Web_main_folder();
