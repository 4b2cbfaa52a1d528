// The journal and archive feeds and the classic pages on outside input: a document and a query
// (as a request brings them) and the bytes of the day's journal and archive files. The feeds
// must stay valid JSON, a file the classic router names for an image must lie in web, and no
// text of a file outside web may come back.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>

#include "core/arrays_vars.h"
#include "platform/file_io.h"
#include "platform/string_list.h"
#include "web/classic_pages.h"
#include "web/classic_server.h"
#include "web/day_feeds.h"
#include "web/day_files.h"

namespace {

std::string g_app, g_day;

void Setup() {
  if (!g_app.empty()) return;
  char tmpl[] = "/tmp/dedirar_fuzz_report_XXXXXX";
  g_app = ::mkdtemp(tmpl);
  Application_path = g_app;
  Application_exename = g_app + "/varevazad";
  OpenF_GPR = g_app + "/main.gpr";
  platform::ForceDirectories(g_app + "/web/css");
  platform::WriteFileAtomically(g_app + "/web/css/a.css", "p{}");
  platform::WriteFileAtomically(g_app + "/web/i.png", "png");
  platform::WriteFileAtomically(g_app + "/web/index-7.html", "<p>");
  platform::WriteFileAtomically(g_app + "/secret.css", "secret");
  g_day = g_app + "/history/2023/07/05/";
  platform::ForceDirectories(g_day);
  const char* names[][2] = {{"T1", "Уровень"}, {"T2", "A"}, {"T3", ""}};
  for (const auto& n : names) {
    ++kolTXT;
    Tx[kolTXT].perem = n[0];
    Tx[kolTXT].Rus_name = n[1];
    Tx[kolTXT].Text = "1.5";
    Tx[kolTXT].Arch_Interval = true;
  }
}

void CheckJson(const platform::StringList& lines) {
  if (lines.empty()) return;
  if (!nlohmann::json::accept(platform::JoinLines(lines))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Setup();
  const std::string in(reinterpret_cast<const char*>(data), size);
  const size_t a = in.find('\n');
  const size_t b = a == std::string::npos ? a : in.find('\n', a + 1);
  const std::string doc = in.substr(0, a);
  const std::string query = a == std::string::npos ? "" : in.substr(a + 1, b == std::string::npos ? b : b - a - 1);
  const std::string file = b == std::string::npos ? "" : in.substr(b + 1);
  std::ofstream(g_day + "archiv.csv", std::ios::binary | std::ios::trunc) << file;
  std::ofstream(g_day + "reg.txt", std::ios::binary | std::ios::trunc) << file;

  const std::string day = "p_year=2023&p_mounth=7&p_day=5&" + query;
  try {
    platform::StringList lines;
    Ask_json_reg("reg", day, lines);
    CheckJson(lines);
    lines.clear();
    Ask_json_analog("analog", day, lines);
    CheckJson(lines);
    lines.clear();
    Ask_json_chart("chart", day, lines);
    CheckJson(lines);
  } catch (const std::exception&) {
    // an impossible date
  }
  try {
    std::string type, cache;
    const std::string r = Ask_Web("GET", doc, query, type, cache);
    if (type.rfind("image/", 0) == 0 && r.rfind(g_app + "/web/", 0) != 0) std::abort();
    // Pages (no-cache) show the day files, which the input fills; every other reply is a file.
    if (cache.empty() && type != "application/octet-stream" && r.find("secret") != std::string::npos) std::abort();
    platform::StringList lines;
    Ask_classic_page("/arch.php", day, lines);
    Ask_classic_page("/reg.php", day, lines);
  } catch (const std::exception&) {
  }
  std::string out;
  web::Format_two_decimals(file, out);
  Good_str_name_comment(file, false);
  Archive_header_names(file);
  Archive_column_names(file);
  return 0;
}
