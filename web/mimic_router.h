// The mimic router: from the decoded path to a page, a feed, a report page or a static file.
#pragma once
#include <cstdint>
#include <string>

// The reply text, or for images, scripts and fonts the full path of the file; "" = not found.
std::string Ask_Web_svg(const std::string& Command, const std::string& Document, const std::string& QueryParams,
                        int32_t user, std::string& content_type, std::string& cache_control);
// The number of the scheme a document names ("index.html", "/" and "\" name scheme 1); 0 for none.
int32_t Find_svg(const std::string& document);
// The title (comment, else name) of the scheme a document names; "" for none.
std::string Find_name_sh_By_Document(const std::string& document);
// Application_path + "/web_main".
std::string Web_main_folder();
