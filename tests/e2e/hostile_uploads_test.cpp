// The real daemon's configuration transfer under careless and hostile peers, on loopback with
// curl: bodies that stall from many addresses are closed while the operator is served, links
// out of the application directory are refused, large uploads go to disk as they arrive, and a
// damaged project or device file is refused before it can take the plant off line at the next
// start. 127.0.0.2 ... stand for other peers, 127.0.0.1 for the operator.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/string_list.h"
#include "tests/polling/modbus_cfg_writer.h"
#include "tests/support/daemon_fixture.h"
#include "tests/support/peer_probes.h"
#include "tests/support/project_writer.h"
#include "tests/support/test_util.h"

using namespace std::chrono_literals;

namespace {

using testutil::ClosedNow;
using testutil::kPlainAllocator;
using testutil::RssKb;

const std::string kPassword = "Up-Pass-3";

struct TransferDaemon : testutil::DaemonTest {
  testutil::CurlResult Curl(const std::vector<std::string>& args) { return testutil::Curl(scratch.path(), args); }
  std::string Url(const std::string& target) const { return "http://127.0.0.1:" + std::to_string(classic) + target; }
  testutil::CurlResult Upload(const std::string& target, const std::string& file) {
    return Curl({"--max-time", "60", "-u", "x:" + kPassword, "--path-as-is", "-H",
                 "Content-Type: application/octet-stream", "--data-binary", "@" + file, Url(target)});
  }
  testutil::CurlResult Download(const std::string& target) {
    return Curl({"--max-time", "60", "-u", "x:" + kPassword, "--path-as-is", Url(target)});
  }
  std::string File(const std::string& name, const std::string& data) {
    testutil::WriteFile(scratch.path() + "/" + name, data);
    return scratch.path() + "/" + name;
  }
  testproj::ProjectSpec Project() {
    testproj::ProjectSpec p;
    p.AddTag("Level", "12.5").Rus_name = "Уровень";
    p.UseWebServer = true;
    p.Port_WebServ = classic;
    p.Password_for_upload_conf = kPassword;
    return p;
  }
  void StartPlant() {
    classic = testutil::FreeTcpPort();
    testproj::WriteProject(Project(), app + "/main.gprutf8");
    testutil::WriteFile(app + "/Modbus.cfg", polltest::ModbusCfgText({}));
    ASSERT_GT(StartDaemon(), 0);
    ASSERT_TRUE(WaitForFullStart());
  }
  testutil::TempDir scratch;
  int classic = 0;
};

}  // namespace

// 5 addresses x 20 uploads that declare 10 MB, send 100 bytes and then one byte every 5 s,
// without a login: the operator's page is served meanwhile, and every one of them is closed
// within 20 s.
TEST_F(TransferDaemon, StalledBodiesAreClosedWhileTheOperatorIsServed) {
  StartPlant();
  const std::string head = "POST /Modbus.cfg HTTP/1.1\r\nHost: x\r\nContent-Type: application/octet-stream\r\n"
                           "Content-Length: 10000000\r\n\r\n" +
                           std::string(100, 'b');
  std::vector<int> fds;
  for (int a = 2; a <= 6; ++a) {
    const std::string from = "127.0.0." + std::to_string(a);
    for (int i = 0; i < 20; ++i) {
      const int fd = testutil::ConnectFrom(classic, from.c_str());
      ASSERT_GE(fd, 0);
      fds.push_back(fd);
      ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    }
  }
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<bool> closed(fds.size(), false);
  auto next = t0 + 5s;
  int served = 0;
  std::chrono::milliseconds slowest{0};
  while (std::chrono::steady_clock::now() - t0 < 25s &&
         !std::all_of(closed.begin(), closed.end(), [](bool b) { return b; })) {
    const auto q = std::chrono::steady_clock::now();
    const testutil::CurlResult page = Curl({"--max-time", "20", "--interface", "127.0.0.1", Url("/titek.php")});
    if (page.status == 200) ++served;
    slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - q));
    for (size_t i = 0; i < fds.size(); ++i)
      if (!closed[i] && ClosedNow(fds[i])) {
        closed[i] = true;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s) << "connection " << i;
      }
    if (std::chrono::steady_clock::now() >= next) {
      for (size_t i = 0; i < fds.size(); ++i)
        if (!closed[i]) ::send(fds[i], "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      next += 5s;
    }
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(std::count(closed.begin(), closed.end(), true), static_cast<long>(fds.size()));
  EXPECT_GE(served, 5);
  EXPECT_LT(slowest, 5000ms);
  for (int fd : fds) ::close(fd);
  EXPECT_EQ(testutil::ReadFile(app + "/Modbus.cfg"), polltest::ModbusCfgText({}));
  EXPECT_EQ(StopDaemon(), 0);
}

