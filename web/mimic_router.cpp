/*
 * Turns a decoded request path into a reply, trying the kinds in a fixed order: page, feed, report
 * page, static file. The GET handler asks for a shared body first, then a streamed one, and falls
 * back to Ask_Web_svg when both are null. Pages are built from a loaded scheme or, when none bears
 * the name, read from the web folder. An empty text result becomes a 404 in the handler.
 */
#include "web/mimic_router.h"

#include "core/arrays_vars.h"
#include "core/project_records.h"
#include "platform/file_io.h"
#include "platform/string_list.h"
#include "platform/text_encoding.h"
#include "scripting/script_feeds.h"
#include "web/http_text.h"
#include "web/mimic_feeds.h"
#include "web/mimic_pages.h"
#include "web/classic_pages.h"
#include "web/day_feeds.h"
#include "web/streamed_lines.h"
#include "web/report_hooks.h"
#include "web/scheme_rights.h"
#include "web/schemes.h"
#include "web/shared_feeds.h"

namespace {

// A file's text, its byte order mark deciding the encoding; "" when it is missing or not a
// regular file. A file that exists but cannot be read raises.
std::string ReadTextFile(const std::string& path) {
  if (!web::IsRegularFile(path)) return "";
  std::string bytes;
  if (!platform::ReadWholeFile(path, bytes)) return "";
  return platform::DecodeTextFile(bytes);
}

// The name is what remains once the first ".json" and one leading slash are gone: "/reg.json"
// becomes "/reg", then "reg". "/.json" leaves "/" and so becomes "all", as does a document without
// ".json".
std::string FeedName(const std::string& document) {
  size_t j = document.find(".json");
  if (j == std::string::npos) return "all";
  std::string f = document;
  f.erase(j, 5);
  if (f == "/") f = "all";
  if (f.size() > 1 && f[0] == '/') f.erase(0, 1);
  return f;
}

// With isPath set the reply is the file's path instead of its text. FileReply in
// web/mimic_server.cpp must then know the type, or the path itself would go out as the body.
struct StaticRow {
  const char* text;
  const char* type;
  const char* cache;  // nullptr: unchanged
  bool isPath;
};

const StaticRow kStaticRows[] = {
    {".css", "text/css", "max-age=8600", false},
    {".js", "application/x-javascript", "max-age=8600", true},
    {".jpg", "image/jpeg", nullptr, true},
    {".gif", "image/gif", nullptr, true},
    {".png", "image/png", nullptr, true},
    {".svg", "image/svg+xml", nullptr, true},
    {".ttf", "font/ttf", "max-age=8600", true},
    {".woff", "application/x-font-woff", "max-age=8600", true},
};

// A page: the home document or one whose name holds ".html" after its first character.
bool IsPage(const std::string& Document) {
  const size_t html = Document.find(".html");
  return Document == "/" || Document == "/index.html" || (html != std::string::npos && html > 0);
}

// A feed: not a page, and ".json" after the first character.
bool IsFeed(const std::string& Document) {
  // "/x.html.json" holds both marks and counts as a page.
  const size_t json = Document.find(".json");
  return !IsPage(Document) && json != std::string::npos && json > 0;
}

}  // namespace

std::string Web_main_folder() { return Application_path + "/web_main"; }

