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
#include "tests/web/report_fixture.h"
#include "web/classic_server.h"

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
  for (const char* target : {"/libopcua.so", "/liblua53.so", "/libopcua3.so.1", "/opcua_server_key.pem", "/web/x.pem"})
    EXPECT_EQ(Upload(target, body, right).status, 403) << target;
  EXPECT_EQ(testutil::ReadFile(App() + "/libopcua.so"), "library");
  EXPECT_FALSE(Exists(App() + "/liblua53.so"));
  for (const char* target : {"/Modbus.cfg/../libopcua.so", "/main.gpr/../opcua_server_key.pem", "/lib.so.Modbus.cfg"}) {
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
  EXPECT_EQ(Upload("/huge.cfg", Body("huge", big), right).status, 413);
  EXPECT_FALSE(Exists(App() + "/huge.cfg"));
  big.clear();
  big.shrink_to_fit();

  // One thread uploads two versions of Modbus.cfg by turns while 100 downloads run: each
  // download is one version whole.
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
  int whole = 0;
  for (int k = 0; k < 100; ++k) {
    const CurlResult r = Download("/Modbus.cfg", right);
    if (r.status == 200 && (r.body == a || r.body == b)) ++whole;
    else ADD_FAILURE() << "download " << k << ": status " << r.status << ", " << r.body.size() << " bytes";
  }
  stop = true;
  writer.join();
  EXPECT_EQ(whole, 100);
  EXPECT_GT(uploads.load(), 0);
  EXPECT_EQ(Names(App()), (std::vector<std::string>{"Modbus.cfg", "big.cfg", "log_service.txt", "main.gpr",
                                                    "main.gprutf8", "web"}));
}

}  // namespace