// Links out of the application directory: a download through one is refused (403), and so is
// an upload into a folder that is a link to elsewhere; both are logged with the peer.
TEST_F(TransferDaemon, LinksOutOfTheApplicationDirectoryAreRefused) {
  StartPlant();
  testutil::TempDir elsewhere;
  testutil::WriteFile(elsewhere.path() + "/secret", "SECRET");
  ASSERT_EQ(::symlink("/etc/shadow", (app + "/shadow.Modbus.cfg").c_str()), 0);
  ASSERT_EQ(::symlink((elsewhere.path() + "/secret").c_str(), (app + "/secret.main.gpr").c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (app + "/out").c_str()), 0);
  for (const char* target : {"/shadow.Modbus.cfg", "/secret.main.gpr"}) {
    const testutil::CurlResult r = Download(target);
    EXPECT_EQ(r.status, 403) << target;
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos) << target;
    EXPECT_EQ(r.body.find("root:"), std::string::npos) << target;
  }
  EXPECT_EQ(Upload("/out/Modbus.cfg", File("cfg", polltest::ModbusCfgText({}))).status, 403);
  EXPECT_EQ(Upload("/shadow.Modbus.cfg", File("cfg", polltest::ModbusCfgText({}))).status, 403);
  struct stat st {};
  EXPECT_NE(::stat((elsewhere.path() + "/Modbus.cfg").c_str(), &st), 0);
  EXPECT_EQ(Download("/Modbus.cfg").status, 200);
  EXPECT_EQ(StopDaemon(), 0);
  const std::string svc = ServiceLog();
  EXPECT_NE(svc.find("путь вне каталога приложения: GET /shadow.Modbus.cfg от 127.0.0.1"), std::string::npos) << svc;
  EXPECT_NE(svc.find("путь вне каталога приложения: POST /out/Modbus.cfg от 127.0.0.1"), std::string::npos) << svc;
}

// 12 uploads of 60 MiB at once go to disk as they arrive: the daemon's memory grows by less
// than 64 MB, and every file lands whole.
TEST_F(TransferDaemon, ConcurrentLargeUploadsStreamToDisk) {
  StartPlant();
  constexpr size_t kSize = 60u << 20;
  std::string data(kSize, '\0');
  for (size_t i = 0; i < kSize; i += 4096) data[i] = static_cast<char>(i / 4096 * 7);
  const std::string file = File("big.bin", data);
  data.clear();
  data.shrink_to_fit();
  const long before = RssKb(pid);
  std::atomic<bool> running{true};
  std::atomic<long> peak{before};
  std::thread sampler([&] {
    while (running) {
      peak = std::max(peak.load(), RssKb(pid));
      std::this_thread::sleep_for(20ms);
    }
  });
  std::vector<std::thread> uploads;
  std::atomic<int> stored{0};
  for (int k = 0; k < 12; ++k)
    uploads.emplace_back([&, k] {
      // Streamed from the file by curl, as a POST with its length.
      const testutil::CurlResult r = Curl({"--max-time", "300", "-u", "x:" + kPassword, "-X", "POST", "-H",
                                           "Content-Type: application/octet-stream", "-T", file,
                                           Url("/big" + std::to_string(k) + ".bin")});
      if (r.status == 200) ++stored;
    });
  for (std::thread& t : uploads) t.join();
  running = false;
  sampler.join();
  EXPECT_EQ(stored.load(), 12);
  for (int k = 0; k < 12; ++k) {
    struct stat st {};
    EXPECT_EQ(::stat((app + "/big" + std::to_string(k) + ".bin").c_str(), &st), 0);
    EXPECT_EQ(static_cast<size_t>(st.st_size), kSize) << k;
  }
  EXPECT_TRUE(testutil::ReadFile(app + "/big5.bin") == testutil::ReadFile(file));
  std::cout << "daemon RSS kB: before " << before << ", peak " << peak << "\n";
  if (kPlainAllocator) {
    EXPECT_LT(peak - before, 64 * 1024);
  }
  for (int k = 0; k < 12; ++k) ::unlink((app + "/big" + std::to_string(k) + ".bin").c_str());
  EXPECT_EQ(StopDaemon(), 0);
}

