// The mimic server's handling of outside input: decoded paths and queries through the router
// (a file it names must lie inside web_main), Basic credentials, feed values, reply bodies, and
// drawing lines through the SVG preparation.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/arrays_vars.h"
#include "core/project_records.h"
#include "platform/file_io.h"
#include "web/http_text.h"
#include "web/mimic_feeds.h"
#include "web/mimic_router.h"
#include "web/svg_prepare.h"

namespace {

std::shared_ptr<web::TSvgContext> g_ctx;

void Setup() {
  static bool done = false;
  if (done) return;
  done = true;
  char tmpl[] = "/tmp/dedirar_fuzz_mimic_XXXXXX";
  Application_path = ::mkdtemp(tmpl);
  platform::ForceDirectories(Application_path + "/web_main/css");
  platform::WriteFileAtomically(Application_path + "/web_main/css/a.css", "p{}");
  platform::WriteFileAtomically(Application_path + "/web_main/i.png", "png");
  platform::WriteFileAtomically(Application_path + "/web_main/p.html", "<p>");
  platform::WriteFileAtomically(Application_path + "/secret.png", "secret");
  const char* names[] = {"A", "AB", "K1", "P1", "A_on", ""};
  for (const char* n : names) {
    ++kolTXT;
    Tx[kolTXT].perem = n;
    Tx[kolTXT].Text = "1.5E20";
    Tx[kolTXT].Upravlenie = kolTXT % 3;
  }
  Kol_List_schemes = 2;
  List_schemes.resize(5);
  List_schemes[1].Name_sh = "s1";
  List_schemes[1].SVG = {"<svg xmlns=\"http://x\" width=\"1\" viewBox=\"0\">", "<text id=\"A\">{{val.A}}</text>"};
  List_schemes[2].Name_sh = "s2";
  kol_List_users_schemes = 1;
  List_users_schemes.resize(4);
  List_users_schemes[1].Name_sh = "/alarm.php";
  kol_Users_prof = 1;
  Users_prof.resize(4);
  Users_prof[1].Sheme_permission = {"s2.html"};
  Prepare_SVG();
  g_ctx = web::Snapshot_svg_context();
  g_ctx->BuildIndex();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Setup();
  std::string in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string doc = in.substr(0, nl);
  std::string rest = nl == std::string::npos ? "" : in.substr(nl + 1);

  std::string type, cache;
  std::string r = Ask_Web_svg("GET", doc, rest, static_cast<int32_t>(size % 3), type, cache);
  if (type.rfind("image/", 0) == 0 || type == "application/x-javascript" || type == "font/ttf" ||
      type == "application/x-font-woff") {
    if (!r.empty() && r.rfind(Application_path + "/web_main/", 0) != 0) std::abort();
  }
  if (r.find("secret") != std::string::npos) std::abort();
  web::TextReplyBody(r);

  std::string u, p;
  web::ParseBasicAuth(in, u, p);
  Format_tx_dot(in, 2);
  platform::StringList items;
  Get_array_from_str_arr_PHP("getval", in, "val", items);

  TList_schemes s;
  s.SVG = {doc, rest};
  TPreparedScheme prepared = web::Prepare_scheme(s, *g_ctx);
  if (prepared.Kol_tx_a < 0 || static_cast<size_t>(prepared.Kol_tx_a) + 3 != prepared.tx_a.size()) std::abort();
  return 0;
}
