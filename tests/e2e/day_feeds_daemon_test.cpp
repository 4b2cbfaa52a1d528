// The real daemon serving a very large day: four clients fetch reg.json of a 100 MB journal at
// once; each gets the whole feed byte for byte, and the daemon's memory grows by far less than
// the journal (the feed is made from the file while it is sent).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/daemon_fixture.h"
#include "tests/support/project_writer.h"
#include "tests/support/test_util.h"
#include "tests/web/http_client.h"

namespace {

// A sanitizer's allocator keeps freed blocks in quarantine: the daemon's memory figures say
// something only in a plain build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kPlainAllocator = false;
#else
constexpr bool kPlainAllocator = true;
#endif

long StatusKb(int pid, const char* field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::string(field).size(), nullptr, 10);
  return 0;
}

// FNV-1a over a stream of bytes.
struct Digest {
  uint64_t h = 1469598103934665603ull, n = 0;
  void Add(std::string_view s) {
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    n += s.size();
  }
  bool operator==(const Digest& o) const { return h == o.h && n == o.n; }
};

// Journal line i: time, blank, event (with quotes, backslashes, tabs and Cyrillic text, every
// so often none), ended by LF or CR LF.
void JournalLine(size_t i, std::string& time, std::string& event, std::string& end) {
  char t[16];
  std::snprintf(t, sizeof t, "%02zu:%02zu:%02zu", i / 3600 % 24, i / 60 % 60, i % 60);
  time = t;
  event = "Котельная \"Юг\" Насос " + std::to_string(i % 97) + " Включение\tC:\\насос " + std::string(i % 41, 'x');
  if (i % 1000 == 7) event.clear();
  end = i % 3 == 0 ? "\r\n" : "\n";
}

void Escaped(Digest& d, const std::string& s) {
  for (char c : s) d.Add(c == '"' ? "\\\"" : c == '\\' ? "\\\\" : c == '\t' ? "\\t" : std::string_view(&c, 1));
}

// Reads one GET reply of Content-Length bytes, digesting the body as it arrives.
bool GetDigest(int port, const std::string& target, Digest& body, int& status) {
  const int fd = testutil::ConnectFrom(port, "127.0.0.1");
  if (fd < 0) return false;
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + webtest::BasicAuth("op", "pw") +
                          "Connection: close\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return false;
  }
  std::string buf(1 << 16, '\0'), head;
  uint64_t length = 0;
  bool inBody = false;
  for (;;) {
    const ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
    if (r <= 0) break;
    std::string_view got(buf.data(), static_cast<size_t>(r));
    if (!inBody) {
      head.append(got);
      const size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      status = std::atoi(head.c_str() + 9);
      const size_t cl = head.find("Content-Length: ");
      if (cl != std::string::npos) length = std::strtoull(head.c_str() + cl + 16, nullptr, 10);
      body.Add(std::string_view(head).substr(end + 4));
      inBody = true;
      continue;
    }
    body.Add(got);
  }
  ::close(fd);
  return inBody && body.n == length;
}

struct DayFeedsDaemon : testutil::DaemonTest {};

}  // namespace

TEST_F(DayFeedsDaemon, FourClientsOfAHundredMegabyteJournal) {
  const int web = testutil::FreeTcpPort();
  testproj::ProjectSpec p;
  p.UseWebServer_svg = true;
  p.Port_WebServ_svg = web;
  p.AddUser("op", "pw", true);
  testproj::WriteProject(p, app + "/main.gprutf8");

  // The journal of 15.01.2020, and the feed it must give, digested as they are made.
  const std::string folder = app + "/history/2020/01/15";
  ASSERT_TRUE(std::filesystem::create_directories(folder));
  Digest want;
  want.Add("\xEF\xBB\xBF[\n");
  {
    std::ofstream f(folder + "/reg.txt", std::ios::binary);
    std::string time, event, end, chunk;
    size_t bytes = 0;
    for (size_t i = 1; bytes < 100u * 1024 * 1024; ++i) {
      JournalLine(i, time, event, end);
      chunk += time + " " + event + end;
      bytes += time.size() + 1 + event.size() + end.size();
      if (i > 1) want.Add("  },\n");
      want.Add("  {\n    \"N\": \"" + std::to_string(i) + "\",\n    \"Время\": \"" + time + "\",\n    \"Событие\": \"");
      Escaped(want, event);
      want.Add("\"\n");
      if (chunk.size() > (1 << 20)) {
        f << chunk;
        chunk.clear();
      }
    }
    f << chunk;
    want.Add("  }\n]\n");
  }

  ASSERT_GT(StartDaemon(), 0);
  ASSERT_TRUE(WaitForFullStart());
  // The peak of the daemon's resident memory counts from here.
  std::ofstream(("/proc/" + std::to_string(pid) + "/clear_refs").c_str()) << "5";
  const long before = StatusKb(pid, "VmRSS:");
  ASSERT_GT(before, 0);

  Digest got[4];
  int status[4] = {};
  bool whole[4] = {};
  std::vector<std::thread> clients;
  for (int k = 0; k < 4; ++k)
    clients.emplace_back([&, k] { whole[k] = GetDigest(web, "/reg.json?p_year=2020&p_mounth=1&p_day=15", got[k], status[k]); });
  for (std::thread& t : clients) t.join();
  const long peak = StatusKb(pid, "VmHWM:");

  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(status[k], 200) << k;
    EXPECT_TRUE(whole[k]) << k;
    EXPECT_TRUE(got[k] == want) << "client " << k << ": " << got[k].n << " bytes, " << want.n << " wanted";
  }
  std::printf("daemon memory: %ld KiB before, %ld KiB at the peak of four 100 MB journals (%ld MiB more)\n", before, peak,
              (peak - before) / 1024);
  if (kPlainAllocator) {
    EXPECT_LE(peak - before, 64L * 1024) << "KiB";
  }
  EXPECT_EQ(StopDaemon(), 0);
}
