// The classic server over HTTP: routing, windows-1251 pages (decoded by iconv), the static files
// of `web` re-encoded for their content types, failures; the report pages on the mimic server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/arrays_vars.h"
#include "platform/string_list.h"
#include "tests/web/mimic_fixture.h"
#include "tests/web/report_fixture.h"
#include "web/classic_pages.h"

using namespace webtest;

namespace {

std::string PageText(const std::string& document, const std::string& query = "") {
  platform::StringList lines;
  EXPECT_TRUE(Ask_classic_page(document, query, lines));
  return platform::JoinLines(lines);
}

TEST_F(ClassicServerTest, PagesAreWindows1251) {
  const int i = ++kolTXT;
  Tx[i].perem = "L";
  Tx[i].Rus_name = "Уровень ё №";
  Tx[i].Text = "1.5";
  Start();
  const HttpReply root = Get("/");
  ASSERT_EQ(root.status, 200);
  EXPECT_EQ(root.Header("Content-Type"), "text/html; charset=windows-1251");
  EXPECT_EQ(root.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(FromCp1251(root.body), PageText("/"));
  EXPECT_NE(root.body.find("<td>\xD3\xF0\xEE\xE2\xE5\xED\xFC \xB8 \xB9</td>"), std::string::npos);  // single bytes
  EXPECT_EQ(Get("/titek.php").body, root.body);
  for (const char* doc : {"/tstek.php", "/alarm.php", "/cli.php", "/mb.php", "/mbd.php", "/arch.php", "/reg.php"}) {
    const HttpReply r = Get(doc);
    EXPECT_EQ(r.status, 200) << doc;
    EXPECT_EQ(FromCp1251(r.body), PageText(doc)) << doc;
  }
  // Page names are compared exactly; a query reaches the page.
  EXPECT_EQ(Get("/TITEK.PHP").status, 404);
  EXPECT_EQ(Get("/titek.php?p_ti=none").body.find("<td>1</td>"), std::string::npos);
  // An impossible date fails the request; a missing journal names its file.
  const HttpReply bad = Get("/reg.php?p_year=2023&p_mounth=2&p_day=30");
  EXPECT_EQ(bad.status, 500);
  EXPECT_NE(FromCp1251(Get("/arch.php?p_year=2023&p_mounth=2&p_day=3").body)
                .find("</h2>Нет файла " + App() + "/history/2023/02/03/archiv.csv</h2>"),
            std::string::npos);
  // Credentials of another scheme are answered with the challenge, even for a page.
  const HttpReply bearer = Get("/", "Authorization: Bearer abc\r\n");
  EXPECT_EQ(bearer.status, 401);
  EXPECT_EQ(bearer.Header("WWW-Authenticate"), "Basic realm=\"VareVazad. Enter your password \"");
  EXPECT_EQ(Get("/", BasicAuth("u", "p")).status, 200);
  // HEAD and other methods: 200 without content.
  for (const char* method : {"HEAD", "PUT", "DELETE", "OPTIONS"}) {
    const HttpReply r = Exchange(port, Request(method, "/"), std::string(method) == "HEAD");
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.Header("Content-Length"), "0") << method;
  }
}

TEST_F(ClassicServerTest, StaticFilesByExtension) {
  ::mkdir((Web() + "/css").c_str(), 0755);
  testutil::WriteFile(Web() + "/css/style.css", "body {\r\n  color: #123;\r\n}");
  testutil::WriteFile(Web() + "/app.js", "var a = 'ё é \xF0\x9F\x98\x80';\n");
  testutil::WriteFile(Web() + "/data.json", "{\"a\": 1}\n");
  testutil::WriteFile(Web() + "/empty.css", "");
  testutil::WriteFile(Web() + "/page.html", "\xEF\xBB\xBF<p>Привет</p>\r\n");
  testutil::WriteFile(Web() + "/index-7.html", "<p>О программе</p>");
  testutil::WriteFile(Web() + "/notes.txt", "text");
  const std::string png("\x89PNG\r\n\x1A\n\0\0\r\n", 12);
  testutil::WriteFile(Web() + "/logo.png", png);
  testutil::WriteFile(Web() + "/a.html.png", png);
  testutil::WriteFile(App() + "/secret.css", "secret");
  Start();
  struct Case {
    const char* target;
    int status;
    const char* type;
    std::string body;
  } cases[] = {
      {"/css/style.css", 200, "text/css; charset=ISO-8859-1", "body {\n  color: #123;\n}\n"},
      {"/app.js", 200, "application/x-javascript", "var a = '? \xE9 ?" "?';\n"},
      {"/data.json", 200, "application/x-javascript", "{\"a\": 1}\n"},
      {"/page.html", 200, "text/html; charset=windows-1251", "<p>\xCF\xF0\xE8\xE2\xE5\xF2</p>\n"},
      {"/index-7.html", 200, "text/html; charset=windows-1251", "<p>\xCE \xEF\xF0\xEE\xE3\xF0\xE0\xEC\xEC\xE5</p>\n"},
      {"/logo.png", 200, "image/png", png},
      {"/a.html.png", 200, "image/png", png},
      {"/empty.css", 404, "text/css; charset=ISO-8859-1", ""},
      {"/notes.txt", 404, "", ""},
      {"/missing.css", 404, "", ""},
      {"/css", 404, "", ""},
      {"/../secret.css", 404, "", ""},
      {"/css/../../secret.css", 404, "", ""},
      {"/%2e%2e/secret.css", 404, "", ""},
  };
  for (const Case& c : cases) {
    const HttpReply r = Get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.Header("Content-Type"), c.type) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    // Static files carry no Cache-Control; "/index-7.html" is a page.
    EXPECT_EQ(r.Header("Cache-Control"), std::string(c.target) == "/index-7.html" ? "no-cache" : "") << c.target;
  }
  ::unlink((Web() + "/index-7.html").c_str());
  EXPECT_EQ(Get("/index-7.html").status, 404);
  // A file uploaded into the folder is served at once.
  testutil::WriteFile(Web() + "/index.html", "new");
  EXPECT_EQ(Get("/index.html").body, "new\n");
}

