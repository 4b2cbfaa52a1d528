// The outgoing TCP client links against local listeners that stay silent, talk, hang up or are
// not there: silence drops, reconnect timing, the gate, the exchange log and stopping.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/arrays_vars.h"
#include "platform/tcp_client.h"
#include "polling/device_table.h"
#include "polling/polling_service.h"
#include "tests/support/test_util.h"

using namespace std::chrono_literals;
using testutil::WaitFor;
using Clock = std::chrono::steady_clock;

namespace {

// A local listener that records when each connection came and treats it as told.
class Listener {
 public:
  // kSilent keeps a connection open and sends nothing, kHangUp closes it as soon as it is
  // accepted, and kChatty keeps it open and writes to it about every 100 ms.
  enum Mode { kSilent, kHangUp, kChatty };
  // Listening starts before the thread does, so Port() is usable as soon as the constructor
  // returns. Port 0 lets the system choose a free one.
  explicit Listener(Mode mode, int port = 0) : mode_(mode), server_(&stop_) {
    server_.Listen("127.0.0.1", port);
    thread_ = std::thread([this] { Run(); });
  }
  // The thread uses the members below, so it has to be stopped and joined before they are
  // destroyed.
  ~Listener() {
    stop_.Request();
    if (thread_.joinable()) thread_.join();
  }
  int Port() const { return server_.Port(); }
  // Returns a copy taken under the lock, because Run() may append on its own thread while a test
  // reads the times.
  std::vector<Clock::time_point> Accepted() {
    std::lock_guard<std::mutex> g(m_);
    return accepted_;
  }
  size_t Count() { return Accepted().size(); }

 private:
  void Run() {
    std::vector<std::unique_ptr<platform::TcpClient>> open;
    auto nextByte = Clock::now();
    while (!stop_.Requested()) {
      // The short wait brings the loop back regularly to see the stop request and to send the next
      // chatty bytes.
      if (auto c = server_.Accept(20)) {
        {
          std::lock_guard<std::mutex> g(m_);
          accepted_.push_back(Clock::now());
        }
        if (mode_ == kHangUp)
          c->Disconnect();
        else
          open.push_back(std::move(c));
      }
      // Only the newest connection gets bytes. One write per 100 ms is far more frequent than the
      // 700 ms silence limit set in the fixture.
      if (mode_ == kChatty && !open.empty() && Clock::now() >= nextByte) {
        const uint8_t b[2] = {0x00, 0xFF};
        // The link may already have closed its end, for example while it is being stopped, so a
        // failed write must not end the listener's thread.
        try {
          open.back()->Write(b, 2);
        } catch (const platform::TcpError&) {
        }
        nextByte = Clock::now() + 100ms;
      }
    }
  }
  Mode mode_;
  // Declared before server_, whose initialiser takes its address.
  platform::StopSignal stop_;
  platform::TcpServer server_;
  std::thread thread_;
  std::mutex m_;
  std::vector<Clock::time_point> accepted_;
};

// Gives each test short link timings, an open gate, a switched-off exchange log and a temporary
// folder. The timings and switches are shared program state, so SetUp rewrites them and a test
// changes them before it starts a link.
class Links : public ::testing::Test {
 protected:
  void SetUp() override {
    TLinkTimings& t = Link_timings();
    t.gatePollMs = 10;
    t.firstPauseMs = 50;
    t.firstConnectTimeoutMs = 2000;
    t.connectTimeoutMs = 2000;
    t.readTimeoutMs = 30;
    // Kept well apart from silenceMs, so the measured gaps tell a retry after a failed connect
    // (400 ms) from a reconnect after silence (700 ms).
    t.retryAfterMs = 400;
    t.silenceMs = 700;
    t.heartbeatMs = 1000;
    t.dropPauseMs = 20;
    t.passPauseMs = 10;
    t.passPauseLink3Ms = 20;
    Start_opros_for_modbus_slave = true;
    Save_Obmen_v_File_m = false;
  }
  // Builds a link without starting it, so the test decides when its thread begins.
  std::unique_ptr<Toprosdevice> Link(int n, const std::string& host, int port) {
    auto l = std::make_unique<Toprosdevice>();
    l->Number_of_Thread = n;
    l->Host_Thread = host;
    l->Port_Thread = port;
    l->App_path = dir.path() + "/";
    return l;
  }
  // The file number is one less than the link number: link 1 writes Thread0.txt.
  std::string Log(int n) { return testutil::ReadFile(dir.file("Thread" + std::to_string(n - 1) + ".txt")); }
  // Moves on by one character after each hit, so overlapping occurrences count too: "aa" is found
  // twice in "aaa".
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }
  testutil::TempDir dir;
};

}  // namespace

