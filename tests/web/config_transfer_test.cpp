// Configuration transfer with curl as the peer: downloads and uploads behind the upload
// password, the probe, path confinement, libraries and keys refused, body limits, whole files
// for a reader during an upload, and what reaches the service log.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "core/login_guard.h"
#include "core/project_records.h"
#include "platform/string_list.h"
#include "tests/support/project_writer.h"
#include "tests/web/report_fixture.h"
#include "web/classic_server.h"
#include "web/config_transfer.h"

using namespace webtest;

namespace {

const std::string kPassword = "Up-Load-9";

class ConfigTransfer : public ClassicServerTest {
 protected:
  void SetUp() override {
    ClassicServerTest::SetUp();
    Password_for_upload_conf = kPassword;
    testutil::WriteFile(App() + "/main.gpr", std::string("old\0project\r\n", 13));
    testutil::WriteFile(App() + "/main.gprutf8", "running project\n");
    testutil::WriteFile(App() + "/Modbus.cfg", "devices\n");
    Start();
  }
  CurlResult Run(std::vector<std::string> args) { return Curl(scratch.path(), args); }
  CurlResult Download(const std::string& target, const std::vector<std::string>& auth) {
    std::vector<std::string> a = auth;
    a.push_back("--path-as-is");
    a.push_back(Url(target));
    return Run(a);
  }
  CurlResult Upload(const std::string& target, const std::string& file, const std::vector<std::string>& auth,
                    const std::string& type = "application/octet-stream") {
    std::vector<std::string> a = auth;
    a.insert(a.end(), {"--path-as-is", "-H", "Content-Type: " + type, "--data-binary", "@" + file, Url(target)});
    return Run(a);
  }
  std::string Body(const std::string& name, const std::string& data) {
    const std::string path = scratch.path() + "/" + name;
    testutil::WriteFile(path, data);
    return path;
  }
  std::string Log() const { return testutil::ReadFile(App() + "/log_service.txt"); }
  const std::vector<std::string> right = {"-u", "any:" + kPassword};
};

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Names in a folder (leftover temporary files would show here).
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(ConfigTransfer, DownloadsNeedTheUploadPassword) {
  const CurlResult none = Download("/main.gpr", {});
  EXPECT_EQ(none.status, 401);
  EXPECT_NE(none.headers.find("WWW-Authenticate: Basic realm=\"VareVazad. Enter your password \""), std::string::npos);
  for (const std::string& creds : {std::string("any:wrong"), std::string("any:"), kPassword + ":", "any:" + kPassword + "x"})
    EXPECT_EQ(Download("/main.gpr", {"-u", creds}).status, 401) << creds;

  const CurlResult ok = Download("/main.gpr", right);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, std::string("old\0project\r\n", 13));
  EXPECT_NE(ok.headers.find("Content-Type: application/octet-stream"), std::string::npos);
  EXPECT_EQ(Download("/main.gprutf8", {"-u", "someone:" + kPassword}).body, "running project\n");
  EXPECT_EQ(Download("/Modbus.cfg", right).body, "devices\n");

  // The probe moves nothing; a download path that names no file fails.
  const CurlResult probe = Download("/test.cfg", right);
  EXPECT_EQ(probe.status, 200);
  EXPECT_EQ(probe.body, "");
  EXPECT_NE(probe.headers.find("Content-Type: application/octet-stream"), std::string::npos);
  EXPECT_EQ(Download("/test.cfg", {"-u", "a:b"}).status, 401);
  EXPECT_EQ(Download("/backup/Modbus.cfg.old", right).status, 500);

  // An empty setting refuses every transfer, whatever the credentials. (Settings are read-only
  // while the server runs: it is stopped, its workers joined, for the change.)
  server.SetActive(false);
  Password_for_upload_conf.clear();
  TLoginGuard::TParams many;
  many.MaxFailures = 1000;  // more failed logins than an address may send in a minute
  Upload_logins().SetParams(many);
  Start();
  for (const std::vector<std::string>& creds : {std::vector<std::string>{}, {"-u", "a:"}, {"-u", ":"}, right}) {
    EXPECT_EQ(Download("/main.gpr", creds).status, 401);
    EXPECT_EQ(Download("/test.cfg", creds).status, 401);
    EXPECT_EQ(Upload("/Modbus.cfg", Body("x", "x"), creds).status, 401);
  }
  EXPECT_EQ(testutil::ReadFile(App() + "/Modbus.cfg"), "devices\n");
}

