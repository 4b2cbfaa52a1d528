// The HTTP layer under peers that misbehave: idle and trickling sockets, one address taking
// many connections or workers, a full table, held answers, bodies framed twice. Other loopback addresses stand for other
// peers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/test_util.h"
#include "tests/web/http_client.h"
#include "web/http_head.h"
#include "web/http_server.h"

using namespace webtest;

namespace {

constexpr const char* kOther = "127.0.0.2";  // the misbehaving peer

// True when the server has closed `fd` (end of stream or reset) within `ms`.
bool Closed(int fd, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  char tmp[512];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t r = ::recv(fd, tmp, sizeof tmp, MSG_DONTWAIT);
    if (r == 0 || (r < 0 && errno == ECONNRESET)) return true;
  }
  return false;
}

struct Sockets {
  std::vector<int> fds;
  ~Sockets() {
    for (int fd : fds) ::close(fd);
  }
};

class HttpPeers : public ::testing::Test {
 protected:
  void Start(int workers, int maxConnections = 0, int requestTimeoutMs = 10000, int bodyWindowMs = 10000) {
    server.BindAddress = "127.0.0.1";
    server.Limits.BodyWindowMs = bodyWindowMs;
    server.Limits.Workers = workers;
    server.Limits.MaxConnections = maxConnections;
    server.Limits.RequestTimeoutMs = requestTimeoutMs;
    server.OnCommandGet = [this](TIdContext& c, THttpRequestInfo& rq, THttpResponseInfo& rs) {
      if (rq.Document == "/hold") {
        ++holding;
        testutil::WaitFor([&] { return release.load(); }, std::chrono::seconds(30), std::chrono::milliseconds(5));
        --holding;
      }
      rs.ContentText = rq.Document.rfind("/seq", 0) == 0 ? rq.Document : "from " + c.PeerIP + " " + rq.PostStream;
    };
    server.SetActive(true);
    port = server.BoundPort();
    ASSERT_GT(port, 0);
  }
  void TearDown() override {
    release = true;
    server.SetActive(false);
  }
  THttpServer server;
  int port = 0;
  std::atomic<int> holding{0};
  std::atomic<bool> release{false};
};

// A thousand idle sockets and a hundred trickling ones from one address hold no worker: a
// client from another address is served at once, again and again.
TEST_F(HttpPeers, IdleAndTricklingSocketsHoldNoWorker) {
  Start(4);
  Sockets s;
  for (int i = 0; i < 1000; ++i) {
    const int fd = testutil::ConnectFrom(port, kOther);
    if (fd >= 0) s.fds.push_back(fd);
  }
  ASSERT_GE(s.fds.size(), 900u);
  for (size_t i = 0; i < 100; ++i) ::send(s.fds[i], "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL);
  for (int round = 0; round < 5; ++round) {
    for (size_t i = 0; i < 100; ++i) ::send(s.fds[i], "X-A: b\r\n", 8, MSG_NOSIGNAL);
    const auto t0 = std::chrono::steady_clock::now();
    const HttpReply r = Exchange(port, Request("GET", "/"));
    EXPECT_EQ(r.body, "from 127.0.0.1 ");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  }
}

// A kept-alive connection whose next requests are already whole is served in order on the
// worker that has it, with no hand-off through the watching thread, while a thousand idle
// sockets from another address hold no worker. Once it has no whole request it gives its
// worker back (the one worker its address may have serves another of its connections), and a
// request whose body is still to come waits for it without a worker.
TEST_F(HttpPeers, WholeNextRequestsStayOnTheirWorker) {
  Start(4);  // one worker per address
  Sockets idle;
  for (int i = 0; i < 1000; ++i) {
    const int fd = testutil::ConnectFrom(port, kOther);
    if (fd >= 0) idle.fds.push_back(fd);
  }
  ASSERT_GE(idle.fds.size(), 900u);
  HttpConnection c(port);
  std::string pipelined;
  for (int i = 0; i < 100; ++i) pipelined += Request("GET", "/seq" + std::to_string(i));
  const uint64_t handOffs = server.HandOffs(), inPlace = server.ServedInPlace();
  ASSERT_TRUE(c.Send(pipelined));  // one write: every head after the first is whole at once
  for (int i = 0; i < 100; ++i) {
    const HttpReply r = c.Read();
    ASSERT_TRUE(r.ok) << i;
    EXPECT_EQ(r.body, "/seq" + std::to_string(i));
    EXPECT_EQ(r.Header("Connection"), "keep-alive");
  }
  EXPECT_EQ(server.HandOffs() - handOffs, 1u);
  EXPECT_EQ(server.ServedInPlace() - inPlace, 99u);

  EXPECT_EQ(Exchange(port, Request("GET", "/")).body, "from 127.0.0.1 ");
  ASSERT_TRUE(c.Send(Request("GET", "/seq-a") + "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n"));
  EXPECT_EQ(c.Read().body, "/seq-a");
  EXPECT_EQ(Exchange(port, Request("GET", "/")).body, "from 127.0.0.1 ");
  ASSERT_TRUE(c.Send("0123456789"));
  EXPECT_EQ(c.Read().body, "from 127.0.0.1 0123456789");
  ASSERT_TRUE(c.Send(Request("GET", "/seq-b")));
  EXPECT_EQ(c.Read().body, "/seq-b");
}

// A request must be whole within the time-out of the connection's start, however it trickles;
// an idle socket is closed after it too. A whole request in time is served.
TEST_F(HttpPeers, RequestsMustArriveWholeInTime) {
  Start(4, 0, 1500, 1500);
  const int idle = testutil::ConnectFrom(port, kOther), trickle = testutil::ConnectFrom(port, kOther);
  ASSERT_GE(idle, 0);
  ASSERT_GE(trickle, 0);
  Sockets s{{idle, trickle}};
  const auto t0 = std::chrono::steady_clock::now();
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    ::send(trickle, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL);
    while (!done && ::send(trickle, "X: y\r\n", 6, MSG_NOSIGNAL) > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
  });
  EXPECT_TRUE(Closed(trickle, 10000));
  EXPECT_TRUE(Closed(idle, 10000));
  done = true;
  feeder.join();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1400));
  EXPECT_EQ(Exchange(port, Request("GET", "/")).status, 200);
  // A body that stops short is given up after its window.
  HttpConnection c(port, "127.0.0.1", kOther);
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
  EXPECT_TRUE(c.ClosedByPeer(10000));
}