TEST_F(Links, SilentPeerIsDroppedAfterTheSilenceAndConnectedAgain) {
  Listener peer(Listener::kSilent);
  auto link = Link(1, "127.0.0.1", peer.Port());
  link->Start();
  ASSERT_TRUE(WaitFor([&] { return peer.Count() >= 3; }));
  const auto at = peer.Accepted();
  // The limit is 50 ms under the 700 ms silence, because the times are taken when the listener
  // accepts and that moment can shift a little.
  for (size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 650ms) << "a new connection only after the silence";
  link->Stop();
  // The log switch is off: the ending line alone, written whatever the switch.
  const std::string where = "127.0.0.1:" + std::to_string(peer.Port());
  // Read after Stop(), when the ending line has been written.
  const std::string log = Log(1);
  EXPECT_EQ(Count(log, "\n"), 1u) << log;
  EXPECT_NE(log.find(" поток завершается " + where + " \n"), std::string::npos) << log;
}

TEST_F(Links, PeerThatTalksKeepsItsConnection) {
  Save_Obmen_v_File_m = true;
  Listener peer(Listener::kChatty);
  auto link = Link(2, "127.0.0.1", peer.Port());
  link->Start();
  ASSERT_TRUE(WaitFor([&] { return peer.Count() == 1; }));
  // Three silence periods pass while the peer keeps talking.
  std::this_thread::sleep_for(2100ms);
  // A silence measured from the connect instead of from the last received byte would have brought
  // further connections by now.
  EXPECT_EQ(peer.Count(), 1u);
  link->Stop();
  const std::string where = "127.0.0.1:" + std::to_string(peer.Port());
  const std::string log = Log(2);
  EXPECT_NE(log.find(" Execute\n"), std::string::npos);
  EXPECT_NE(log.find(" Create thread 127.0.0.1\n"), std::string::npos);
  EXPECT_NE(log.find(" Start thread\n"), std::string::npos);
  EXPECT_NE(log.find(" первое соединение с " + where + " установлено\n"), std::string::npos);
  EXPECT_NE(log.find(" On_Connect " + where + " установлено\n"), std::string::npos);
  // The two bytes the chatty listener sends, logged in hex.
  EXPECT_NE(log.find(" <- 00 FF \n"), std::string::npos);
  EXPECT_NE(log.find(" BufferSize "), std::string::npos);
  // The heartbeat is set to 1000 ms, so it falls due within the 2100 ms sleep.
  EXPECT_NE(log.find(" периодическая запись в лог " + where + " \n"), std::string::npos);
  EXPECT_NE(log.find(" On! ClientDisconnected " + where + " \n"), std::string::npos);
  // The link ended this connection itself through Stop(), and that must not be logged as a break.
  EXPECT_EQ(log.find(" разорвано"), std::string::npos);
}

