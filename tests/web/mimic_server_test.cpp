// The mimic HTTP server over a real socket: byte-exact replies, authentication, static files,
// path confinement, commands and rights, bounds of the HTTP layer.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "core/alarm_list.h"
#include "core/history.h"
#include "core/service_log.h"
#include "platform/date_time.h"
#include "platform/file_io.h"
#include "tests/web/mimic_fixture.h"
#include "web/mimic_server.h"

using namespace webtest;

namespace {

// The UTF-8 byte order mark that starts the HTML, CSS and JSON bodies here. It counts in
// Content-Length, so a 404 with no text of its own still has length 3.
const std::string kBom = "\xEF\xBB\xBF";

// Reads the journal of the current day; the folder is worked out at the moment of the call.
std::string Journal() {
  std::string path = Day_folder(platform::Now()) + "reg.txt";
  return testutil::ReadFile(path);
}

class MimicServer : public MimicServerTest {};

TEST_F(MimicServer, SchemePageReplyIsByteExactWithBomAndLf) {
  // The second drawing row ends in a carriage return, to show that rows are joined with a single
  // line feed whatever they ended with.
  AddScheme("S1", "Главная схема", {"<svg xmlns=\"http://www.w3.org/2000/svg\">", "<rect/>\r", "</svg>"});
  Start();
  HttpReply r = Get("/");
  ASSERT_TRUE(r.ok);
  const std::string& b = r.body;
  // The whole head is compared, so an added, missing or reordered header fails the test. The
  // length is taken from the body received, mark included.
  EXPECT_EQ(r.head, "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Type: text/html; charset=utf-8\r\n"
                    "Content-Length: " + std::to_string(b.size()) + "\r\nCache-Control: no-cache\r\n\r\n");
  ASSERT_EQ(b.substr(0, 3), kBom);
  EXPECT_EQ(b.substr(3, 16), "<!DOCTYPE html>\n");
  EXPECT_EQ(b.find('\r'), std::string::npos);  // the CR of a drawing line is a line end too
  EXPECT_NE(b.find("\n<rect/>\n</svg>\n</body>\n</html>\n"), std::string::npos);
  EXPECT_EQ(b.substr(b.size() - 8), "</html>\n");
  // No users: no user text in the title, the control script linked.
  EXPECT_NE(b.find(" <title>VareVAZAD Главная схема</title>\n"), std::string::npos);
  EXPECT_NE(b.find(" <script src=\"./js/scada.js\"></script>\n"), std::string::npos);
}

TEST_F(MimicServer, CredentialsAreCheckedForEveryMethodAndDocument) {
  AddScheme("S1", "", {"<svg>"});
  // This user has both rights and the viewer further down has neither; logging in must work the
  // same for both.
  AddUser("oper", "Secret1", true, true);
  AddUser("", "", false, false);  // an entry without a name matches nothing, not even no credentials
  AddUser("viewer", "pw", false, false);
  Start();
  TLoginGuard::TParams many;
  many.MaxFailures = 1000;  // more wrong logins than an address may send in a minute
  Mimic_logins().SetParams(many);
  const std::string challenge =
      "HTTP/1.1 401 Unauthorized\r\nConnection: keep-alive\r\nContent-Type: text/html; charset=ISO-8859-1\r\n"
      "Content-Length: 49\r\nWWW-Authenticate: Basic realm=\"VareVazad. Enter your password \"\r\n\r\n";
  struct Case {
    // auth holds complete header lines with their line ends, because the request text takes them
    // in unchanged.
    std::string method, target, auth;
    int status;
  } cases[] = {
      {"GET", "/", BasicAuth("oper", "secret1"), 401},   // password case differs
      {"GET", "/", BasicAuth("Oper", "Secret1"), 401},   // name case differs
      {"GET", "/", BasicAuth("oper", "Secret1x"), 401},  // longer password
      {"GET", "/", BasicAuth("oper", "Secret"), 401},    // its prefix
      {"GET", "/", "Authorization: Bearer abc\r\n", 401},  // no Basic credentials: the empty user
      {"GET", "/", "Authorization: Basic !!!\r\n", 401},
      {"GET", "/1.json", BasicAuth("viewer", "bad"), 401},
      {"GET", "/css/x.css", BasicAuth("nobody", ""), 401},
      {"POST", "/kvitir.php", BasicAuth("viewer", "x"), 401},
      {"HEAD", "/", BasicAuth("viewer", "x"), 401},
      {"GET", "/", BasicAuth("oper", "Secret1"), 200},
      {"GET", "/", BasicAuth("viewer", "pw"), 200},
  };
  for (const Case& c : cases) {
    // The third argument tells the client that no body follows. A refused HEAD still announces the
    // 49 bytes of the refusal text, and waiting for them would hang the test.
    HttpReply r = Exchange(port, Request(c.method, c.target, c.auth), c.method == "HEAD");
    ASSERT_TRUE(r.ok) << c.target;
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.auth;
    if (c.status == 401) {
      EXPECT_EQ(r.head, challenge);
      if (c.method != "HEAD") {
        EXPECT_EQ(r.body, "<HTML><BODY><B>401 Unauthorized</B></BODY></HTML>");
      }
    }
  }
  // Without the empty user, a request without credentials is refused.
  Users_prof[2].Name = "x";
  EXPECT_EQ(Get("/").status, 401);
}

// Wrong passwords from one address: logged once a minute with the address and the user name
// (never the password), and after ten in a minute that address is refused with 429 even with
// the right password, while another address logs in. A request without credentials is no guess.
TEST_F(MimicServer, GuessingAddressIsRefusedWhileOthersLogIn) {
  AddScheme("S1", "", {"<svg>"});
  AddUser("oper", "Secret1", true, true);
  Start();
  // Five requests without credentials come first. If they counted as failures, the nine guesses
  // after them would make fourteen and cross the limit of ten.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Exchange(port, Request("GET", "/"), false, "127.0.0.2").status, 401);
  for (int i = 0; i < 9; ++i)
    EXPECT_EQ(Exchange(port, Request("GET", "/", BasicAuth("oper", "guess" + std::to_string(i))), false, "127.0.0.2").status,
              401);
  // Nine failures are still below the limit, so the right password works. This success does not
  // clear the count, as the next two steps show.
  EXPECT_EQ(Exchange(port, Request("GET", "/", BasicAuth("oper", "Secret1")), false, "127.0.0.2").status, 200);
  // The tenth failure is still answered with 401. From the next request on the address gets 429,
  // whichever password it sends.
  EXPECT_EQ(Exchange(port, Request("GET", "/", BasicAuth("oper", "guess9")), false, "127.0.0.2").status, 401);
  for (const char* pw : {"Secret1", "guess10"})
    EXPECT_EQ(Exchange(port, Request("GET", "/", BasicAuth("oper", pw)), false, "127.0.0.2").status, 429) << pw;
  EXPECT_EQ(Exchange(port, Request("GET", "/", BasicAuth("oper", "Secret1"))).status, 200);
  EXPECT_EQ(Exchange(port, Request("GET", "/", BasicAuth("oper", "wrong"))).status, 401);
  const std::string log = testutil::ReadFile(dir.file("log_service.txt"));
  EXPECT_NE(log.find("Вход на мнемосхемы: неверный пароль: GET / от 127.0.0.2, пользователь \"oper\""), std::string::npos)
      << log;
  EXPECT_NE(log.find("от 127.0.0.1, пользователь \"oper\""), std::string::npos) << log;
  // The wrong passwords of the first address all begin with "guess", so one search covers every
  // one of them.
  EXPECT_EQ(log.find("guess"), std::string::npos) << log;
  // Ten failures from one address and one from the other must leave two lines, one for each
  // address.
  size_t lines = 0;
  for (char ch : log) lines += ch == '\n';
  EXPECT_EQ(lines, 2u) << log;
}

TEST_F(MimicServer, HeadOtherMethodsAndUnreadableTargets) {
  AddScheme("S1", "", {"<svg>"});
  Start();
  HttpReply h = Exchange(port, Request("HEAD", "/"), true);
  // HEAD is answered without building the page: the length is 0 and no content type is named,
  // unlike the GET of the same document.
  EXPECT_EQ(h.head, "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n");
  HttpReply put = Exchange(port, Request("PUT", "/x.css", "", "abc"));
  EXPECT_EQ(put.status, 501);
  // A POST to a document that is no command is accepted and ignored with an empty 200, while a
  // method such as PUT gets 501.
  HttpReply post = Exchange(port, Request("POST", "/other.php", "", "a&1"));
  EXPECT_EQ(post.head, "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n");
}

TEST_F(MimicServer, StaticFilesByPathText) {
  // The length is given because the data holds zero bytes, at which a plain literal would end. It
  // is 8 bytes of signature, 2 zeros, 6 letters and the closing zero of the literal, 17 in all.
  const std::string png("\x89PNG\r\n\x1a\n\0\0binary", 17);
  ::mkdir((WebMain() + "/css").c_str(), 0755);
  ::mkdir((WebMain() + "/js").c_str(), 0755);
  // Has its own byte order mark, a CRLF inside and no line end at the end, so the reply shows how
  // each of them is treated.
  testutil::WriteFile(WebMain() + "/css/a.css", kBom + "body{}\r\np{}");
  testutil::WriteFile(WebMain() + "/css/empty.css", "");
  testutil::WriteFile(WebMain() + "/js/s.js", "var a = 1;\r\n");
  testutil::WriteFile(WebMain() + "/i.png", png);
  testutil::WriteFile(WebMain() + "/f.woff2", "wOF2");
  testutil::WriteFile(WebMain() + "/note.txt", "text");
  testutil::WriteFile(WebMain() + "/page.html", "<p>own page</p>\r\n");
  Start();

  HttpReply css = Get("/css/a.css");
  EXPECT_EQ(css.head, "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Type: text/css; charset=ISO-8859-1\r\n"
                      "Content-Length: 14\r\nCache-Control: max-age=8600\r\n\r\n");
  // The mark is not doubled, CRLF becomes LF and the last row gains a line feed: 3 + 7 + 4 = 14
  // bytes, as the head announces.
  EXPECT_EQ(css.body, kBom + "body{}\np{}\n");

  HttpReply js = Get("/js/s.js");
  EXPECT_EQ(js.head, "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Type: application/x-javascript; "
                     "charset=utf-8\r\nContent-Length: 12\r\nCache-Control: max-age=8600\r\n\r\n");
  EXPECT_EQ(js.body, "var a = 1;\r\n");  // files go as they are

  HttpReply img = Get("/i.png");
  EXPECT_EQ(img.head, "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Type: image/png\r\nContent-Length: 17\r\n\r\n");
  EXPECT_EQ(img.body, png);

  EXPECT_EQ(Get("/f.woff2").Header("Content-Type"), "application/x-font-woff");

  HttpReply page = Get("/page.html");
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  // An own page is treated as text like the style sheet: the mark is put in front and the line
  // ends become LF.
  EXPECT_EQ(page.body, kBom + "<p>own page</p>\n");

  const std::string notFound = "HTTP/1.1 404 Not Found\r\nConnection: keep-alive\r\nContent-Type: text/html; "
                               "charset=ISO-8859-1\r\nContent-Length: 3\r\n\r\n";
  // note.txt exists, but its kind of file is not served, so it must look the same from outside as
  // a missing file.
  for (const char* t : {"/note.txt", "/missing.png", "/missing.css"}) {
    HttpReply r = Get(t);
    EXPECT_EQ(r.status, 404) << t;
    EXPECT_EQ(r.body, kBom) << t;
  }
  EXPECT_EQ(Get("/note.txt").head, notFound);
  EXPECT_EQ(Get("/missing.png").head, notFound);
  // An empty style sheet cannot be told from a missing one and is answered with 404.
  EXPECT_EQ(Get("/css/empty.css").status, 404);

  HttpReply feed = Get("/nosuchfeed.json");
  // An unknown feed keeps the JSON type and the no-cache rule even in its 404, unlike the missing
  // files above.
  EXPECT_EQ(feed.head, "HTTP/1.1 404 Not Found\r\nConnection: keep-alive\r\nContent-Type: application/json; "
                       "charset=utf-8\r\nContent-Length: 3\r\nCache-Control: no-cache\r\n\r\n");
  EXPECT_EQ(feed.body, kBom);
}

TEST_F(MimicServer, PathsNeverLeaveTheWebFolder) {
  // Targets of every kind beside web_main: the parent, a sibling with the same prefix.
  testutil::WriteFile(dir.file("secret.css"), "secret");
  testutil::WriteFile(dir.file("secret.html"), "secret");
  testutil::WriteFile(dir.file("secret.png"), "secret");
  ::mkdir(dir.file("web_main2").c_str(), 0755);
  // A check that only compared the start of the path text would take web_main2 for a part of
  // web_main.
  testutil::WriteFile(dir.file("web_main2/s.css"), "secret");
  ::mkdir((WebMain() + "/css").c_str(), 0755);
  ::mkdir((WebMain() + "/dir.css").c_str(), 0755);
  // Opening a FIFO for reading blocks until a writer comes, so the server must turn it down before
  // opening it, or the worker would hang.
  ASSERT_EQ(::mkfifo((WebMain() + "/fifo.css").c_str(), 0644), 0);
  testutil::WriteFile(WebMain() + "/ok.css", "ok");
  Start();
  // The same climb is written in several ways: plain, percent-encoded in both letter cases, with
  // an encoded slash or backslash, behind a doubled slash and through an existing subfolder. The
  // directory and the FIFO lie inside the folder but are no regular files.
  const char* refused[] = {
      "/../secret.css",
      "/%2e%2e/secret.css",
      "/%2E%2E%2Fsecret.css",
      "/css/..%2f..%2fsecret.css",
      "/css/%2e%2e/%2e%2e/secret.png",
      "/./../secret.png",
      "/../web_main2/s.css",
      "/..%2fweb_main2%2fs.css",
      "/../secret.html",
      "/css/../../secret.html",
      "/%2e%2e%2fsecret.html",
      "//../secret.css",
      "/..",
      "/dir.css",
      "/fifo.css",
      "/etc/passwd",
      "/..%5c..%5csecret.css",
  };
  for (const char* t : refused) {
    HttpReply r = Get(t);
    // Being refused means getting a proper reply; a dropped connection fails here, before its
    // status is looked at.
    ASSERT_TRUE(r.ok) << t;
    EXPECT_EQ(r.status, 404) << t;
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << t;
  }
  // The absolute form of the request target is confined the same way.
  HttpReply abs = Exchange(port, "GET http://127.0.0.1/../secret.css HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // The exact status is left open. What matters is that the file's text does not come back.
  EXPECT_NE(abs.status, 200);
  EXPECT_EQ(abs.body.find("secret"), std::string::npos);
  // Dot segments that stay inside the folder resolve inside it.
  EXPECT_EQ(Get("/css/../ok.css").body, kBom + "ok\n");
  EXPECT_EQ(Get("/./ok.css").status, 200);
}

TEST_F(MimicServer, CommandsNeedTheirRightsAndWriteTheJournal) {
  // K1 has a readable name and K2 has none, so the journal lines below show both ways of naming a
  // tag.
  int k1 = AddTag("K1", "0", "Выключатель Q1", 1);
  int k2 = AddTag("K2", "1", "", 1);
  // Each user has exactly one of the two rights: oper may control but not acknowledge alarms, and
  // view the reverse. Every command can thus be tried both with and without its right.
  AddUser("oper", "o", true, false);
  AddUser("view", "v", false, true);
  Kol_Alarms_all1 = 1;
  // Alarms are counted from 1, so the single counted alarm is element 1 and element 0 is not used.
  Alarms_all1.resize(4);
  Alarms_all1[1].Kvitir_need = true;
  Start();
  // Sends one command and compares the whole reply head. The password is the first letter of the
  // user name, which is how both users were set up.
  auto post = [&](const std::string& user, const std::string& doc, const std::string& body,
                  const std::string& status = "200 OK") {
    HttpReply r = Exchange(port, Request("POST", doc,
                                         BasicAuth(user, user.substr(0, 1)) +
                                             "Content-Type: application/x-www-form-urlencoded; charset=UTF-8\r\n",
                                         body));
    EXPECT_EQ(r.head, "HTTP/1.1 " + status + "\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n") << doc;
  };
  // A missing right: 403, nothing done.
  post("view", "/control.php", "K1&1", "403 Forbidden");
  post("view", "/recontrol.php", "K1", "403 Forbidden");
  EXPECT_EQ(Tx[k1].Text.get(), "0");
  post("oper", "/kvitir.php", "", "403 Forbidden");
  {
    // The server works in its own threads, so the flag is read under the lock. The braces release
    // it before the next request, whose handler may need the same lock.
    std::lock_guard<std::mutex> g(Alarms_lock);
    EXPECT_TRUE(Alarms_all1[1].Kvitir_need);
  }
  post("view", "/kvitir.php", "");
  {
    std::lock_guard<std::mutex> g(Alarms_lock);
    EXPECT_FALSE(Alarms_all1[1].Kvitir_need);
  }

  // The text before '&' is the tag and the text after it is the new value.
  post("oper", "/control.php", "K1&1");
  EXPECT_EQ(Tx[k1].Text.get(), "1");
  // recontrol takes no value but inverts the present one, here 1 to 0. It can do so only for 1 and
  // 0, which is why K1 with an empty text stays empty further down.
  post("oper", "/recontrol.php", "K2");
  EXPECT_EQ(Tx[k2].Text.get(), "0");
  // Bodies that name no command: 400, nothing done.
  post("oper", "/control.php", "&1", "400 Bad Request");  // starts with '&'
  post("oper", "/control.php", "K1", "400 Bad Request");  // no '&'
  post("oper", "/control.php", "", "400 Bad Request");
  post("oper", "/recontrol.php", "", "400 Bad Request");
  EXPECT_EQ(Tx[k1].Text.get(), "1");
  post("oper", "/control.php", "K1&");  // ends with '&': write of the empty text, no journal line
  EXPECT_EQ(Tx[k1].Text.get(), "");
  post("oper", "/recontrol.php", "K1");  // value neither 1 nor 0: empty write, no journal line
  // A tag that no tag bears: 404, no journal line, no write, one service-log line.
  post("oper", "/control.php", "NOTAG&0", "404 Not Found");
  // The name carries a line break and text that would read as an entry of its own. The line counts
  // below would show it if it reached the journal or the log unaltered.
  post("oper", "/recontrol.php", "NOTAG\r\nСервис остановлен", "404 Not Found");

  std::string j = Journal();
  std::vector<std::string> lines = platform::SplitLines(j);
  // Just the two switching commands count. The empty writes, the bad bodies and the unknown tags
  // add nothing.
  ASSERT_EQ(lines.size(), 2u) << j;
  // The first eight characters are left out of the comparison. Value 1 is worded "Включить" and 0
  // "Отключить"; K2 has no readable name and appears under its tag name.
  EXPECT_EQ(lines[0].substr(8), "  Выключатель Q1 Команда Включить");
  EXPECT_EQ(lines[1].substr(8), "  K2 Команда Отключить");
  // One line a minute per address for the refused commands (the first one's reason), one for
  // the unknown tags.
  const std::vector<std::string> log = platform::SplitLines(testutil::ReadFile(dir.file("log_service.txt")));
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].find("Команда отклонена (нет права управления): /control.php от 127.0.0.1, пользователь \"view\""),
            std::string::npos)
      << log[0];
  EXPECT_NE(log[1].find("Команда для неизвестного тэга \"NOTAG\" от 127.0.0.1"), std::string::npos) << log[1];
}