// A body must keep coming at the least rate over each window, whatever length it declares:
// bodies that declare 10 MB and then trickle are closed after one window, without holding the
// workers meanwhile (the operator's request is served at once); a body that keeps the rate
// arrives whole however long it takes.
TEST_F(HttpPeers, BodiesMustKeepArriving) {
  Start(4, 0, 10000, 1000);  // 64 KiB within each second
  constexpr int kStalled = 12;
  std::vector<int> fds;
  for (int i = 0; i < kStalled; ++i) {
    const int fd = testutil::ConnectFrom(port, i % 2 ? kOther : "127.0.0.3");
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  Sockets s{fds};
  const std::string head = "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n" + std::string(100, 'b');
  for (int fd : fds) ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  const auto t0 = std::chrono::steady_clock::now();
  std::atomic<bool> done{false};
  std::thread trickler([&] {
    while (!done) {
      for (int fd : fds) ::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  });
  EXPECT_EQ(Exchange(port, Request("GET", "/")).body, "from 127.0.0.1 ");
  for (int fd : fds) EXPECT_TRUE(Closed(fd, 20000));
  done = true;
  trickler.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));

  // 3 MB in 30 KB steps every 100 ms: about 300 KB a second, over several windows.
  HttpConnection steady(port);
  const std::string body(3 * 1000 * 1000, 's');
  ASSERT_TRUE(steady.Send("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
  for (size_t at = 0; at < body.size(); at += 30000) {
    ASSERT_TRUE(steady.Send(body.substr(at, 30000)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const HttpReply r = steady.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), std::string("from 127.0.0.1 ").size() + body.size());
  // A chunked body that stops after its first chunk is closed the same way.
  HttpConnection chunked(port, "127.0.0.1", kOther);
  ASSERT_TRUE(chunked.Send("POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"));
  EXPECT_TRUE(chunked.ClosedByPeer(20000));
  // A short chunked body sent after the head, in one piece, is served.
  HttpConnection late(port);
  ASSERT_TRUE(late.Send("POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(late.Send("5\r\nhello\r\n0\r\n\r\n"));
  EXPECT_EQ(late.Read().body, "from 127.0.0.1 hello");
}

// One address keeps at most a quarter of the workers busy: its further requests wait while
// another address is served; they are served once its first ones end.
TEST_F(HttpPeers, OneAddressGetsAQuarterOfTheWorkers) {
  Start(8);  // two workers per address
  std::vector<std::thread> held;
  std::atomic<int> heldDone{0};
  for (int i = 0; i < 4; ++i)
    held.emplace_back([&] {
      if (Exchange(port, Request("GET", "/hold"), false, kOther).status == 200) ++heldDone;
    });
  ASSERT_TRUE(testutil::WaitFor([&] { return holding.load() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a third would show up by now
  EXPECT_EQ(holding.load(), 2);
  EXPECT_EQ(Exchange(port, Request("GET", "/")).body, "from 127.0.0.1 ");
  release = true;
  for (auto& t : held) t.join();
  EXPECT_EQ(heldDone.load(), 4);
}

// On one core another worker is woken only while those serving leave the core idle: with every
// worker that took a request held in its handler, a request from a third address is still
// served by the one left, while both stay held.
TEST_F(HttpPeers, OnOneCoreARequestIsServedWhileTheOthersAreHeld) {
  cpu_set_t own, one;
  ASSERT_EQ(::sched_getaffinity(0, sizeof own, &own), 0);
  CPU_ZERO(&one);
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &own)) {
      CPU_SET(i, &one);
      break;
    }
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);  // the server's threads inherit it
  Start(3);  // one worker per address
  ASSERT_EQ(::sched_setaffinity(0, sizeof own, &own), 0);
  HttpConnection first(port, "127.0.0.1", kOther), second(port, "127.0.0.1", "127.0.0.3");
  ASSERT_TRUE(first.Send(Request("GET", "/hold")));
  ASSERT_TRUE(testutil::WaitFor([&] { return holding.load() == 1; }));
  ASSERT_TRUE(second.Send(Request("GET", "/hold")));
  ASSERT_TRUE(testutil::WaitFor([&] { return holding.load() == 2; }));
  EXPECT_EQ(Exchange(port, Request("GET", "/")).body, "from 127.0.0.1 ");
  EXPECT_EQ(holding.load(), 2);
  release = true;
  EXPECT_EQ(first.Read().body, "from 127.0.0.2 ");
  EXPECT_EQ(second.Read().body, "from 127.0.0.3 ");
}

// One address holds at most a quarter of the connections: the ones over it are closed at
// once, and another address still connects and is served.
TEST_F(HttpPeers, OneAddressHoldsAQuarterOfTheConnections) {
  Start(4, 16);  // four connections per address
  Sockets s;
  for (int i = 0; i < 4; ++i) s.fds.push_back(testutil::ConnectFrom(port, kOther));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int fd : s.fds) EXPECT_FALSE(Closed(fd, 100));
  const int over = testutil::ConnectFrom(port, kOther);
  s.fds.push_back(over);
  EXPECT_TRUE(Closed(over, 5000));
  EXPECT_EQ(Exchange(port, Request("GET", "/")).status, 200);
  // Once one of its sockets has closed, that address connects again, and a kept-alive
  // connection serves request after request.
  ::close(s.fds[0]);
  s.fds.erase(s.fds.begin());
  std::unique_ptr<HttpConnection> c;
  ASSERT_TRUE(testutil::WaitFor([&] {
    c = std::make_unique<HttpConnection>(port, "127.0.0.1", kOther);
    return c->Send(Request("GET", "/")) && c->Read().body == "from 127.0.0.2 ";
  }));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c->Send(Request("GET", "/")));
    EXPECT_EQ(c->Read().body, "from 127.0.0.2 ");
  }
}

// A body framed twice, or with two lengths, could end where one reader thinks and another
// does not: refused with 400 and the connection closed.
TEST_F(HttpPeers, BodiesFramedTwiceAreRefused) {
  Start(4);
  struct Case {
    const char* name;
    std::string headers;
    int status;
  } cases[] = {
      {"two lengths", "Content-Length: 3\r\nContent-Length: 4\r\n", 400},
      {"length and chunked", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", 400},
      {"chunked and length", "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", 400},
      {"length list", "Content-Length: 3, 4\r\n", 400},
      {"signed length", "Content-Length: +3\r\n", 400},
      {"unknown coding", "Transfer-Encoding: gzip\r\n", 501},
      {"two codings", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400},
  };
  for (const Case& c : cases) {
    HttpConnection conn(port);
    ASSERT_TRUE(conn.Send("POST / HTTP/1.1\r\nHost: x\r\n" + c.headers + "\r\nabcd"));
    const HttpReply r = conn.Read();
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_TRUE(conn.ClosedByPeer()) << c.name;
  }
  // The same length twice says one thing: served.
  EXPECT_EQ(Exchange(port, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc").body,
            "from 127.0.0.1 abc");
  // A client that waits for "100 Continue" gets it, then its body is read.
  HttpConnection conn(port);
  ASSERT_TRUE(conn.Send("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n"));
  EXPECT_EQ(conn.Read(true).status, 100);
  ASSERT_TRUE(conn.Send("ok"));
  EXPECT_EQ(conn.Read().body, "from 127.0.0.1 ok");
}

// A peer that ends its sending right after its request (as "printf ... | nc" does) still
// gets the reply; so does a request that arrives in many small pieces within the time.
TEST_F(HttpPeers, HalfClosedAndPiecemealRequestsAreServed) {
  Start(4);
  const int fd = testutil::ConnectFrom(port, kOther);
  ASSERT_GE(fd, 0);
  Sockets s{{fd}};
  const std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  ::shutdown(fd, SHUT_WR);
  std::string got;
  char tmp[512];
  for (ssize_t r; (r = ::recv(fd, tmp, sizeof tmp, 0)) > 0;) got.append(tmp, static_cast<size_t>(r));
  EXPECT_NE(got.find("from 127.0.0.2 "), std::string::npos) << got;
  HttpConnection c(port);
  for (char ch : Request("POST", "/", "", "piecemeal")) {
    ASSERT_TRUE(c.Send(std::string(1, ch)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(c.Read().body, "from 127.0.0.1 piecemeal");
}

// A full table admits a newcomer by closing a connection that waits for its request: the
// oldest of the address that has most of them, and only for an address with none waiting or
// at least two fewer, so that peers that reconnect at once close neither a newcomer's socket
// nor each other's in turn. A connection being served is never closed for it, however old,
// and the share of an address still holds. The server tells of it at once, then at most
// once a minute.
TEST_F(HttpPeers, AFullTableClosesTheOldestWaitingConnectionOfTheBusiestAddress) {
  std::mutex m;
  std::vector<std::pair<long, long>> reports;
  server.OnShed = [&](long shed, long from) {
    std::lock_guard<std::mutex> g(m);
    reports.emplace_back(shed, from);
  };
  auto Reports = [&] {
    std::lock_guard<std::mutex> g(m);
    return reports;
  };
  Start(4, 8);  // two connections per address
  HttpConnection served(port, "127.0.0.1", "127.0.0.9");  // the oldest of all, being served
  ASSERT_TRUE(served.Send(Request("GET", "/hold")));
  ASSERT_TRUE(testutil::WaitFor([&] { return holding.load() == 1; }));
  // Seven waiting ones fill the table, accepted in the order they connect.
  Sockets s;
  for (const char* from : {"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3", "127.0.0.4", "127.0.0.4", "127.0.0.5"})
    s.fds.push_back(testutil::ConnectFrom(port, from));
  for (int fd : s.fds) ASSERT_GE(fd, 0);
  ::send(s.fds[6], "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL);  // a head begun counts as waiting too
  // So does a whole head whose body has yet to come (it waits at the body gate, no worker).
  const std::string gated = "POST / HTTP/1.1\r\nContent-Length: 100000\r\n\r\nabc";
  ::send(s.fds[0], gated.data(), gated.size(), MSG_NOSIGNAL);
  for (int fd : s.fds) EXPECT_FALSE(Closed(fd, 20));
  // Newcomers are served (and stay, kept alive). Three addresses have two waiting: the oldest
  // of them all goes first. Then 127.0.0.2 has one left, and the oldest of 127.0.0.3 goes.
  HttpConnection n1(port);
  ASSERT_TRUE(n1.Send(Request("GET", "/")));
  EXPECT_EQ(n1.Read().body, "from 127.0.0.1 ");
  EXPECT_TRUE(Closed(s.fds[0], 5000));
  ASSERT_TRUE(testutil::WaitFor([&] { return !Reports().empty(); }));
  HttpConnection n2(port, "127.0.0.1", "127.0.0.6");
  ASSERT_TRUE(n2.Send(Request("GET", "/")));
  EXPECT_EQ(n2.Read().body, "from 127.0.0.6 ");
  EXPECT_TRUE(Closed(s.fds[2], 5000));
  for (size_t k : {1, 3, 4, 5, 6}) EXPECT_FALSE(Closed(s.fds[k], 20)) << k;
  // No room is made for an address at its share, nor for one that has about as many waiting
  // as the busiest (peers that reconnect at once would close each other's sockets in turn).
  for (const char* from : {"127.0.0.4", "127.0.0.5"}) {
    const int refused = testutil::ConnectFrom(port, from);
    s.fds.push_back(refused);
    EXPECT_TRUE(Closed(refused, 5000)) << from;
  }
  for (size_t k : {1, 3, 4, 5, 6}) EXPECT_FALSE(Closed(s.fds[k], 20)) << k;
  // The request being served all along gets its reply.
  release = true;
  EXPECT_EQ(served.Read().body, "from 127.0.0.9 ");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a second report would have come by now
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_EQ(Reports()[0], std::make_pair(1L, 1L));
}

// A reply whose handler asks it to wait goes out at that time, and no worker waits with it:
// the only worker serves other requests meanwhile. The connection closes after it.
TEST_F(HttpPeers, AHeldReplyWaitsWithoutAWorker) {
  server.BindAddress = "127.0.0.1";
  server.Limits.Workers = 1;
  server.OnCommandGet = [](TIdContext&, THttpRequestInfo& rq, THttpResponseInfo& rs) {
    if (rq.Document == "/later") {
      rs.NotBefore = std::chrono::steady_clock::now() + std::chrono::milliseconds(4000);
      rs.AuthRealm = "r";
      rs.WriteHeader();
      return;
    }
    rs.ContentText = "now";
  };
  server.SetActive(true);
  port = server.BoundPort();
  HttpConnection held(port, "127.0.0.1", kOther);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(held.Send(Request("GET", "/later")));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Exchange(port, Request("GET", "/")).body, "now");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(4000))
      << "the other requests waited for the held one";
  const HttpReply r = held.Read();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(4000));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_NE(r.Header("WWW-Authenticate").find("realm=\"r\""), std::string::npos);
  EXPECT_TRUE(held.ClosedByPeer());
}

// Heads as the parser reads them.
TEST(HttpHead, LinesAndFraming) {
  struct Case {
    const char* head;
    int error;
    const char* document;
  } cases[] = {
      {"GET /a%2Fb%zz+?q=%41 HTTP/1.1\r\nHost: x\r\n\r\n", 0, "/a/b%zz+"},
      {"\r\nGET http://host:80/p?x HTTP/1.0\n\n", 0, "/p"},
      {"GET / HTTP/2.0\r\n\r\n", 505, ""},
      {"GET /  HTTP/1.1\r\n\r\n", 400, ""},
      {"GET a HTTP/1.1\r\n\r\n", 400, ""},
      {"GET / HTTP/1.1\r\n folded\r\n\r\n", 400, ""},
      {"GET / HTTP/1.1\r\nNo colon\r\n\r\n", 400, ""},
      {"G(T / HTTP/1.1\r\n\r\n", 400, ""},
  };
  for (const Case& c : cases) {
    THttpRequestInfo req;
    EXPECT_EQ(web::HeadEnd(c.head), std::string(c.head).size()) << c.head;
    EXPECT_EQ(web::ParseHead(c.head, req).Error, c.error) << c.head;
    if (c.error == 0) {
      EXPECT_EQ(req.Document, c.document);
    }
  }
  EXPECT_EQ(web::HeadEnd("GET / HTTP/1.1\r\nHost: x\r\n"), 0u);
  // A target is refused for a control byte, space or DEL wherever it lies, and only for those
  // (bytes from 0x80 up are taken as they are).
  for (int b = 0; b < 256; ++b) {
    const bool refused = b <= 0x20 || b == 0x7f;
    for (size_t at : {1u, 6u, 7u, 8u, 15u, 16u, 30u}) {
      std::string target = "/" + std::string(30, 'a');
      target[at] = static_cast<char>(b);
      if (b == '\n' || b == '?') continue;  // ends the line / starts the query
      THttpRequestInfo r;
      EXPECT_EQ(web::ParseHead("GET " + target + " HTTP/1.1\r\n\r\n", r).Error, refused ? 400 : 0) << b << " at " << at;
    }
  }
  THttpRequestInfo req;
  EXPECT_EQ(web::ParseHead("GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n", req, 2).Error, 431);
}

}  // namespace