TEST_F(ClassicServerTest, UnreadableFileGives500) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  testutil::WriteFile(Web() + "/locked.css", "x");
  ::chmod((Web() + "/locked.css").c_str(), 0);
  Start();
  EXPECT_EQ(Get("/locked.css").status, 500);
}

// The three report pages on the mimic server: the same builders, sent as UTF-8.
TEST_F(MimicServerTest, ReportPagesAreTheClassicPagesInUtf8) {
  const int i = ++kolTXT;
  Tx[i].perem = "T1";
  Tx[i].Arch_Interval = true;
  Tx[i].Text = "3.14159";
  ArchiveAt(2023, 7, 5, 10, 0, 0);
  Start();
  for (const std::string doc : {"/alarm.php", "/cli.php", "/arch.php"}) {
    const std::string query = doc == "/arch.php" ? "p_year=2023&p_mounth=7&p_day=5" : "";
    const HttpReply r = Get(doc + (query.empty() ? "" : "?" + query));
    EXPECT_EQ(r.status, 200) << doc;
    EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8") << doc;
    EXPECT_EQ(r.Header("Cache-Control"), "no-cache") << doc;
    EXPECT_EQ(r.body, "\xEF\xBB\xBF" + PageText(doc, query)) << doc;
  }
  EXPECT_NE(Get("/arch.php?p_year=2023&p_mounth=7&p_day=5").body.find("<td>3.14</td>"), std::string::npos);
  EXPECT_EQ(Get("/arch.php?p_mounth=13").status, 500);
  // The other classic pages are not the mimic server's.
  EXPECT_EQ(Get("/reg.php").status, 404);
  EXPECT_EQ(Get("/titek.php").status, 404);
}

}  // namespace
