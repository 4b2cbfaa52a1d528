/*
 * Plays badly behaved peers against a server under test, on background threads that run until Stop
 * joins them. The peers hold unfinished messages, create session after session, or keep sockets
 * silent or nearly so. Each loop connects from the given source address, does its misbehaviour,
 * and adds to shared counters what the server accepted, refused or closed. Connections the server
 * drops are replaced, so the pressure lasts for the whole test.
 */
#include "tests/opcua/hostile_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "tests/opcua/ua_test_client.h"
#include "tests/support/test_util.h"

namespace opcuatest {

namespace {

constexpr uint32_t kChunk = 65535;

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Of the sockets, the ones the server has closed (what it sent before is read and dropped).
std::vector<size_t> ClosedByServer(const std::vector<int>& fds, int timeoutMs) {
  std::vector<pollfd> p;
  for (int fd : fds) p.push_back(pollfd{fd, POLLIN, 0});
  std::vector<size_t> closed;
  // Without sockets there is nothing to wait on; sleeping for the timeout keeps the caller's loop
  // from spinning.
  if (p.empty()) {
    Pause(timeoutMs);
    return closed;
  }
  if (::poll(p.data(), p.size(), timeoutMs) <= 0) return closed;
  char buf[4096];
  for (size_t k = 0; k < p.size(); ++k) {
    // Hang-ups and errors are reported by poll without being asked for, so any event counts here,
    // not only POLLIN.
    if (!p[k].revents) continue;
    ssize_t n = ::recv(p[k].fd, buf, sizeof buf, MSG_DONTWAIT);
    // 0 is an orderly close, and an error such as a reset counts as closed too; EAGAIN and EINTR
    // mean the socket is still open. Only one buffer is read per call, so a close behind more
    // pending data is found on a later pass.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) closed.push_back(k);
  }
  return closed;
}

}  // namespace

void HostilePeers::PartialChunks(const std::string& from, int connections, int chunks) {
  // At most eight threads share the connections, and the remainder goes to the first ones: 20
  // connections make four threads with 3 and four with 2.
  const int threads = std::max(1, std::min(8, connections));
  for (int t = 0; t < threads; ++t) {
    const int share = connections / threads + (t < connections % threads ? 1 : 0);
    threads_.emplace_back([this, from, share, chunks] {
      std::vector<std::unique_ptr<UaTestClient>> held;
      while (!Stopping()) {
        // Refills after the server has closed some. A refused attempt leaves this loop, so the
        // connections already held are still checked in between.
        while (static_cast<int>(held.size()) < share && !Stopping()) {
          auto c = std::make_unique<UaTestClient>();
          ++counts.connections;
          if (!c->Connect(port_, from) || !c->Hello() || !c->Open()) {
            ++counts.closedByServer;  // refused at once
            Pause(20);
            break;
          }
          // Counts only chunks that were sent. The client is kept even if a send fails; the check
          // below then finds the closed socket.
          for (int k = 0; k < chunks && !Stopping() && c->SendRaw(c->UnfinishedChunk(kChunk)); ++k) ++counts.chunks;
          held.push_back(std::move(c));
        }
        std::vector<int> fds;
        for (auto& c : held) fds.push_back(c->Fd());
        auto closed = ClosedByServer(fds, 50);
        // From the back, because erasing shifts later elements: with 1 and 3 closed, removing 1
        // first would make 3 point at the wrong one.
        for (auto it = closed.rbegin(); it != closed.rend(); ++it) {
          held.erase(held.begin() + static_cast<long>(*it));
          ++counts.closedByServer;
        }
      }
    });
  }
}

void HostilePeers::CreateSessions(const std::string& from, int periodMs) {
  threads_.emplace_back([this, from, periodMs] {
    UaTestClient c;
    bool open = false;
    while (!Stopping()) {
      if (!open) {
        ++counts.connections;
        open = c.Connect(port_, from) && c.Hello() && c.Open();
        if (!open) {
          Pause(periodMs);
          continue;
        }
      }
      ua::CreateSessionRequest req;
      // Ten minutes in milliseconds, and the loop never closes a session, so they pile up instead
      // of expiring during a short test.
      req.requestedSessionTimeout = 600000;
      ua::CreateSessionResponse resp;
      ua::StatusCode fault = 0;
      // Three outcomes: a reply is a created session, a fault is a refusal on a connection that
      // still works, and neither means the connection is gone and is opened anew on the next pass.
      if (c.Call(ua::msg::CreateSessionRequest, req, resp, &fault))
        ++counts.sessionsCreated;
      else if (fault)
        ++counts.sessionsRefused;
      else
        open = false, ++counts.closedByServer;
      Pause(periodMs);
    }
  });
}

void HostilePeers::IdleSockets(const std::string& from, int n, int reopenMs) {
  // Empty text switches sending off, so the 100 ms only sets how often closed sockets are looked
  // for.
  TrickleSockets(from, n, "", 100, reopenMs);
}

void HostilePeers::TrickleSockets(const std::string& from, int n, const std::string& text, int periodMs,
                                  int reopenMs) {
  threads_.emplace_back([this, from, n, text, periodMs, reopenMs] {
    struct Held {
      int fd;
      size_t next;
      std::chrono::steady_clock::time_point due;
    };
    std::vector<Held> held;
    auto reopen = std::chrono::steady_clock::now();
    while (!Stopping()) {
      const auto now = std::chrono::steady_clock::now();
      while (static_cast<int>(held.size()) < n && now >= reopen && !Stopping()) {
        ++counts.connections;
        int fd = testutil::ConnectFrom(port_, from.c_str());
        if (fd < 0) break;
        held.push_back(Held{fd, 0, now});
      }
      for (Held& h : held) {
        if (text.empty() || now < h.due) continue;
        (void)::send(h.fd, text.data() + h.next, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        // Advances even if the non-blocking send was dropped, and wraps, so the text repeats
        // without end.
        h.next = (h.next + 1) % text.size();
        h.due = now + std::chrono::milliseconds(periodMs);
      }
      std::vector<int> fds;
      for (const Held& h : held) fds.push_back(h.fd);
      // At most 100 ms per wait, so a long sending period does not delay noticing Stop.
      auto closed = ClosedByServer(fds, std::clamp(periodMs, 1, 100));
      for (auto it = closed.rbegin(); it != closed.rend(); ++it) {
        ::close(held[*it].fd);
        held.erase(held.begin() + static_cast<long>(*it));
        ++counts.closedByServer;
      }
      // One closed socket holds back refilling for all of them, giving the server reopenMs without
      // new connections.
      if (!closed.empty()) reopen = std::chrono::steady_clock::now() + std::chrono::milliseconds(reopenMs);
    }
    for (const Held& h : held) ::close(h.fd);
  });
}

void HostilePeers::Stop() {
  // Must precede the joins, as the loops end only when they see the flag.
  stop_ = true;
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

}  // namespace opcuatest