// A damaged project file (first part, later part) or device file is refused with 500 and the
// loader's reason; the old files stay byte for byte and the next start runs; whole files are
// stored as before.
TEST_F(TransferDaemon, DamagedConfigurationIsRefusedAndTheNextStartRuns) {
  StartPlant();
  const std::string project = testutil::ReadFile(app + "/main.gprutf8");
  const std::string devices = testutil::ReadFile(app + "/Modbus.cfg");
  platform::StringList lines = platform::SplitLines(project);
  const auto marker = std::find(lines.begin(), lines.end(), "VirUzere");
  ASSERT_NE(marker, lines.end());
  *(marker + 1) = "x";
  std::string laterPart;
  for (const std::string& l : lines) laterPart += l + "\n";
  const struct {
    std::string target, body, reason;
  } rows[] = {
      {"/main.gprutf8", "garbage project", "Project file: part A ended at line 1: Invalid numeric input"},
      {"/main.gprutf8", laterPart,
       "Project file: part C ended at line " + std::to_string(marker - lines.begin() + 2) + ": Invalid numeric input"},
      {"/Modbus.cfg", "garbage", "Modbus.cfg: чтение остановлено на строке 1: "},
      {"/Modbus.cfg", devices.substr(0, devices.size() - 2), "Modbus.cfg: файл кончается на строке "},
  };
  for (const auto& r : rows) {
    const testutil::CurlResult c = Upload(r.target, File("bad", r.body));
    EXPECT_EQ(c.status, 500) << r.reason;
    EXPECT_EQ(c.body.rfind(r.reason, 0), 0u) << c.body;
  }
  EXPECT_TRUE(testutil::ReadFile(app + "/main.gprutf8") == project);
  EXPECT_TRUE(testutil::ReadFile(app + "/Modbus.cfg") == devices);
  EXPECT_NE(ServiceLog().find("файл не принят: Modbus.cfg: чтение остановлено на строке 1: "), std::string::npos)
      << ServiceLog();
  EXPECT_EQ(StopDaemon(), 0);

  // The next start runs on the old files; whole files are then stored.
  ASSERT_GT(StartDaemon(), 0);
  ASSERT_TRUE(testutil::WaitFor([&] {
    const std::string svc = ServiceLog();
    const size_t first = svc.find("Полный запуск ");
    return first != std::string::npos && svc.find("Полный запуск ", first + 1) != std::string::npos;
  }));
  testproj::ProjectSpec next = Project();
  next.AddTag("Flow", "3");
  testproj::WriteProject(next, scratch.path() + "/next.gprutf8");
  const std::string nextDevices = polltest::ModbusCfgText({}, {{"127.0.0.1:502", 5020, 7000, "chan"}});
  EXPECT_EQ(Upload("/main.gprutf8", scratch.path() + "/next.gprutf8").status, 200);
  EXPECT_EQ(Upload("/Modbus.cfg", File("next.cfg", nextDevices)).status, 200);
  EXPECT_TRUE(testutil::ReadFile(app + "/main.gprutf8") == testutil::ReadFile(scratch.path() + "/next.gprutf8"));
  EXPECT_EQ(testutil::ReadFile(app + "/Modbus.cfg"), nextDevices);
  EXPECT_EQ(StopDaemon(), 0);
}
