// The HTTP layer itself: request fields as handlers see them, reply headers, errors, workers.
#include "web/http_server.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/json_text.h"
#include "tests/support/test_util.h"
#include "tests/web/http_client.h"
#include "web/http_text.h"

using namespace webtest;

namespace {

class HttpLayer : public ::testing::Test {
 protected:
  void Start(THttpCommandEvent handler) {
    server.BindAddress = "127.0.0.1";
    server.Limits.Workers = 3;
    server.OnCommandGet = std::move(handler);
    server.SetActive(true);
    port = server.BoundPort();
    ASSERT_GT(port, 0);
  }
  THttpServer server;
  int port = 0;
};

TEST_F(HttpLayer, RequestFields) {
  THttpRequestInfo seen;
  std::mutex m;
  Start([&](TIdContext& c, THttpRequestInfo& rq, THttpResponseInfo&) {
    std::lock_guard<std::mutex> g(m);
    seen = rq;
    EXPECT_EQ(c.PeerIP, "127.0.0.1");
  });
  Exchange(port, Request("POST", "/a%20b/%D0%96.php?x=%41&y=+1", BasicAuth("юзер", "p:a:ss") +
                                                                     "Content-Type: text/plain\r\n",
                         "raw&body"));
  std::lock_guard<std::mutex> g(m);
  EXPECT_EQ(seen.Command, "POST");
  EXPECT_EQ(seen.Document, "/a b/Ж.php");
  EXPECT_EQ(seen.QueryParams, "x=%41&y=+1");
  EXPECT_EQ(seen.AuthUsername, "юзер");
  EXPECT_EQ(seen.AuthPassword, "p:a:ss");
  EXPECT_EQ(seen.PostStream, "raw&body");
  EXPECT_EQ(seen.FormParams, "");
  EXPECT_EQ(seen.Header("content-type"), "text/plain");
}

TEST_F(HttpLayer, ReplyHeadersAndErrors) {
  Start([](TIdContext&, THttpRequestInfo& rq, THttpResponseInfo& rs) {
    if (rq.Document == "/throw") throw std::runtime_error("broken feed");
    if (rq.Document == "/text") {
      rs.ContentType = "text/plain";
      rs.ContentText = "hi";
    }
    if (rq.Document == "/none") rs.ContentText = "x";
    if (rq.Document == "/file") rs.ContentFile = "/nonexistent/file";
  });
  HttpReply t = Exchange(port, Request("GET", "/throw"));
  EXPECT_EQ(t.head, "HTTP/1.1 500 Internal Server Error\r\nConnection: keep-alive\r\nContent-Type: text/html; "
                    "charset=ISO-8859-1\r\nContent-Length: 11\r\n\r\n");
  EXPECT_EQ(t.body, "broken feed");
  EXPECT_EQ(Exchange(port, Request("GET", "/text")).Header("Content-Type"), "text/plain; charset=ISO-8859-1");
  EXPECT_EQ(Exchange(port, Request("GET", "/none")).Header("Content-Type"), "text/html; charset=ISO-8859-1");
  EXPECT_EQ(Exchange(port, Request("GET", "/file")).status, 500);
  HttpReply old = Exchange(port, "GET /text HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old.Header("Connection"), "close");
  EXPECT_EQ(old.body, "hi");
}

// Large bodies, shared ones from memory and files by sendfile after a head held back for them:
// every byte arrives, replies on one connection stay in step, HEAD gets the length alone.
TEST_F(HttpLayer, LargeBodiesFromFilesArriveWhole) {
  std::string big(300000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7919) % 26);
  const auto shared = std::make_shared<const TSharedBody>(big);
  const auto small = std::make_shared<const TSharedBody>(std::string("small"));
  testutil::TempDir dir;
  const std::string onDisk = dir.file("big.bin");
  testutil::WriteFile(onDisk, big.substr(1000));
  Start([&](TIdContext&, THttpRequestInfo& rq, THttpResponseInfo& rs) {
    rs.ContentType = "application/json";
    if (rq.Document == "/shared") rs.ContentShared = shared;
    if (rq.Document == "/small") rs.ContentShared = small;
    if (rq.Document == "/disk") rs.ContentFile = onDisk;
  });
  HttpConnection c(port);
  ASSERT_TRUE(c.Connected());
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    size_t length;
  } cases[] = {{"GET", "/shared", big, big.size()},          {"GET", "/small", "small", 5},
               {"GET", "/disk", big.substr(1000), big.size() - 1000}, {"HEAD", "/shared", "", big.size()},
               {"GET", "/shared", big, big.size()}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.method) + " " + k.path);
    ASSERT_TRUE(c.Send(Request(k.method, k.path)));
    HttpReply r = c.Read(std::string(k.method) == "HEAD");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(k.length));
    EXPECT_TRUE(r.body == k.body) << "body of " << r.body.size() << " bytes";
  }
}

