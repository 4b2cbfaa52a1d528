#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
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