TEST_F(ConfigTransfer, UploadsStoreTheBodyWhole) {
  const std::string body = Body("cfg", std::string("new\0devices\r\n\xFF", 14));
  EXPECT_EQ(Upload("/Modbus.cfg", body, {"-u", "x:bad"}).status, 401);
  EXPECT_EQ(testutil::ReadFile(App() + "/Modbus.cfg"), "devices\n");
  const CurlResult r = Upload("/Modbus.cfg", body, right);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(testutil::ReadFile(App() + "/Modbus.cfg"), std::string("new\0devices\r\n\xFF", 14));
  // A multipart form body is stored as it came, boundaries and all.
  ASSERT_EQ(Run({"-u", "x:" + kPassword, "-F", "f=@" + body, Url("/web/form.bin")}).status, 200);
  EXPECT_NE(testutil::ReadFile(Web() + "/form.bin").find("Content-Disposition: form-data"), std::string::npos);
  // An upload into the web folder is served at once.
  ASSERT_EQ(Upload("/web/index.html", Body("page", "<p>Новая</p>"), right, "text/html").status, 200);
  EXPECT_EQ(Download("/index.html", {}).body, "<p>\xCD\xEE\xE2\xE0\xFF</p>\n");

  // A missing folder, the application directory itself, a form-urlencoded body, no body at all:
  // 500 and nothing stored. The probe stores nothing.
  const std::vector<std::string> before = Names(App());
  EXPECT_EQ(Upload("/sub/new.cfg", body, right).status, 500);
  EXPECT_EQ(Upload("/", body, right).status, 500);
  EXPECT_EQ(Upload("/web/..", body, right).status, 500);
  EXPECT_EQ(Upload("/form.cfg", body, right, "application/x-www-form-urlencoded").status, 500);
  EXPECT_EQ(Run({"-u", "x:" + kPassword, "--data", "a=1", Url("/form2.cfg")}).status, 500);
  EXPECT_EQ(Run({"-u", "x:" + kPassword, "-X", "POST", Url("/nobody.cfg")}).status, 500);
  EXPECT_EQ(Upload("/test.cfg", body, right).status, 200);
  EXPECT_EQ(Upload("/sub/test.cfg", body, right).status, 200);
  EXPECT_EQ(Names(App()), before);
  // HEAD and PUT store nothing either.
  EXPECT_EQ(Run({"-u", "x:" + kPassword, "-X", "PUT", "--data-binary", "@" + body, Url("/put.cfg")}).status, 200);
  EXPECT_FALSE(Exists(App() + "/put.cfg"));
  EXPECT_EQ(Run({"-I", Url("/main.gpr")}).status, 200);
}

