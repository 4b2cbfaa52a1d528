// The real daemon under hostile peers and a full disk, on loopback: 127.0.0.2 stands for the
// attacker, 127.0.0.1 for the operator. Idle and trickling HTTP sockets hold no worker; guessed
// passwords get the guessing address refused while the operator logs in; guessing from many
// addresses is answered at five failures a second; bodies framed twice are refused; texts from outside cannot forge log lines or shift archive columns; a full
// history disk never stops a command; queued writes that waited too long are dropped.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/polling/modbus_cfg_writer.h"
#include "tests/polling/peers.h"
#include "tests/support/daemon_fixture.h"
#include "tests/support/peer_probes.h"
#include "tests/support/project_writer.h"
#include "tests/support/test_util.h"
#include "tests/web/http_client.h"

using namespace std::chrono_literals;

namespace {

constexpr const char* kAttacker = "127.0.0.2";

using testutil::ClosedNow;

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

struct HostileDaemon : testutil::DaemonTest {
  testutil::CurlResult Curl(const std::vector<std::string>& args) { return testutil::Curl(scratch.path(), args); }
  std::string Url(const std::string& target) const { return "http://127.0.0.1:" + std::to_string(web) + target; }
  // A curl from the operator's address with the right credentials, timed.
  testutil::CurlResult OperatorGet(const std::string& target, std::chrono::milliseconds* took = nullptr) {
    const auto t0 = std::chrono::steady_clock::now();
    testutil::CurlResult r = Curl({"--max-time", "20", "--interface", "127.0.0.1", "-u", "op:pw", Url(target)});
    if (took) *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    return r;
  }
  // The daemon with one tag and the mimic server on `web`, for the user op:pw.
  void StartMimicServer() {
    web = testutil::FreeTcpPort();
    testproj::ProjectSpec p;
    p.AddTag("Level", "12.5");
    p.UseWebServer_svg = true;
    p.Port_WebServ_svg = web;
    p.AddUser("op", "pw", true);
    testproj::WriteProject(p, app + "/main.gprutf8");
    ASSERT_GT(StartDaemon(), 0);
    ASSERT_TRUE(WaitForFullStart());
  }
  testutil::TempDir scratch;
  int web = 0;
};

}  // namespace

