// The mimic router: from the decoded path to a page, a feed, a report page or a static file.
#pragma once
#include <cstdint>
#include <string>

// The reply text, or for images, scripts and fonts the full path of the file; "" = not found.
std::string Ask_Web_svg(const std::string& Command, const std::string& Document, const std::string& QueryParams,
                        int32_t user, std::string& content_type, std::string& cache_control);
// Application_path + "/web_main".
std::string Web_main_folder();