std::string Ask_Web_svg(const std::string& /*Command*/, const std::string& Document, const std::string& QueryParams,
                        int32_t user, std::string& content_type, std::string& cache_control,
                        const std::function<bool()>& client_gone) {
  content_type.clear();
  cache_control.clear();
  const std::string doc = Document.size() > 1 && Document[0] == '/' ? Document.substr(1) : Document;
  const std::string feed = FeedName(Document);
  const std::string folder = Web_main_folder();
  platform::StringList lines;

  const bool home = Document == "/" || Document == "/index.html";
  if (IsPage(Document)) {
    // Schemes are numbered from 1, so the first one needs a list of at least two entries. Find_svg
    // gives 1 for the home document even without schemes, so its result alone does not allow
    // indexing.
    const bool haveSchemes = Kol_List_schemes > 0 && List_schemes.size() > 1;
    const std::string page = home ? (haveSchemes ? List_schemes[1].Name_sh : std::string()) : Document;
    const int32_t n = Find_svg(doc);
    std::string result;
    if (n >= 1) {
      const std::string pageDoc = home ? (haveSchemes ? List_schemes[1].Name_sh : std::string()) + ".html" : Document;
      Ask_verh_svg(feed, page, user, n, lines);
      // Despite its name the check returns true when the user may see the page. A denied user
      // still gets the head and the end, without the drawing.
      if (Find_Deny_permission_for_sheme(pageDoc, user)) Ask_sheme_svg(page, lines);
      Ask_niz_svg(Document, lines);
      result = platform::JoinLines(lines);
    } else {
      // Here a denied user, or a path that does not resolve, leaves the result empty and so gets a
      // 404.
      std::string path;
      if (Find_Deny_permission_for_sheme(doc, user) && web::ResolveUnder(folder, doc, path))
        result = ReadTextFile(path);
    }
    content_type = "text/html";
    cache_control = "no-cache";
    return result;
  }

  if (IsFeed(Document)) {
    content_type = "application/json; charset=utf-8";
    cache_control = "no-cache";
    // The two feeds of tag values are written straight into the reply text.
    std::string text;
    if (Ask_json_svg_optimized(feed, text)) return text;
    if (feed == "all" || feed == "/" || feed == "\\") {
      Ask_json_svg(feed, text);
      return text;
    }
    {
      // A name not listed here goes to Ask_json_USER, the only builder given client_gone.
      if (feed == "reg") Ask_json_reg(feed, QueryParams, lines);
      else if (feed == "analog") Ask_json_analog(feed, QueryParams, lines);
      else if (feed == "perem") Ask_json_perems(feed, QueryParams, lines);
      else if (feed == "chart") Ask_json_chart(feed, QueryParams, lines);
      else if (feed == "getval") Ask_json_perems_from_user_array(feed, QueryParams, lines);
      else if (feed == "alarms") Ask_json_alarms(feed, QueryParams, lines);
      else Ask_json_USER(feed, QueryParams, lines, client_gone);
    }
    return platform::JoinLines(lines);
  }

  if (Document == "/alarm.php" || Document == "/cli.php" || Document == "/arch.php") {
    Ask_classic_page(Document, QueryParams, lines);
    content_type = "text/html";
    cache_control = "no-cache";
    return platform::JoinLines(lines);
  }

  // Static files: confined to the folder, regular files only.
  std::string path;
  if (!web::ResolveUnder(folder, Document, path) || !web::IsRegularFile(path)) return "";
  const StaticRow* row = nullptr;
  // The text may stand anywhere in the name and the last matching row decides, so row order
  // matters: "/a.css.png" is typed image/png.
  for (const StaticRow& r : kStaticRows) {
    if (Document.find(r.text) == std::string::npos) continue;
    row = &r;
    content_type = r.type;
    if (r.cache) cache_control = r.cache;
  }
  if (!row) return "";
  return row->isPath ? path : ReadTextFile(path);
}

std::shared_ptr<const TSharedBody> Ask_Web_svg_shared(const std::string& Document, const std::string& QueryParams) {
  return IsFeed(Document) ? Shared_feed_body(FeedName(Document), QueryParams) : nullptr;
}

std::shared_ptr<TStreamedBody> Ask_Web_svg_streamed(const std::string& Document, const std::string& QueryParams,
                                                    std::string& content_type, bool& found) {
  found = false;
  std::unique_ptr<TLineSource> lines;
  if (IsFeed(Document)) {
    lines = Day_feed(FeedName(Document), QueryParams);
    content_type = "application/json; charset=utf-8";
  } else if (Document == "/arch.php") {
    lines = Day_page(Document, QueryParams);
    content_type = "text/html; charset=utf-8";
  }
  // Null sends the handler on to Ask_Web_svg. The content type may already be set by then, so it
  // counts only together with a body.
  if (!lines) return nullptr;
  auto body = std::make_shared<TLinesBody>(std::move(lines), TLinesCoding::kMimicText);
  // A body without lines is still returned; the handler sends it with status 404.
  found = body->HasLines();
  return body;
}