// 900 idle sockets and 100 that send a header line every second, all from one address: the
// operator's curl from another address is answered at once the whole time; the trickling
// sockets are closed once their request has not come whole within 10 s. Then that address
// guesses passwords: after ten it is refused with 429 even with the right password, while the
// operator logs in; its guesses make one log line with its address and the user name. A body
// with two different lengths is refused with 400.
TEST_F(HostileDaemon, HttpServesTheOperatorWhileAnotherAddressAttacks) {
  StartMimicServer();
  ASSERT_EQ(OperatorGet("/all.json").status, 200);

  // The daemon keeps as many of them as one address's share of its connections allows (a
  // quarter of what its descriptor limit allows); the rest are closed at once.
  std::vector<int> idle, trickle;
  for (int i = 0; i < 900; ++i)
    if (int fd = testutil::ConnectFrom(web, kAttacker); fd >= 0) idle.push_back(fd);
  for (int i = 0; i < 100; ++i)
    if (int fd = testutil::ConnectFrom(web, kAttacker); fd >= 0) trickle.push_back(fd);
  ASSERT_EQ(idle.size() + trickle.size(), 1000u);
  for (int fd : trickle) ::send(fd, "GET /all.json HTTP/1.1\r\n", 24, MSG_NOSIGNAL);
  const auto start = std::chrono::steady_clock::now();
  std::chrono::milliseconds slowest{0};
  int served = 0;
  std::vector<int> held;  // tricklers the daemon kept
  while (std::chrono::steady_clock::now() - start < 14s) {
    for (int fd : trickle) ::send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL);
    std::chrono::milliseconds took;
    if (OperatorGet("/all.json", &took).status == 200) ++served;
    slowest = std::max(slowest, took);
    if (held.empty())
      for (int fd : trickle)
        if (!ClosedNow(fd)) held.push_back(fd);
    std::this_thread::sleep_for(1s);
    if (std::chrono::steady_clock::now() - start < 9s) {
      for (int fd : held) EXPECT_FALSE(ClosedNow(fd)) << "closed before its 10 s";
    }
  }
  EXPECT_FALSE(held.empty());
  for (int fd : trickle) EXPECT_TRUE(ClosedNow(fd)) << "still open after 14 s";
  EXPECT_GE(served, 10);
  EXPECT_LT(slowest, 3000ms);
  for (int fd : idle) ::close(fd);
  for (int fd : trickle) ::close(fd);

  // Guessing from one address.
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(Curl({"--interface", kAttacker, "-u", "op:guess" + std::to_string(i), Url("/all.json")}).status, 401);
  EXPECT_EQ(Curl({"--interface", kAttacker, "-u", "op:pw", Url("/all.json")}).status, 429);
  EXPECT_EQ(OperatorGet("/all.json").status, 200);

  // Two lengths.
  webtest::HttpConnection c(web);
  ASSERT_TRUE(c.Send("POST /control.php HTTP/1.1\r\nHost: 127.0.0.1\r\n" + webtest::BasicAuth("op", "pw") +
                     "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 8\r\nContent-Length: "
                     "10\r\n\r\nLevel&77\r\n"));
  EXPECT_EQ(c.Read().status, 400);
  EXPECT_TRUE(c.ClosedByPeer());

  EXPECT_EQ(StopDaemon(), 0);
  const std::string svc = ServiceLog();
  EXPECT_EQ(Count(svc, "неверный пароль: GET /all.json от 127.0.0.2, пользователь \"op\""), 1) << svc;
  EXPECT_EQ(svc.find("guess"), std::string::npos) << svc;
  EXPECT_NE(svc.find("Сервис остановлен"), std::string::npos);
}