// A body made while it is sent: Content-Length from its length, the bytes in many small pieces,
// the connection kept; one that comes out shorter or longer than it said, or fails half-way,
// ends the connection after exactly what it said at most.
TEST_F(HttpLayer, StreamedBodiesGoOutAsTheyAreMade) {
  struct Pieces : TStreamedBody {
    Pieces(uint64_t said, std::string text, bool fail = false) : said(said), text(std::move(text)), fail(fail) {}
    uint64_t Length() const override { return said; }
    void Send(const std::function<bool(std::string_view)>& out) override {
      for (size_t at = 0; at < text.size(); at += 7) {
        if (fail && at > text.size() / 2) throw std::runtime_error("read error");
        if (!out(std::string_view(text).substr(at, 7))) return;
      }
    }
    uint64_t said;
    std::string text;
    bool fail;
  };
  std::string big(200000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7919) % 26);
  Start([&](TIdContext&, THttpRequestInfo& rq, THttpResponseInfo& rs) {
    rs.ContentType = "application/json";
    if (rq.Document == "/whole") rs.ContentStreamed = std::make_shared<Pieces>(big.size(), big);
    if (rq.Document == "/short") rs.ContentStreamed = std::make_shared<Pieces>(big.size() + 5, big);
    if (rq.Document == "/long") rs.ContentStreamed = std::make_shared<Pieces>(100, big);
    if (rq.Document == "/fails") rs.ContentStreamed = std::make_shared<Pieces>(big.size(), big, true);
  });
  HttpConnection c(port);
  ASSERT_TRUE(c.Connected());
  for (const char* method : {"GET", "HEAD", "GET"}) {
    ASSERT_TRUE(c.Send(Request(method, "/whole")));
    HttpReply r = c.Read(std::string(method) == "HEAD");
    ASSERT_TRUE(r.ok) << method;
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(big.size()));
    EXPECT_EQ(r.Header("Connection"), "keep-alive");
    EXPECT_TRUE(r.body == (std::string(method) == "HEAD" ? "" : big)) << method << ": " << r.body.size() << " bytes";
  }
  for (const char* doc : {"/short", "/long", "/fails"}) {
    HttpConnection k(port);
    ASSERT_TRUE(k.Send(Request("GET", doc)));
    HttpReply r = k.Read();
    if (std::string(doc) == "/long") EXPECT_TRUE(r.ok && r.body == big.substr(0, 100));
    else EXPECT_FALSE(r.ok) << doc << ": a short reply must not look whole";
    EXPECT_TRUE(k.ClosedByPeer()) << doc;
  }
}

