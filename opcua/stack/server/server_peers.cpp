// What a peer may hold before it logs in, and the failed log-ins of each peer address:
// a quarter of the connections per address, a full table making room by closing a connection
// not logged in, sessions waiting for activation per channel and per address, an
// address refused for a while after too many failed log-ins, the answers to failed log-ins
// paced as the host asks.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string_view>

#include "opcua/stack/server/server_internal.h"

namespace ua {

void Server::SetLoginAudit(LoginAuditCallback callback) {
  std::lock_guard lk(mu_);
  audit_ = callback;
}

bool Server::AddressRefused(const std::string& peer) {
  auto it = addresses_.find(peer);
  return it != addresses_.end() && it->second.refusedUntilMs > nowMs_;
}

void Server::SetLoginPace(LoginPaceCallback callback) {
  std::lock_guard lk(mu_);
  pace_ = callback;
}

void Server::SetShedReport(ShedReportCallback callback) {
  std::lock_guard lk(mu_);
  shedReport_ = callback;
}

bool Server::AdmitPeer(const std::string& peer) {
  if (AddressRefused(peer)) return false;
  const size_t perAddress = std::max<size_t>(1, limits_.maxConnections / 4);
  size_t held = 0;
  for (auto& [id, c] : connections_)
    if (c->peer == peer && ++held >= perAddress) return false;
  return connections_.size() < limits_.maxConnections || ShedOne(peer);
}

bool Server::ShedOne(const std::string& peer) {
  // Of the address with the most connections not logged in (the one whose oldest waited
  // longest among equals), the oldest; only for a newcomer whose address has none waiting or
  // at least two fewer: peers that reconnect at once neither shed a newcomer in the middle of
  // its log-in nor each other in turn. Connection ids grow with time.
  struct Waiting {
    size_t count = 0;
    uint64_t oldest = 0;
  };
  std::map<std::string_view, Waiting> byPeer;
  for (auto& [id, c] : connections_) {
    if (c->activeSessions) continue;
    Waiting& w = byPeer[c->peer];
    if (w.count++ == 0) w.oldest = id;
  }
  const Waiting* pick = nullptr;
  for (auto& [address, w] : byPeer)
    if (!pick || w.count > pick->count || (w.count == pick->count && w.oldest < pick->oldest)) pick = &w;
  if (!pick) return false;
  const auto mine = byPeer.find(peer);
  const size_t waiting = mine == byPeer.end() ? 0 : mine->second.count;
  if (waiting > 0 && waiting + 2 > pick->count) return false;
  const uint64_t victim = pick->oldest;
  ++shed_;
  if (shedFrom_.size() < 4096) shedFrom_.insert(connections_.at(victim)->peer);
  CloseConnection(victim);
  return true;
}

void Server::PaceFailedLogin(Connection& c) {
  if (!pace_) return;
  int32_t ms = 0;
  try {
    ms = pace_(c.peer.c_str());
  } catch (...) {
    return;
  }
  if (ms == 0) return;
  c.heldUntilMs = nowMs_ + (ms < 0 ? -static_cast<int64_t>(ms) : ms);
  c.closeWhenHeld = ms < 0;
}

void Server::PeerTimers(int64_t now) {
  for (auto& [id, c] : connections_) {
    if (!c->heldUntilMs || now < c->heldUntilMs) continue;
    c->heldUntilMs = 0;
    if (!c->closeWhenHeld) continue;
    // Refused without an answer: nothing that waited goes out.
    c->out.clear();
    c->outPos = 0;
    if (c->fd >= 0) ::close(c->fd);
    c->fd = -1;
    c->state = Connection::State::Closed;
  }
  if (shed_ > 0 && now >= nextShedReportMs_) {
    shedToReport_ = {shed_, static_cast<int32_t>(shedFrom_.size())};
    shed_ = 0;
    shedFrom_.clear();
    nextShedReportMs_ = now + 60000;
  }
}

bool Server::MaySessionWait(const Connection& c) const {
  if (c.sessions - c.activeSessions >= limits_.maxUnactivatedSessionsPerChannel) return false;
  const size_t perAddress = std::max<size_t>(limits_.maxUnactivatedSessionsPerChannel, limits_.maxSessions / 4);
  size_t waiting = 0;
  for (auto& [id, other] : connections_)
    if (other->peer == c.peer) waiting += other->sessions - other->activeSessions;
  return waiting < perAddress;
}

void Server::NoteFailedLogin(Connection& c, const std::string& user) {
  if (addresses_.size() >= limits_.maxAddressesTracked && !addresses_.count(c.peer)) {
    ForgetIdleAddresses(nowMs_);
    // Still full: the oldest record that refuses nothing makes room.
    for (auto it = addresses_.begin(); addresses_.size() >= limits_.maxAddressesTracked && it != addresses_.end();)
      it = it->second.refusedUntilMs > nowMs_ ? std::next(it) : addresses_.erase(it);
    if (addresses_.size() >= limits_.maxAddressesTracked) return;
  }
  AddressLogins& a = addresses_[c.peer];
  while (!a.failures.empty() && nowMs_ - a.failures.front() >= limits_.failedLoginWindowMs) a.failures.pop_front();
  a.failures.push_back(nowMs_);
  const auto count = static_cast<int32_t>(a.failures.size());
  auditQueue_.push_back(AuditEvent{c.peer, user, count, 0});
  if (a.failures.size() >= limits_.maxFailedLoginsPerAddress) {
    a.failures.clear();
    a.refusedUntilMs = nowMs_ + limits_.addressRefusalMs;
    auditQueue_.push_back(
        AuditEvent{c.peer, user, count, static_cast<int32_t>((limits_.addressRefusalMs + 999) / 1000)});
    Fail(c, status::BadUserAccessDenied, "too many failed logins from this address");
  }
}

void Server::ForgetIdleAddresses(int64_t now) {
  for (auto it = addresses_.begin(); it != addresses_.end();) {
    auto& a = it->second;
    while (!a.failures.empty() && now - a.failures.front() >= limits_.failedLoginWindowMs) a.failures.pop_front();
    it = a.failures.empty() && a.refusedUntilMs <= now ? addresses_.erase(it) : std::next(it);
  }
}

void Server::AfterUnlock() {
  std::vector<AuditEvent> events;
  LoginAuditCallback callback = nullptr;
  std::pair<int32_t, int32_t> shed{0, 0};
  ShedReportCallback shedReport = nullptr;
  bool trim = false;
  {
    std::lock_guard lk(mu_);
    events.swap(auditQueue_);
    callback = audit_;
    std::swap(shed, shedToReport_);
    shedReport = shedReport_;
    if (trimDue_ && nowMs_ - lastTrimMs_ >= 1000) {
      trim = true;
      trimDue_ = false;
      lastTrimMs_ = nowMs_;
    }
  }
  // The allocator keeps freed blocks of the server's thread in its own arena; the pages of
  // closed connections' buffers go back to the system instead of staying resident.
  if (trim) ::malloc_trim(0);
  if (shedReport && shed.first > 0) {
    try {
      shedReport(shed.first, shed.second);
    } catch (...) {
    }
  }
  if (!callback) return;
  for (const AuditEvent& e : events) {
    try {
      callback(e.peer.c_str(), e.user.data(), static_cast<int32_t>(e.user.size()), e.failures, e.refusedSeconds);
    } catch (...) {
    }
  }
}

}  // namespace ua