// 100 addresses guess passwords at once, each on a new connection as soon as its last guess
// was answered. The first 100 failures of the minute are answered at once; from then on at most
// 5 a second over all addresses (counted over 2 s windows, one answer of slack for each edge),
// and a guess that found no turn within 10 s gets 429 no sooner; no address guesses often
// enough to be refused on its own. Meanwhile the operator's right password from another
// address is answered at once, and one service-log line says what happens.
TEST_F(HostileDaemon, GuessingFromManyAddressesIsAnsweredAtFiveASecond) {
  StartMimicServer();

  using Clock = std::chrono::steady_clock;
  std::mutex m;
  std::vector<Clock::time_point> failures;  // when each 401 came
  std::vector<Clock::duration> refusalWaits;  // how long each 429 took
  int other = 0;
  std::atomic<bool> stop{false};
  std::atomic<int> firstDone{0};
  std::vector<std::thread> guessers;
  for (int a = 0; a < 100; ++a)
    guessers.emplace_back([&, a] {
      const std::string from = "127.0.0." + std::to_string(2 + a);
      auto guess = [&](int i) {
        return webtest::Exchange(
            web, webtest::Request("GET", "/all.json", webtest::BasicAuth("op", "guess" + std::to_string(i))), false,
            from.c_str());
      };
      // The free hundred: one guess each, all answered before the others begin.
      if (guess(0).status != 401) ++other;
      ++firstDone;
      while (firstDone.load() < 100) std::this_thread::sleep_for(1ms);
      for (int i = 1; !stop; ++i) {
        const auto t0 = Clock::now();
        const webtest::HttpReply r = guess(i);
        std::lock_guard<std::mutex> g(m);
        if (r.status == 401) failures.push_back(Clock::now());
        else if (r.status == 429) refusalWaits.push_back(Clock::now() - t0);
        else ++other;
      }
    });
  ASSERT_TRUE(testutil::WaitFor([&] { return firstDone.load() == 100; }, 60s));
  const auto start = Clock::now();
  // The operator, every half second for 20 s.
  std::chrono::milliseconds slowest{0};
  int served = 0, asked = 0;
  while (Clock::now() - start < 20s) {
    std::chrono::milliseconds took;
    ++asked;
    if (OperatorGet("/all.json", &took).status == 200) ++served;
    slowest = std::max(slowest, took);
    std::this_thread::sleep_for(500ms);
  }
  stop = true;
  for (auto& t : guessers) t.join();  // each ends with its guess under way (at most 10 s)

  std::vector<Clock::time_point>& paced = failures;
  std::sort(paced.begin(), paced.end());
  std::cout << "guessing: " << 100 + paced.size() << " answered 401, " << refusalWaits.size() << " 429, " << other
            << " other; operator " << served << " of " << asked << ", slowest " << slowest.count() << " ms\n";
  EXPECT_EQ(served, asked);
  EXPECT_LT(slowest, 2000ms);
  EXPECT_EQ(other, 0);
  ASSERT_GE(paced.size(), 20u);
  // Turns 200 ms apart: at most 10 answers in any 2 s, and one more for each window's edge.
  size_t most = 0;
  for (size_t i = 0, j = 0; i < paced.size(); ++i) {
    while (paced[i] - paced[j] >= 2s) ++j;
    most = std::max(most, i - j + 1);
  }
  const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(paced.back() - paced.front());
  std::cout << "paced answers: " << paced.size() << " in " << span.count() << " ms, at most " << most << " in 2 s\n";
  EXPECT_LE(most, 12u);
  EXPECT_LE(paced.size(), static_cast<size_t>(span.count() / 200 + 3));
  ASSERT_FALSE(refusalWaits.empty());
  for (const auto& w : refusalWaits) EXPECT_GE(w, 9900ms);

  EXPECT_EQ(StopDaemon(), 0);
  const std::string svc = ServiceLog();
  EXPECT_EQ(Count(svc, "Подбор паролей с многих адресов: неудачных входов за минуту со всех адресов: "), 1) << svc;
  EXPECT_NE(svc.find("ответы на неудачные входы идут не чаще 5 в секунду, ждущие дольше 10 с отклоняются "
                     "(последний: Вход на мнемосхемы)"),
            std::string::npos)
      << svc;
  EXPECT_EQ(Count(svc, "адрес отклоняется"), 0) << svc;
}

namespace {

// A project with one polled register (Level) and one internal tag in the interval archive
// every second (Note); the mimic server on `web`.
struct DeviceDaemon : HostileDaemon {
  void WriteProjectFor(int slavePort) {
    web = testutil::FreeTcpPort();
    testproj::ProjectSpec p;
    p.AddModbusTag("Level", "PLC1", "R1").Arch_Izmen = true;
    p.AddModbusTag("Pump", "PLC1", "Coil1").Arch_Izmen = true;
    p.AddTag("Note", "a").Arch_Interval = true;
    p.AddTag("Count", "1").Arch_Interval = true;
    p.Arch_TI_Ed_period = 0;  // every second
    p.Arch_TI_Zn_period = 1;
    p.UseWebServer_svg = true;
    p.Port_WebServ_svg = web;
    p.AddUser("op", "pw", true);
    testproj::WriteProject(p, app + "/main.gprutf8");
    const polltest::CfgDevice d = polltest::TcpDevice(
        "PLC1", slavePort,
        {polltest::Group(1, 1, 4, {polltest::Tag("R1", 1)}), polltest::Group(1, 1, 0, {polltest::Tag("Coil1", 1)})});
    testutil::WriteFile(app + "/Modbus.cfg", polltest::ModbusCfgText({d}));
  }
  std::string Post(const std::string& body) { return testutil::PostForm(web, "/control.php", body); }
  // The tag's text as the "all" feed gives it.
  std::string FeedValue(const std::string& tag) {
    const testutil::CurlResult r = Curl({"--max-time", "10", "-u", "op:pw", Url("/all.json")});
    const std::string key = "\"" + tag + "\": \"";
    const size_t at = r.body.find(key);
    if (at == std::string::npos) return "";
    const size_t from = at + key.size();
    return r.body.substr(from, r.body.find('"', from) - from);
  }
};

}  // namespace