TEST_F(HttpLayer, OneConnectionPerWorkerAndTheRestWait) {
  std::atomic<int> inside{0}, most{0};
  std::atomic<bool> release{false};
  Start([&](TIdContext&, THttpRequestInfo&, THttpResponseInfo& rs) {
    int now = ++inside;
    int prev = most.load();
    while (now > prev && !most.compare_exchange_weak(prev, now)) {
    }
    testutil::WaitFor([&] { return release.load(); }, std::chrono::seconds(20), std::chrono::milliseconds(5));
    --inside;
    rs.ContentText = "done";
  });
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  // From six addresses: one address alone may keep only a quarter of the workers busy.
  static const char* const kFrom[] = {"127.0.0.11", "127.0.0.12", "127.0.0.13", "127.0.0.14", "127.0.0.15", "127.0.0.16"};
  for (const char* from : kFrom)
    clients.emplace_back([&, from] {
      if (Exchange(port, Request("GET", "/"), false, from).body == "done") ++answered;
    });
  EXPECT_TRUE(testutil::WaitFor([&] { return inside.load() == 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // give a fourth worker the chance to appear
  EXPECT_EQ(most.load(), 3);
  release = true;
  for (auto& c : clients) c.join();
  EXPECT_EQ(answered.load(), 6);
}

// Handlers run where the stack is known to be large, whatever the threads' default (here made
// half of what a handler puts on it while the workers start; not smaller, as ThreadSanitizer's
// thread-local state must fit too): a handler can put two megabytes on it, again and again on
// the same workers.
TEST_F(HttpLayer, HandlersRunOnALargeStack) {
  // The threads' default stack, small until the workers have started (even when starting fails).
  struct SmallDefaultStack {
    pthread_attr_t usual, small;
    SmallDefaultStack() {
      pthread_getattr_default_np(&usual);
      pthread_getattr_default_np(&small);
      pthread_attr_setstacksize(&small, 1024 * 1024);
      pthread_setattr_default_np(&small);
    }
    ~SmallDefaultStack() {
      pthread_setattr_default_np(&usual);
      pthread_attr_destroy(&small);
      pthread_attr_destroy(&usual);
    }
  };
  auto smallStack = std::make_unique<SmallDefaultStack>();
  size_t size = 0;
  pthread_attr_t now;
  ASSERT_EQ(pthread_getattr_default_np(&now), 0);
  pthread_attr_getstacksize(&now, &size);
  pthread_attr_destroy(&now);
  ASSERT_EQ(size, 1024u * 1024u);
  Start([](TIdContext&, THttpRequestInfo& rq, THttpResponseInfo& rs) {
    if (rq.Document == "/deep") {
      volatile char big[2 * 1024 * 1024];
      for (size_t i = 0; i < sizeof big; i += 4096) big[i] = 1;
      rs.ContentText = big[sizeof big - 4096] == 1 ? "deep" : "?";
      return;
    }
    if (rq.Document == "/throw") throw std::runtime_error("thrown on the large stack");
    rs.ContentText = "plain";
  });
  smallStack.reset();
  for (int round = 0; round < 4; ++round) {
    for (const char* doc : {"/", "/deep", "/throw"}) {
      const HttpReply r = Exchange(port, Request("GET", doc));
      if (std::string(doc) == "/throw") {
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, "thrown on the large stack");
      } else {
        EXPECT_EQ(r.status, 200) << doc;
        EXPECT_EQ(r.body, doc == std::string("/") ? "plain" : "deep");
      }
    }
  }
}

// A start that cannot have all its worker threads (the address space runs out) fails with the
// reason, and the threads it had started end with it; once threads can be had it starts again.
TEST_F(HttpLayer, AStartWithoutItsThreadsEndsThoseItStarted) {
  auto threads = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator());
  };
  std::thread([] {}).join();  // a sanitizer's own thread, started with the first, counts before
  const auto before = threads();
  const std::string status = testutil::ReadFile("/proc/self/status");
  const size_t at = status.find("VmSize:");
  ASSERT_NE(at, std::string::npos);
  const uint64_t vmBytes = std::stoull(status.substr(at + 7)) * 1024;
  rlimit usual{};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &usual), 0);
  rlimit tight = usual;
  tight.rlim_cur = vmBytes + 48 * 1024 * 1024;  // the watcher and a few of the 64 workers' stacks
  server.BindAddress = "127.0.0.1";
  server.Limits.Workers = 64;
  server.OnCommandGet = [](TIdContext&, THttpRequestInfo&, THttpResponseInfo& rs) { rs.ContentText = "up"; };
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &tight), 0);
  std::string why;
  try {
    server.SetActive(true);
  } catch (const std::system_error& e) {
    why = e.what();
  }
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &usual), 0);
  EXPECT_NE(why.find("HTTP worker thread"), std::string::npos) << why;
  EXPECT_TRUE(testutil::WaitFor([&] { return threads() == before; })) << threads() << " threads, " << before << " before";
  Start(server.OnCommandGet);
  EXPECT_EQ(Exchange(port, Request("GET", "/")).body, "up");
}