TEST_F(ConfigTransfer, PathsStayInsideAndLibrariesAndKeysNeverMove) {
  // A file beside the application directory that no transfer may reach.
  testutil::TempDir outside;
  testutil::WriteFile(outside.path() + "/main.gpr", "outside");
  const std::string up = "/../" + outside.path().substr(outside.path().rfind('/') + 1);
  const std::string escape = "/.." + outside.path();  // through the root: an absolute path
  for (const std::string& target : {up + "/main.gpr", "/web/../.." + up.substr(3) + "/main.gpr",
                                    "/%2e%2e/" + up.substr(4) + "/main.gpr", escape + "/main.gpr",
                                    "/../../../../../../.." + outside.path() + "/main.gpr"}) {
    const CurlResult r = Download(target, right);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body.find("outside"), std::string::npos) << target;
  }
  const std::string body = Body("lib", "\x7F" "ELF");
  for (const std::string& target : {up + "/x.cfg", std::string("/%2e%2e/x.cfg"), std::string("/web/../../x.cfg"), std::string("/../outside.txt")}) {
    EXPECT_EQ(Upload(target, body, right).status, 403) << target;
  }
  EXPECT_EQ(Names(outside.path()), std::vector<std::string>{"main.gpr"});
  // A document that only looks absolute stays under the application directory.
  EXPECT_EQ(Upload("//etc/new.cfg", body, right).status, 500);

  // Shared libraries and the server key: refused both ways, with the right password.
  testutil::WriteFile(App() + "/libopcua.so", "library");
  testutil::WriteFile(App() + "/opcua_server_key.pem", "KEY");
  for (const char* target :
       {"/libopcua.so", "/liblua53.so", "/libopcua3.so.1", "/lib.so.1.22", "/opcua_server_key.pem", "/web/x.pem"})
    EXPECT_EQ(Upload(target, body, right).status, 403) << target;
  EXPECT_EQ(testutil::ReadFile(App() + "/libopcua.so"), "library");
  EXPECT_FALSE(Exists(App() + "/liblua53.so"));
  for (const char* target : {"/Modbus.cfg/../libopcua.so", "/main.gpr/../opcua_server_key.pem", "/Modbus.cfg.so",
                             "/main.gprutf8.so.3"}) {
    const CurlResult r = Download(target, right);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "") << target;
  }

  // Every refusal is logged with the peer and the path, never with a password.
  const std::string log = Log();
  EXPECT_NE(log.find("библиотеки и ключи не передаются: POST /libopcua.so от 127.0.0.1"), std::string::npos) << log;
  EXPECT_NE(log.find("путь вне каталога приложения: POST /../outside.txt от 127.0.0.1"), std::string::npos) << log;
  EXPECT_NE(log.find("GET /main.gpr/../opcua_server_key.pem от 127.0.0.1"), std::string::npos) << log;
  EXPECT_EQ(log.find(kPassword), std::string::npos);
}

// Only shared libraries (".so" at the end or before a version) and keys are refused; names
// that merely contain ".so" move both ways.
TEST(TransferNames, OnlyLibrariesAndKeysAreRefused) {
  const struct {
    const char* name;
    bool refused;
  } rows[] = {
      {"libopcua.so", true},         {"liblua53.so", true},         {"lib.so.1", true},
      {"libopcua3.so.1.2.30", true}, {"web/x.so", true},            {"server_key.pem", true},
      {"a.pem", true},               {"jquery.sortable.js", false}, {"app.solarized.css", false},
      {"logo.some.png", false},      {"lib.so.bak", false},         {"lib.so.1x", false},
      {"lib.so.", false},            {"so", false},                 {"x.pem.txt", false},
      {"lib.so/readme.txt", false},
  };
  for (const auto& r : rows) EXPECT_EQ(web::IsForbiddenTransfer(r.name), r.refused) << r.name;
}

TEST_F(ConfigTransfer, NamesThatOnlyContainSoMoveBothWays) {
  for (const std::string name : {"jquery.sortable.js", "app.solarized.css", "logo.some.png"}) {
    EXPECT_EQ(Upload("/web/" + name, Body(name, "x{}"), right).status, 200) << name;
    EXPECT_EQ(Download("/" + name, {}).status, 200) << name;
  }
  EXPECT_EQ(testutil::ReadFile(Web() + "/app.solarized.css"), "x{}");
}

// A replaced file keeps its mode; a new one gets 0666 less the umask.
TEST_F(ConfigTransfer, ReplacedFilesKeepTheirMode) {
  const mode_t mask = ::umask(027);
  const struct {
    const char* target;
    mode_t before;  // 0: no file yet
    mode_t after;
  } rows[] = {{"/Modbus.cfg", 0644, 0644}, {"/main.gpr", 0600, 0600}, {"/web/page.html", 0604, 0604}, {"/new.cfg", 0, 0640}};
  for (const auto& r : rows) {
    const std::string path = App() + r.target;
    if (r.before) {
      testutil::WriteFile(path, "old");
      ::chmod(path.c_str(), r.before);
    }
    EXPECT_EQ(Upload(r.target, Body("m", "new"), right).status, 200) << r.target;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << r.target;
    EXPECT_EQ(st.st_mode & 07777, r.after) << r.target;
    EXPECT_EQ(testutil::ReadFile(path), "new") << r.target;
  }
  ::umask(mask);
}