// Line breaks in a posted value or tag name are escaped in the service log (no forged line); a ';' in an archived text keeps every row's columns.
TEST_F(DeviceDaemon, OutsideTextsCannotForgeLogLinesOrShiftArchiveColumns) {
  polltest::PyModbusSlave slave;
  ASSERT_TRUE(slave.Start("tcp", "1"));
  ASSERT_TRUE(slave.Set(1, "hr", 0, {5}));
  WriteProjectFor(slave.Port());
  ASSERT_GT(StartDaemon(), 0);
  ASSERT_TRUE(ArchivedIs("Level", 5));

  EXPECT_NE(Post("Level&1\r\n01.01.2026 00:00:00 daemon stopped").find(" 200"), std::string::npos);
  EXPECT_NE(Post("No\ntag&1").find(" 404"), std::string::npos);
  EXPECT_NE(Post("Note&x;y;z").find(" 200"), std::string::npos);
  // Rows after the command hold the text with ',' for ';' and as many cells as the header.
  std::string csv;
  ASSERT_TRUE(testutil::WaitFor([&] {
    for (const auto& e : std::filesystem::recursive_directory_iterator(app + "/history"))
      if (e.path().filename() == "archiv.csv") csv = testutil::ReadFile(e.path().string());
    return csv.find(";x,y,z;1;\n") != std::string::npos;
  }, 30s)) << csv;
  const size_t headerEnd = csv.find("\r\n");
  ASSERT_NE(headerEnd, std::string::npos);
  const int cells = Count(csv.substr(0, headerEnd), ";");
  for (size_t at = headerEnd + 2; at < csv.size();) {
    const size_t end = csv.find('\n', at);
    EXPECT_EQ(Count(csv.substr(at, end - at), ";"), cells) << csv.substr(at, end - at);
    at = end + 1;
  }

  EXPECT_EQ(StopDaemon(), 0);
  const std::string svc = ServiceLog();
  EXPECT_NE(svc.find("значение \"1\\r\\n01.01.2026 00:00:00 daemon stopped\" не число"), std::string::npos) << svc;
  EXPECT_NE(svc.find("неизвестного тэга \"No\\ntag\""), std::string::npos) << svc;
  EXPECT_EQ(svc.find("\n01.01.2026 00:00:00 daemon stopped"), std::string::npos) << svc;
}

