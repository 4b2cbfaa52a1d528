// A handler asks whether its client is still there: a client that closed or reset its
// connection has gone; one that waits, or has sent the start of its next request, has not.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "tests/support/test_util.h"
#include "tests/web/http_client.h"
#include "web/http_server.h"

using namespace std::chrono_literals;

namespace {

enum class Leave { kClose, kReset, kStay, kStayAndSendMore };

struct GoneCase {
  Leave leave;
  bool gone;  // what the handler sees
};

class HttpClientGone : public ::testing::TestWithParam<GoneCase> {};

TEST_P(HttpClientGone, HandlerSeesWhetherItsClientIsThere) {
  const GoneCase c = GetParam();
  std::atomic<bool> inside{false}, left{false}, sawGone{false}, done{false};
  THttpServer server;
  server.BindAddress = "127.0.0.1";
  server.OnCommandGet = [&](TIdContext& ctx, THttpRequestInfo& rq, THttpResponseInfo& rs) {
    if (rq.Document != "/wait") {
      rs.ContentText = "next";
      return;
    }
    EXPECT_FALSE(ctx.ClientGone());
    inside = true;
    testutil::WaitFor([&] { return left.load(); }, 20s, 5ms);
    // A client that left is seen gone at once; one that stays is not seen gone for a while.
    testutil::WaitFor([&] { return ctx.ClientGone(); }, c.gone ? 20s : 500ms, 10ms);
    sawGone = ctx.ClientGone();
    rs.ContentText = "waited";
    done = true;
  };
  server.SetActive(true);
  const int fd = testutil::ConnectFrom(server.BoundPort(), "127.0.0.1");
  ASSERT_GE(fd, 0);
  const std::string request = webtest::Request("GET", "/wait");
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  ASSERT_TRUE(testutil::WaitFor([&] { return inside.load(); }));
  switch (c.leave) {
    case Leave::kClose:
      ::close(fd);
      break;
    case Leave::kReset: {
      const linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      ::close(fd);
      break;
    }
    case Leave::kStay:
      break;
    case Leave::kStayAndSendMore: {
      const std::string next = webtest::Request("GET", "/next");
      ASSERT_EQ(::send(fd, next.data(), next.size(), MSG_NOSIGNAL), static_cast<ssize_t>(next.size()));
      break;
    }
  }
  left = true;
  ASSERT_TRUE(testutil::WaitFor([&] { return done.load(); }, 30s));
  EXPECT_EQ(sawGone.load(), c.gone);
  if (!c.gone) {
    // Both replies arrive on the connection that stayed.
    std::string got;
    char buf[4096];
    testutil::WaitFor([&] {
      const ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (r > 0) got.append(buf, static_cast<size_t>(r));
      return got.find("waited") != std::string::npos &&
             (c.leave != Leave::kStayAndSendMore || got.find("next") != std::string::npos);
    });
    EXPECT_NE(got.find("waited"), std::string::npos) << got;
    if (c.leave == Leave::kStayAndSendMore) {
      EXPECT_NE(got.find("next"), std::string::npos) << got;
    }
    ::close(fd);
  }
  server.SetActive(false);
}

INSTANTIATE_TEST_SUITE_P(Clients, HttpClientGone,
                         ::testing::Values(GoneCase{Leave::kClose, true}, GoneCase{Leave::kReset, true},
                                           GoneCase{Leave::kStay, false},
                                           GoneCase{Leave::kStayAndSendMore, false}),
                         [](const auto& info) {
                           switch (info.param.leave) {
                             case Leave::kClose: return "Closed";
                             case Leave::kReset: return "Reset";
                             case Leave::kStay: return "Stayed";
                             case Leave::kStayAndSendMore: return "StayedAndSentMore";
                           }
                           return "Unknown";
                         });

// Without a connection (a handler called directly) the client counts as there.
TEST(HttpClientGoneWithoutSocket, CountsAsThere) {
  TIdContext ctx{"127.0.0.1", 1};
  EXPECT_FALSE(ctx.ClientGone());
}

}  // namespace