TEST_F(MimicServer, CommandsGoOnWhenTheJournalCannotBeWritten) {
  int k1 = AddTag("K1", "0", "", 1);
  AddUser("oper", "o", true, false);
  // The day folder has to exist before the link can be placed in it.
  ASSERT_TRUE(platform::ForceDirectories(Day_folder(platform::Now())));
  // On Linux /dev/full can be opened but fails every write for lack of space, so the journal
  // breaks at the write and not at the opening.
  ASSERT_EQ(::symlink("/dev/full", (Day_folder(platform::Now()) + "reg.txt").c_str()), 0);
  Start();
  // The values alternate, so every command is a real change and would leave a journal line. The
  // tag must follow each time.
  for (const char* v : {"1", "0", "1"}) {
    HttpReply r = Exchange(port, Request("POST", "/control.php",
                                         BasicAuth("oper", "o") + "Content-Type: application/x-www-form-urlencoded\r\n",
                                         std::string("K1&") + v));
    EXPECT_EQ(r.head, "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(Tx[k1].Text.get(), v);
  }
  const std::vector<std::string> log = platform::SplitLines(testutil::ReadFile(dir.file("log_service.txt")));
  ASSERT_EQ(log.size(), 1u);  // once a minute
  // Error 28 is the Linux code for no space left on the device.
  EXPECT_NE(log[0].find("Ошибка записи журнала I/O error 28"), std::string::npos) << log[0];
}

TEST_F(MimicServer, CommandsFromAnotherSiteAreRefused) {
  int k1 = AddTag("K1", "0", "", 1);
  Start();
  struct Case {
    std::string headers;
    bool done;
  } cases[] = {
      {"", true},
      {"Origin: http://127.0.0.1\r\n", true},
      {"Origin: http://127.0.0.1:80\r\n", true},
      {"Referer: http://127.0.0.1/index.html\r\n", true},
      {"Origin: HTTP://127.0.0.1\r\nReferer: http://evil.example/\r\n", true},
      {"Origin: http://evil.example\r\n", false},
      {"Origin: null\r\n", false},
      {"Origin: http://127.0.0.1.evil.example\r\n", false},
      {"Referer: http://evil.example/127.0.0.1/\r\n", false},
      {"Origin: http://evil.example\r\nReferer: http://127.0.0.1/\r\n", false},
  };
  for (const Case& c : cases) {
    // Set back before each case, or the 1 written by an earlier accepted command would pass for
    // the result of this one.
    Tx[k1].Text = "0";
    HttpReply r = Exchange(port, Request("POST", "/control.php",
                                         c.headers + "Content-Type: application/x-www-form-urlencoded\r\n", "K1&1"));
    EXPECT_EQ(r.status, c.done ? 200 : 403) << c.headers;
    EXPECT_EQ(Tx[k1].Text.get(), c.done ? "1" : "0") << c.headers;
  }
}

TEST_F(MimicServer, FormBodyDependsOnTheMediaType) {
  // A tag name outside ASCII makes a wrong character set visible: the lookup would then find no
  // tag.
  int t = AddTag("Темп", "0", "", 2);
  Start();
  int status = 0;
  // Resets the tag, sends the body under the given type and returns the tag's text afterwards,
  // leaving the status in the outer variable. "0" as the result therefore means that nothing was
  // written.
  auto send = [&](const std::string& type, const std::string& body) {
    Tx[t].Text = "0";
    status = Exchange(port, Request("POST", "/control.php", type.empty() ? "" : "Content-Type: " + type + "\r\n", body))
                 .status;
    return Tx[t].Text.get();
  };
  EXPECT_EQ(send("application/x-www-form-urlencoded; charset=UTF-8", "Темп&5"), "5");
  EXPECT_EQ(status, 200);
  // The four bytes before '&' are the same tag name in windows-1251, so the charset of the header
  // must be used to convert the body. The media type itself matches in any letter case.
  EXPECT_EQ(send("Application/X-WWW-Form-Urlencoded; charset=windows-1251", "\xD2\xE5\xEC\xEF&6"), "6");
  EXPECT_EQ(status, 200);
  // Any other type carries no command: refused, not silently dropped.
  for (const char* other : {"text/plain", "", "text/plain;charset=UTF-8", "multipart/form-data; boundary=x"}) {
    EXPECT_EQ(send(other, "Темп&7"), "0") << other;
    EXPECT_EQ(status, 400) << other;
  }
  // Not percent-decoded: the tag name must arrive as it is.
  EXPECT_EQ(send("application/x-www-form-urlencoded", "%d0%a2%d0%b5%d0%bc%d0%bf&8"), "0");
  // The body is well formed, so it is not a 400: the percent text is taken as the name of a tag,
  // and no tag is called that.
  EXPECT_EQ(status, 404);
}

TEST_F(MimicServer, BoundsOfHeadersAndBodies) {
  int k1 = AddTag("K1", "0", "", 1);
  Start();
  // A body announced over the limit is refused before it is read, and the connection closed.
  HttpConnection c(port);
  // Only the headers are sent, announcing one byte more than allowed. A server that waited for the
  // body first would never answer.
  ASSERT_TRUE(c.Send("POST /control.php HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                     "application/x-www-form-urlencoded\r\nContent-Length: " +
                     std::to_string(kMimicMaxBodyBytes + 1) + "\r\n\r\n"));
  HttpReply r = c.Read();
  EXPECT_EQ(r.status, 413);
  // Without closing, body bytes that arrived later would be read as the start of the next request.
  EXPECT_TRUE(c.ClosedByPeer());
  EXPECT_EQ(Tx[k1].Text.get(), "0");
  // A chunked body is counted as it arrives.
  HttpConnection c2(port);
  // The chunk size 10004 is hexadecimal: 4 bytes of command and 65536 of filler. No total is
  // announced, so only counting can find the excess, and the command at the front must not be
  // carried out.
  ASSERT_TRUE(c2.Send("POST /control.php HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
                      "Content-Type: application/x-www-form-urlencoded\r\n\r\n10004\r\nK1&1" +
                      std::string(0x10000, 'b') + "\r\n0\r\n\r\n"));
  EXPECT_EQ(c2.Read().status, 413);
  EXPECT_TRUE(c2.ClosedByPeer());
  EXPECT_EQ(Tx[k1].Text.get(), "0");
  // Chunked within the limit works.
  HttpReply ok = Exchange(port, "POST /control.php HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
                                "Content-Type: application/x-www-form-urlencoded\r\n\r\n4\r\nK1&1\r\n0\r\n\r\n");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(Tx[k1].Text.get(), "1");
  // Oversized headers are refused.
  HttpReply h = Exchange(port, Request("GET", "/", "X-Big: " + std::string(20000, 'h') + "\r\n"));
  // The status is left open; it matters only that a header of 20000 characters does not lead to a
  // page.
  EXPECT_NE(h.status, 200);
}

TEST_F(MimicServer, KeepAliveServesSeveralRequestsOnOneConnection) {
  // Has more decimals than the feed gives: 1.2345 arrives as the text 1.23.
  AddTag("A", "1.2345");
  AddScheme("S1", "", {"<svg xmlns=\"http://x\">", "<text>{{val.A}}</text>", "</svg>"});
  Start();
  HttpConnection c(port);
  // Each reply must end exactly where its length says, or the next one on the same connection
  // would be read from the wrong place.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.Send(Request("GET", "/all.json")));
    HttpReply r = c.Read();
    ASSERT_EQ(r.status, 200);
    // The three bytes of the order mark are cut off, so that the parser gets nothing but the JSON
    // text.
    nlohmann::json j = nlohmann::json::parse(r.body.substr(3));
    EXPECT_EQ(j["val"]["A"], "1.23");
  }
  ASSERT_TRUE(c.Send("GET /all.json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  HttpReply last = c.Read();
  // The server repeats the client's wish to close in its reply and then really closes, after the
  // connection had served three requests.
  EXPECT_EQ(last.Header("Connection"), "close");
  EXPECT_TRUE(c.ClosedByPeer());
}

TEST_F(MimicServer, ErrorWhileBuildingGives500) {
  AddScheme("S1", "", {"<svg>"});
  ::mkdir((WebMain() + "/locked.css").c_str(), 0755);
  // The file exists but has its rights removed next, so the failure comes from reading it. That is
  // a 500, unlike the 404 of a missing file.
  testutil::WriteFile(WebMain() + "/unreadable.css", "x");
  ::chmod((WebMain() + "/unreadable.css").c_str(), 0);
  Start();
  HttpReply r = Get("/unreadable.css");
  if (::geteuid() != 0) {
    EXPECT_EQ(r.status, 500);  // root reads it anyway
  }
  // A directory with the name of a style sheet counts as not found, not as a failed read.
  EXPECT_EQ(Get("/locked.css").status, 404);
}

TEST(MimicServerStart, WarnsWhenNoWebUsersAndNeverLogsPasswords) {
  testutil::TempDir d;
  // The service log is expected beside the program, so the name of the executable is what leads it
  // into the temporary folder.
  Application_exename = d.path() + "/varevazad";
  Mimic_server_activated();
  EXPECT_NE(testutil::ReadFile(d.file("log_service.txt")).find("веб-пользователи не заданы"), std::string::npos);
  AddUser("u", "TopSecret", true, true);
  // Removes the warning of the first start, so that the next check sees only what the second start
  // logs. With a user present that is nothing.
  std::remove(d.file("log_service.txt").c_str());
  Mimic_server_activated();
  EXPECT_EQ(testutil::ReadFile(d.file("log_service.txt")), "");
  // Marks the user table as incomplete. Even the right name and password must then be refused,
  // since missing entries could go unnoticed otherwise.
  Users_prof_complete = false;
  int32_t i;
  bool c, k;
  EXPECT_FALSE(Find_Pwd("u", "TopSecret", i, c, k));  // a table not read whole lets nobody in
  Mimic_server_activated();
  // Whatever this start logs about the incomplete table, the password must not be in it.
  EXPECT_EQ(testutil::ReadFile(d.file("log_service.txt")).find("TopSecret"), std::string::npos);
}

TEST(MimicServerStart, PortInUseRaises) {
  THttpServer a, b;
  a.BindAddress = b.BindAddress = "127.0.0.1";
  a.Limits.Workers = b.Limits.Workers = 2;
  a.SetActive(true);
  // Takes the port that the first server really got, so the clash is certain whichever number that
  // is.
  b.DefaultPort = a.BoundPort();
  EXPECT_THROW(b.SetActive(true), std::runtime_error);
  // A failed start must leave the server inactive, so that its state does not claim an open port.
  EXPECT_FALSE(b.Active());
  a.SetActive(false);
  EXPECT_FALSE(a.Active());
}

}  // namespace