// The history folder on a 1 MB tmpfs that fills up while the daemon runs: a command still
// reaches the slave, the journal failure makes one service-log line, and every .dtx file stays
// a whole number of 24-byte records.
TEST_F(DeviceDaemon, FullHistoryDiskNeverStopsACommand) {
  const std::string hist = app + "/history";
  ::mkdir(hist.c_str(), 0755);
  {
    // Needs a private mount namespace and a tmpfs mount (root, no seccomp filter against them).
    testutil::TempDir probe;
    const int pr = runner.Spawn({"/usr/bin/unshare", "-m", "/bin/mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs",
                                 probe.path()},
                                Env());
    if (runner.Wait(pr) != 0) GTEST_SKIP() << "a private mount namespace with a tmpfs cannot be made here (unshare -m)";
  }
  polltest::PyModbusSlave slave;
  ASSERT_TRUE(slave.Start("tcp", "1"));
  ASSERT_TRUE(slave.Set(1, "hr", 0, {5}));
  WriteProjectFor(slave.Port());
  pid = LaunchDaemon({"/usr/bin/unshare", "-m", "/bin/sh", "-c", "mount -t tmpfs -o size=1m tmpfs \"$0\" && exec \"$1\"",
                      hist, testutil::DedirarBinary()},
                     Env());
  ASSERT_GT(pid, 0);
  // The daemon's own view of the folder (its mount namespace).
  const std::string seen = "/proc/" + std::to_string(pid) + "/root" + hist;
  auto lastArchived = [&] { return testutil::LastArchived("/proc/" + std::to_string(pid) + "/root" + app, "Level"); };
  ASSERT_TRUE(testutil::WaitFor([&] { return lastArchived() == 5.0; }, 30s));
  EXPECT_FALSE(std::filesystem::exists(hist + "/fill"));  // the tmpfs is the daemon's alone

  // Fill the disk to the last byte.
  {
    std::ofstream fill(seen + "/fill", std::ios::binary);
    const std::string block(4096, 'f');
    while (fill.write(block.data(), block.size()) && fill.flush()) {
    }
  }
  // Values keep changing while the disk is full; commands still reach the slave.
  for (int v = 6; v < 40; ++v) {
    ASSERT_TRUE(slave.Set(1, "hr", 0, {v}));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(Post("Pump&1").find(" 200"), std::string::npos);
  EXPECT_TRUE(testutil::WaitFor([&] { return FeedValue("Pump") == "1"; }, 30s));
  EXPECT_NE(Post("Pump&0").find(" 200"), std::string::npos);
  EXPECT_TRUE(testutil::WaitFor([&] { return FeedValue("Pump") == "0"; }, 30s));
  EXPECT_NE(Post("Level&123").find(" 200"), std::string::npos);
  EXPECT_TRUE(testutil::WaitFor([&] { return FeedValue("Level").rfind("123", 0) == 0; }, 30s));

  int dtx = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(seen))
    if (e.path().extension() == ".dtx") {
      ++dtx;
      EXPECT_EQ(std::filesystem::file_size(e.path()) % 24, 0u) << e.path();
    }
  EXPECT_GE(dtx, 2);
  EXPECT_EQ(StopDaemon(), 0);
  const std::string svc = ServiceLog();
  EXPECT_EQ(Count(svc, "Ошибка записи журнала"), 1) << svc;
  EXPECT_NE(svc.find("Ошибка записи архива изменений"), std::string::npos) << svc;
}

// Commands for a device that no longer answers wait in the queue, one tried at a time; those
// still queued past the age limit are dropped with one log line instead of reaching it late,
// and a fresh command reaches it once it answers again. The test-only build of the daemon
// shortens the limit from the product's minute to three seconds.
TEST_F(DeviceDaemon, QueuedCommandsThatWaitedTooLongAreDropped) {
  polltest::PyModbusSlave slave;
  ASSERT_TRUE(slave.Start("tcp", "1"));
  ASSERT_TRUE(slave.Set(1, "hr", 0, {5}));
  const int port = slave.Port();
  WriteProjectFor(port);
  std::vector<std::string> env = Env();
  env.push_back("DEDIRAR_TEST_TIMINGS=maxQueuedWriteAgeMs=3000");
  pid = LaunchDaemon({testutil::DedirarTestTimingsBinary()}, env);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(ArchivedIs("Level", 5));
  slave.Stop();
  for (int v = 201; v <= 260; ++v) EXPECT_NE(Post("Level&" + std::to_string(v)).find(" 200"), std::string::npos);
  EXPECT_TRUE(testutil::WaitFor([&] { return ServiceLog().find("ждала в очереди дольше 3 с") != std::string::npos; },
                                60s));
  polltest::PyModbusSlave again;
  ASSERT_TRUE(again.Start("tcp", "1", "", port));
  ASSERT_TRUE(again.Set(1, "hr", 0, {7}));
  EXPECT_NE(Post("Level&300").find(" 200"), std::string::npos);
  EXPECT_TRUE(ArchivedIs("Level", 300, 60s));
  EXPECT_EQ(StopDaemon(), 0);
  const std::string svc = ServiceLog();
  EXPECT_EQ(Count(svc, "ждала в очереди дольше 3 с"), 1) << svc;
  EXPECT_EQ(svc.find("регистр 1): значение"), std::string::npos) << svc;
}