TEST_F(Links, PeerThatHangsUpIsReconnectedAfterTheSilence) {
  Save_Obmen_v_File_m = true;
  Listener peer(Listener::kHangUp);
  auto link = Link(3, "127.0.0.1", peer.Port());
  link->Start();
  ASSERT_TRUE(WaitFor([&] { return peer.Count() >= 2; }));
  const auto at = peer.Accepted();
  // A hang-up does not shorten the wait: the next connect follows the 700 ms silence, not the 400
  // ms retry pause.
  EXPECT_GE(at[1] - at[0], 650ms);
  link->Stop();
  const std::string where = "127.0.0.1:" + std::to_string(peer.Port());
  EXPECT_NE(Log(3).find(" соединение с " + where + " разорвано\n"), std::string::npos);
  EXPECT_NE(Log(3).find(" соединение с " + where + " установлено\n"), std::string::npos);
}

TEST_F(Links, RefusedPeerIsRetriedApartUntilItListens) {
  Save_Obmen_v_File_m = true;
  // The port stays bound without listening while the link is refused, so no listener of a
  // test running beside this one can be given it and receive this link's retries.
  int reserved = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still zero here, so the system picks the port and getsockname reads it back.
  ASSERT_EQ(::bind(reserved, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(reserved, reinterpret_cast<sockaddr*>(&sa), &len);
  const int port = ntohs(sa.sin_port);
  auto link = Link(1, "127.0.0.1", port);
  // A link with no host and no port, run beside the first to show that it fails and retries on its
  // own without disturbing the other.
  auto bad = Link(2, "", 0);
  const auto t0 = Clock::now();
  link->Start();
  bad->Start();
  const std::string where = "127.0.0.1:" + std::to_string(port);
  // Counts retries only, since a failed first attempt is logged with a different text, checked
  // below.
  ASSERT_TRUE(WaitFor([&] { return Count(Log(1), " не удалось соединиться с " + where + " \n") >= 3; }));
  const auto elapsed = Clock::now() - t0;
  // The first attempt and three retries, each more than 400 ms after the previous one ended.
  EXPECT_GE(elapsed, 1200ms);
  EXPECT_NE(Log(1).find(" ошибка первого соединения с " + where + "   "), std::string::npos);
  EXPECT_NE(Log(2).find(" ошибка первого соединения с :0 "), std::string::npos);

  ::close(reserved);
  // Takes over the port just released by close, while the link is still retrying it.
  Listener peer(Listener::kSilent, port);
  EXPECT_TRUE(WaitFor([&] { return peer.Count() >= 1; }));
  // This link's first attempt failed, so the line can only come from a later one.
  EXPECT_TRUE(WaitFor([&] { return Log(1).find(" соединение с " + where + " установлено\n") != std::string::npos; }));
  EXPECT_TRUE(WaitFor([&] { return Count(Log(2), " не удалось соединиться с ") >= 2; }));
}

TEST_F(Links, LinksWaitForTheGateAndStopAtOnce) {
  // Closed before Start(), otherwise the link could pass the gate at once.
  Start_opros_for_modbus_slave = false;
  Listener peer(Listener::kSilent);
  auto link = Link(1, "127.0.0.1", peer.Port());
  link->Start();
  // Much longer than the 10 ms gate poll and the 50 ms first pause together, so a link that
  // ignored the gate would have connected.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(peer.Count(), 0u) << "no connection before the gate opens";
  const auto t0 = Clock::now();
  link->Stop();
  EXPECT_LT(Clock::now() - t0, 1s);
  // The ending line is written even for a link that never connected and with the log switched off.
  EXPECT_NE(Log(1).find(" поток завершается 127.0.0.1:"), std::string::npos);

  auto again = Link(1, "127.0.0.1", peer.Port());
  again->Start();
  std::this_thread::sleep_for(100ms);
  // Opened while the link is already waiting, which shows that the gate is polled and not read
  // just once at the start.
  Start_opros_for_modbus_slave = true;
  EXPECT_TRUE(WaitFor([&] { return peer.Count() == 1; }));
  const auto t1 = Clock::now();
  again.reset();  // the owner's release stops and joins the link
  EXPECT_LT(Clock::now() - t1, 1s);
}