// A stop while handlers are busy waits until they have finished (the stop closes the
// connections, so their replies may be lost), and the server serves again after a restart.
TEST_F(HttpLayer, StopWaitsForBusyHandlersAndRestarts) {
  std::atomic<int> inside{0}, finished{0};
  std::atomic<bool> release{false};
  Start([&](TIdContext&, THttpRequestInfo&, THttpResponseInfo& rs) {
    ++inside;
    testutil::WaitFor([&] { return release.load(); }, std::chrono::seconds(20), std::chrono::milliseconds(5));
    rs.ContentText = "done";
    ++finished;
  });
  std::vector<std::thread> clients;
  static const char* const kFrom[] = {"127.0.0.11", "127.0.0.12", "127.0.0.13"};
  for (const char* from : kFrom) clients.emplace_back([&, from] { Exchange(port, Request("GET", "/"), false, from); });
  ASSERT_TRUE(testutil::WaitFor([&] { return inside.load() == 3; }));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    server.SetActive(false);
    stopped = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(stopped.load());
  release = true;
  stopper.join();
  EXPECT_EQ(finished.load(), 3);
  for (auto& c : clients) c.join();
  server.DefaultPort = 0;
  server.SetActive(true);
  EXPECT_EQ(Exchange(server.BoundPort(), Request("GET", "/")).body, "done");
}

TEST(HttpText, CredentialsAndPaths) {
  std::string u, p;
  EXPECT_TRUE(web::ParseBasicAuth("Basic " + Base64("a:b:c"), u, p));
  EXPECT_EQ(u, "a");
  EXPECT_EQ(p, "b:c");
  EXPECT_TRUE(web::ParseBasicAuth("basic   " + Base64("nocolon"), u, p));
  EXPECT_EQ(u, "nocolon");
  EXPECT_EQ(p, "");
  EXPECT_FALSE(web::ParseBasicAuth("Digest abc", u, p));
  EXPECT_FALSE(web::ParseBasicAuth("Basic a*b", u, p));
  EXPECT_EQ(u, "");

  struct Case {
    const char* rel;
    bool ok;
    const char* out;
  } cases[] = {
      {"/a/b.css", true, "/w/a/b.css"}, {"a/./b/../c", true, "/w/a/c"}, {"/..", false, ""},
      {"a/../../w/x", false, ""},       {"//a//b", true, "/w/a/b"},     {"", true, "/w"},
      {"/a/..", true, "/w"},            {"...", true, "/w/..."},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(web::ResolveUnder("/w", c.rel, out), c.ok) << c.rel;
    if (c.ok) {
      EXPECT_EQ(out, c.out) << c.rel;
    }
  }
  std::string out;
  EXPECT_FALSE(web::ResolveUnder("/w", std::string("i.png\0x", 7), out));
  EXPECT_TRUE(platform::IsJsonNumber("-0.5e+3"));
  for (const char* s : {"", "-", "01", "1.", ".5", "+1", "1e", "NAN", "INF", "0x1", " 1", "1 "})
    EXPECT_FALSE(platform::IsJsonNumber(s)) << s;
  EXPECT_EQ(platform::JsonEscape(std::string("a\"\\\x01\t", 5)), "a\\\"\\\\\\u0001\\t");
  EXPECT_EQ(web::HtmlEscape("Плain"), "Плain");
  EXPECT_EQ(web::JsStringInAttr("a'b\"c\\\n"), "a\\'b&quot;c\\\\\\x0a");
}

}  // namespace