// Links that lead out of the application directory are refused both ways (403, logged), by
// openat2 and by the real-path check where there is no openat2; links inside it are followed.
TEST_F(ConfigTransfer, LinksOutOfTheApplicationDirectoryAreRefused) {
  testutil::TempDir outside;
  testutil::WriteFile(outside.path() + "/secret", "SECRET");
  ASSERT_EQ(::mkdir((outside.path() + "/dir").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((outside.path() + "/secret").c_str(), (App() + "/shadow.Modbus.cfg").c_str()), 0);
  ASSERT_EQ(::symlink("/etc/shadow", (App() + "/etc.main.gpr").c_str()), 0);
  ASSERT_EQ(::symlink((outside.path() + "/dir").c_str(), (App() + "/out").c_str()), 0);
  // A relative link that climbs out (both temporary folders lie in one folder).
  ASSERT_EQ(outside.path().substr(0, outside.path().rfind('/')), App().substr(0, App().rfind('/')));
  const std::string climb = "../../" + outside.path().substr(outside.path().rfind('/') + 1) + "/dir";
  ASSERT_EQ(::symlink(climb.c_str(), (Web() + "/up").c_str()), 0);
  ASSERT_EQ(::symlink("Modbus.cfg", (App() + "/inside.Modbus.cfg").c_str()), 0);
  ASSERT_EQ(::symlink("..", (Web() + "/app").c_str()), 0);
  for (const bool realPath : {false, true}) {
    web::CheckBeneathByRealPathForTests(realPath);
    const std::string mode = realPath ? "real path" : "openat2";
    for (const char* target : {"/shadow.Modbus.cfg", "/etc.main.gpr", "/out/Modbus.cfg"}) {
      const CurlResult r = Download(target, right);
      EXPECT_EQ(r.status, 403) << target << ", " << mode;
      EXPECT_EQ(r.body.find("SECRET"), std::string::npos) << target << ", " << mode;
    }
    for (const char* target : {"/out/Modbus.cfg", "/shadow.Modbus.cfg", "/web/up/x.cfg", "/etc.main.gpr"})
      EXPECT_EQ(Upload(target, Body("l", "changed"), right).status, 403) << target << ", " << mode;
    EXPECT_EQ(Names(outside.path() + "/dir"), std::vector<std::string>{}) << mode;
    EXPECT_EQ(testutil::ReadFile(outside.path() + "/secret"), "SECRET") << mode;
    // Inside the application directory a link is followed.
    EXPECT_EQ(Download("/inside.Modbus.cfg", right).body, "devices\n") << mode;
    EXPECT_EQ(Upload("/web/app/inside.cfg", Body("i", "in " + mode), right).status, 200) << mode;
    EXPECT_EQ(testutil::ReadFile(App() + "/inside.cfg"), "in " + mode);
  }
  web::CheckBeneathByRealPathForTests(false);
  struct stat st {};
  ASSERT_EQ(::lstat((App() + "/shadow.Modbus.cfg").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  const std::string log = Log();
  EXPECT_NE(log.find("путь вне каталога приложения: GET /shadow.Modbus.cfg от 127.0.0.1"), std::string::npos) << log;
  EXPECT_NE(log.find("путь вне каталога приложения: POST /out/Modbus.cfg от 127.0.0.1"), std::string::npos) << log;
}

// The project file the daemon reads is loaded from the upload's temporary file by the daemon's
// own loader first: a file it would not load whole gets 500 with the loader's reason (part,
// line), is logged, and the old file stays byte for byte; a whole file is stored.
TEST_F(ConfigTransfer, DamagedProjectFilesAreRefusedAndTheOldOneStays) {
  testproj::ProjectSpec p;
  p.AddTag("Level", "1");
  p.AddUser("op", "pw");
  p.UseWebServer = true;
  p.Password_for_upload_conf = kPassword;
  const std::string whole = testproj::ProjectText(p);
  platform::StringList lines = platform::SplitLines(whole);
  const auto marker = std::find(lines.begin(), lines.end(), "VirUzere");
  ASSERT_NE(marker, lines.end());
  *(marker + 1) = "x";  // the first number of part C
  std::string laterPart;
  for (const std::string& l : lines) laterPart += l + "\n";
  const std::string old = testutil::ReadFile(App() + "/main.gprutf8");
  const struct {
    std::string body, reason;
  } rows[] = {
      {"garbage project", "Project file: part A ended at line 1: Invalid numeric input"},
      {laterPart, "Project file: part C ended at line " + std::to_string(marker - lines.begin() + 2) +
                      ": Invalid numeric input"},
      {whole.substr(0, whole.size() / 2), "Project file: part "},
      {"", "Project file: part A ended at line 1: the file ends"},
  };
  for (const auto& r : rows) {
    const CurlResult c = Upload("/main.gprutf8", Body("p", r.body), right);
    EXPECT_EQ(c.status, 500) << r.reason;
    EXPECT_EQ(c.body.rfind(r.reason, 0), 0u) << c.body;
    EXPECT_EQ(testutil::ReadFile(App() + "/main.gprutf8"), old) << r.reason;
  }
  EXPECT_NE(Log().find("файл не принят: Project file: part A ended at line 1: Invalid numeric input: POST "
                       "/main.gprutf8 от 127.0.0.1"),
            std::string::npos)
      << Log();
  EXPECT_EQ(Upload("/main.gprutf8", Body("p", whole), right).status, 200);
  EXPECT_TRUE(testutil::ReadFile(App() + "/main.gprutf8") == whole);
  // Only the file the daemon reads is checked.
  EXPECT_EQ(Upload("/web/main.gprutf8", Body("g", "garbage"), right).status, 200);
  EXPECT_EQ(Names(App()), (std::vector<std::string>{"Modbus.cfg", "log_service.txt", "main.gpr", "main.gprutf8", "web"}));
}

// An upload whose body stops coming is dropped after a window short of the least rate: the
// connection closes, the temporary file goes, the old file stays and a line says so.
TEST_F(ConfigTransfer, StalledUploadIsDroppedAndTheOldFileStays) {
  server.SetActive(false);
  server.Limits.BodyWindowMs = 1000;  // 64 KiB within each second
  Start();
  HttpConnection c(port);
  ASSERT_TRUE(c.Send("POST /Modbus.cfg HTTP/1.1\r\nHost: x\r\n" + BasicAuth("x", kPassword) +
                     "Content-Type: application/octet-stream\r\nContent-Length: 10000000\r\n\r\n" +
                     std::string(40000, 'n')));
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done && c.Send("n")) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
  EXPECT_TRUE(c.ClosedByPeer(20000));
  done = true;
  trickle.join();
  EXPECT_EQ(testutil::ReadFile(App() + "/Modbus.cfg"), "devices\n");
  EXPECT_TRUE(testutil::WaitFor([&] {
    const std::vector<std::string> names = Names(App());
    return std::none_of(names.begin(), names.end(), [](const std::string& n) { return n.find(".tmp") != n.npos; });
  }));
  EXPECT_TRUE(testutil::WaitFor([&] {
    return Log().find("тело запроса не пришло целым, файл не изменён: POST /Modbus.cfg от 127.0.0.1") != std::string::npos;
  })) << Log();
}

TEST_F(ConfigTransfer, FailuresAndWrongPasswordsAreLoggedWithoutSecrets) {
  EXPECT_EQ(Download("/main.gpr", {"-u", "user:Wrong-Secret-1"}).status, 401);
  EXPECT_EQ(Download("/missing/main.gpr", right).status, 500);
  EXPECT_EQ(Upload("/sub/x.cfg", Body("b", "b"), right).status, 500);
  EXPECT_EQ(Upload("/ok.cfg", Body("c", "abc"), right).status, 200);
  // A control character in the path cannot start a new log line.
  EXPECT_EQ(Upload("/a%0Ab.so", Body("d", "d"), right).status, 403);
  const std::string log = Log();
  EXPECT_NE(log.find("неверный пароль: GET /main.gpr от 127.0.0.1"), std::string::npos) << log;
  EXPECT_NE(log.find("ошибка Cannot open file"), std::string::npos) << log;
  EXPECT_NE(log.find("POST /sub/x.cfg от 127.0.0.1"), std::string::npos) << log;
  EXPECT_NE(log.find("принят файл, 3 байт: POST /ok.cfg от 127.0.0.1"), std::string::npos) << log;
  EXPECT_NE(log.find("POST /a\\nb.so от"), std::string::npos) << log;
  for (const std::string& secret : {kPassword, std::string("Wrong-Secret-1")})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// The upload password is a login too: ten wrong ones within a minute get that address 429
// (even with the right one, and before a body is stored), logged once with the address and
// the user name; another address still transfers.
TEST_F(ConfigTransfer, GuessingAddressIsRefusedWhileOthersTransfer) {
  const std::vector<std::string> from = {"--interface", "127.0.0.2"};
  auto with = [&](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(Download("/main.gpr", with(from, {"-u", "guesser:guess" + std::to_string(i)})).status, 401);
  EXPECT_EQ(Download("/main.gpr", with(from, right)).status, 429);
  EXPECT_EQ(Upload("/Modbus.cfg", Body("u", "changed"), with(from, right)).status, 429);
  EXPECT_EQ(testutil::ReadFile(App() + "/Modbus.cfg"), "devices\n");
  EXPECT_EQ(Download("/Modbus.cfg", right).body, "devices\n");
  const std::string log = Log();
  EXPECT_NE(log.find("Передача файлов: неверный пароль: GET /main.gpr от 127.0.0.2, пользователь \"guesser\""),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("guess0"), std::string::npos) << log;
  EXPECT_EQ(log.find("guess9"), std::string::npos) << log;
}

TEST_F(ConfigTransfer, BodyCapAndWholeFilesDuringAnUpload) {
  // 50 MB fits under the cap; a body above it gets 413 and nothing is stored.
  std::string big(50 * 1000 * 1000, '\0');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i / 4096);
  const CurlResult ok = Upload("/big.cfg", Body("big", big), right);
  EXPECT_EQ(ok.status, 200);
  EXPECT_TRUE(testutil::ReadFile(App() + "/big.cfg") == big);
  big.resize(64 * 1024 * 1024 + 1);
  // Above the cap the password comes first: 401 without it, 413 (logged) with it.
  const std::string huge = Body("huge", big);
  EXPECT_EQ(Upload("/huge.cfg", huge, {}).status, 401);
  EXPECT_EQ(Upload("/huge.cfg", huge, {"-u", "x:wrong"}).status, 401);
  EXPECT_EQ(Upload("/huge.cfg", huge, right).status, 413);
  EXPECT_FALSE(Exists(App() + "/huge.cfg"));
  EXPECT_NE(Log().find("тело запроса больше 67108864 байт: POST /huge.cfg от 127.0.0.1"), std::string::npos) << Log();
  big.clear();
  big.shrink_to_fit();

  // One thread uploads two versions of Modbus.cfg by turns while downloads run (at least 20,
  // and on until 4 uploads have replaced the file, at most 100): each download is one version
  // whole.
  const std::string a(3 * 1024 * 1024, 'A'), b(2 * 1024 * 1024 + 7, 'B');
  const std::string fileA = Body("A", a), fileB = Body("B", b);
  ASSERT_EQ(Upload("/Modbus.cfg", fileA, right).status, 200);
  std::atomic<bool> stop{false};
  std::atomic<int> uploads{0};
  std::thread writer([&] {
    for (int k = 0; !stop; ++k) {
      if (Upload("/Modbus.cfg", k % 2 ? fileA : fileB, right).status == 200) ++uploads;
    }
  });
  int whole = 0, k = 0;
  for (; k < 100 && (k < 20 || uploads < 4); ++k) {
    const CurlResult r = Download("/Modbus.cfg", right);
    if (r.status == 200 && (r.body == a || r.body == b)) ++whole;
    else ADD_FAILURE() << "download " << k << ": status " << r.status << ", " << r.body.size() << " bytes";
  }
  stop = true;
  writer.join();
  EXPECT_EQ(whole, k);
  EXPECT_GT(uploads.load(), 0);
  EXPECT_EQ(Names(App()), (std::vector<std::string>{"Modbus.cfg", "big.cfg", "log_service.txt", "main.gpr",
                                                    "main.gprutf8", "web"}));
}

}  // namespace
