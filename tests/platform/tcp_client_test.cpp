#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/tcp_client.h"
#include "tests/support/test_util.h"

using namespace std::chrono;

namespace {

// Outcomes the child reports in its exit status.
enum : int {
  kOk = 0,
  kNoNamespace = 10,  // not allowed to build the private name-server set-up: skip
  kStopNotHonoured = 11,
  kTimeoutNotHonoured = 12,
  kLiteralFailed = 13,
};

// Takes the connect time of a host name whose name server never answers: a stop request and
// the connect time-out must each end it long before the resolver would give up.
int SilentNameServerChild(const std::string& dir) {
  // Private mounts: /etc/resolv.conf points at 127.0.0.1, where a UDP socket takes the
  // queries and never answers (the resolver would wait 5 x 30 s).
  const std::string conf = dir + "/resolv.conf";
  testutil::WriteFile(conf, "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n");
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
    return kNoNamespace;
  int dns = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (dns < 0 || ::bind(dns, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return kNoNamespace;

  platform::StopSignal stop;
  {
    platform::TcpClient c(&stop);
    c.Host = "plc-7.dedirar-test";
    c.Port = 502;
    c.ConnectTimeout = 60000;
    std::thread stopper([&] {
      std::this_thread::sleep_for(milliseconds(300));
      stop.Request();
    });
    const auto t0 = steady_clock::now();
    bool cancelled = false;
    try {
      c.Connect();
    } catch (const platform::TcpError& e) {
      cancelled = std::string(e.what()) == "connect cancelled";
    }
    stopper.join();
    if (!cancelled || steady_clock::now() - t0 > seconds(20)) return kStopNotHonoured;
  }
  {
    platform::TcpClient c(nullptr);
    c.Host = "plc-8.dedirar-test";
    c.Port = 502;
    c.ConnectTimeout = 500;
    const auto t0 = steady_clock::now();
    bool timedOut = false;
    try {
      c.Connect();
    } catch (const platform::TcpError& e) {
      timedOut = std::string(e.what()).find("timed out") != std::string::npos;
    }
    if (!timedOut || steady_clock::now() - t0 > seconds(20)) return kTimeoutNotHonoured;
  }
  {
    // An address literal never waits for the name server: refused at once by the closed port.
    platform::TcpClient c(nullptr);
    c.Host = "127.0.0.1";
    c.Port = 9;
    c.ConnectTimeout = 5000;
    try {
      c.Connect();
      return kLiteralFailed;
    } catch (const platform::TcpError& e) {
      if (std::string(e.what()).find("resolve") != std::string::npos) return kLiteralFailed;
    }
  }
  return kOk;
}

}  // namespace

TEST(TcpClient, HostLookupEndsOnStopAndOnConnectTimeout) {
  testutil::TempDir dir;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(SilentNameServerChild(dir.path()));
  int status = 0;
  ASSERT_TRUE(testutil::WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, seconds(120)));
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "needs root for a private mount namespace and port 53";
  EXPECT_EQ(WEXITSTATUS(status), kOk);
}

namespace {

// A loopback listener and the client connected to it; `peer` is the accepted side, a plain
// kernel socket the test writes to and closes.
struct Connection {
  platform::TcpClient client;
  int peer = -1;
  explicit Connection(bool wireTimes = false) {
    client.WireTimes = wireTimes;
    const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 1) != 0 ||
        ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    client.Host = "127.0.0.1";
    client.Port = ntohs(a.sin_port);
    client.ReadTimeout = 5000;
    client.Connect();
    peer = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(lfd);
  }
  ~Connection() {
    if (peer >= 0) ::close(peer);
  }
  void Send(const std::string& bytes) const {
    ASSERT_EQ(::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // Waits until the client's socket has something to take in, without taking it in.
  bool WaitArrived() const {
    pollfd p{client.Handle(), POLLIN, 0};
    return ::poll(&p, 1, 5000) == 1;
  }
  // Closes the peer's sending side and waits until the client's kernel has its close.
  bool CloseAndWaitArrived() const {
    ::shutdown(peer, SHUT_WR);
    return testutil::WaitFor(
        [&] {
          tcp_info info{};
          socklen_t len = sizeof info;
          return ::getsockopt(client.Handle(), IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
                 info.tcpi_state == TCP_CLOSE_WAIT;
        },
        seconds(5));
  }
};

}  // namespace

// What a look at the connection has taken in is read from the buffer; bytes that arrive
// later are waited for and taken in by the next read; a reply larger than one receive chunk
// comes in whole; a flush drops what is waiting, and a close seen by it (or by a look) stops
// the connection counting as open.
TEST(TcpClient, InputIsTakenInByLooksAndReadsAndDroppedByAFlush) {
  {
    Connection c;
    ASSERT_GE(c.peer, 0);
    c.Send("abc");
    ASSERT_TRUE(c.WaitArrived());
    ASSERT_TRUE(c.client.Connected());
    EXPECT_EQ(c.client.Buffered(), 3u);
    c.Send("de");
    // Not looked at again: the two later bytes are not buffered yet.
    uint8_t buf[8];
    ASSERT_EQ(c.client.TakeBuffered(buf, sizeof buf), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "abc");
    EXPECT_EQ(c.client.ReadByte(), 'd');
    EXPECT_EQ(c.client.Buffered(), 1u);
    EXPECT_EQ(c.client.ReadByte(), 'e');
    EXPECT_EQ(c.client.Buffered(), 0u);
  }
  {
    Connection c;
    ASSERT_GE(c.peer, 0);
    std::string big(10000, '\0');
    for (size_t k = 0; k < big.size(); ++k) big[k] = static_cast<char>(k * 7);
    c.Send(big);
    std::string got(big.size(), '\0');
    c.client.ReadExact(reinterpret_cast<uint8_t*>(got.data()), got.size());
    EXPECT_EQ(got, big);
  }
  {
    Connection c;
    ASSERT_GE(c.peer, 0);
    c.client.DiscardInput();  // nothing waiting
    EXPECT_TRUE(c.client.ConnectedAsLastSeen());
    c.Send("stale");
    ASSERT_TRUE(c.WaitArrived());
    c.client.DiscardInput();
    EXPECT_EQ(c.client.Buffered(), 0u);
    EXPECT_TRUE(c.client.ConnectedAsLastSeen());
    c.Send("x");
    ASSERT_TRUE(c.CloseAndWaitArrived());
    c.client.DiscardInput();
    EXPECT_FALSE(c.client.ConnectedAsLastSeen());
    EXPECT_FALSE(c.client.Connected());
  }
  {
    // Bytes sent before the close still count until they are read; then a read fails at once.
    Connection c;
    ASSERT_GE(c.peer, 0);
    c.Send("y");
    ASSERT_TRUE(c.CloseAndWaitArrived());
    ASSERT_TRUE(testutil::WaitFor([&] { return c.client.Connected() && c.client.Buffered() == 1; }, seconds(5)));
    EXPECT_EQ(c.client.ReadByte(), 'y');
    const auto t0 = steady_clock::now();
    EXPECT_THROW(c.client.ReadByte(), platform::TcpError);
    EXPECT_LT(steady_clock::now() - t0, seconds(2));
    EXPECT_FALSE(c.client.Connected());
  }
}

// With wire times, a received byte carries when it arrived, not when it was taken in, and each
// write when it left; without them both are the moments of the calls.
TEST(TcpClient, WireTimesAreWhenBytesArrivedAndLeft) {
  for (bool wire : {true, false}) {
    SCOPED_TRACE(wire ? "wire times" : "call times");
    Connection c(wire);
    ASSERT_GE(c.peer, 0);
    if (wire) {
      // The kernel turns receive stamps on a moment after the first socket asks for them;
      // bytes before that carry none and count from when they were taken in.
      ASSERT_TRUE(testutil::WaitFor([&] {
        c.Send("w");
        if (!c.WaitArrived()) return false;
        const auto in = steady_clock::now();
        std::this_thread::sleep_for(milliseconds(30));
        c.client.DiscardInput();
        return c.client.LastArrival() <= in;
      }, seconds(10)));
    }
    const auto sent = steady_clock::now();
    c.Send("abc");
    ASSERT_TRUE(c.WaitArrived());
    const auto arrived = steady_clock::now();
    std::this_thread::sleep_for(milliseconds(200));
    const auto takeIn = steady_clock::now();
    ASSERT_TRUE(c.client.Connected());  // takes the bytes in
    EXPECT_EQ(c.client.Buffered(), 3u);
    if (wire) {
      EXPECT_GE(c.client.LastArrival(), sent);
      EXPECT_LE(c.client.LastArrival(), arrived);
    } else {
      EXPECT_GE(c.client.LastArrival(), takeIn);
    }
    // Many writes in a row: each one's own time, never an older write's left behind.
    for (int k = 0; k < 50; ++k) {
      const auto before = steady_clock::now();
      const uint8_t frame[12] = {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 10};
      c.client.Write(frame, sizeof frame);
      const auto after = steady_clock::now();
      ASSERT_GE(c.client.LastSent(), before) << "write " << k;
      ASSERT_LE(c.client.LastSent(), after) << "write " << k;
    }
    // The send stamps leave nothing waiting on the socket that a look would take for input.
    c.client.DiscardInput();
    EXPECT_TRUE(c.client.ConnectedAsLastSeen());
  }
}

// A send stamp that nobody took (here: bytes sent past the client) leaves the socket signalling
// an error to every look; a read waiting for its reply must still sleep, not spin on it.
TEST(TcpClient, ALateSendStampDoesNotMakeAWaitSpin) {
  Connection c(true);
  ASSERT_GE(c.peer, 0);
  ASSERT_EQ(::send(c.client.Handle(), "q", 1, MSG_NOSIGNAL), 1);  // its stamp stays queued
  std::thread peer([&] {
    std::this_thread::sleep_for(milliseconds(400));
    c.Send("r");
  });
  rusage before{}, after{};
  ::getrusage(RUSAGE_THREAD, &before);
  EXPECT_EQ(c.client.ReadByte(), 'r');
  ::getrusage(RUSAGE_THREAD, &after);
  peer.join();
  auto us = [](const rusage& u) {
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000LL + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
  };
  EXPECT_LT(us(after) - us(before), 100000) << "CPU time spent waiting for the reply (us)";
}
