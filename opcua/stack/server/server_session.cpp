// Discovery and sessions (create, activate with the user identity check,
// close).
#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "opcua/stack/server/server_internal.h"

namespace ua {

namespace {
constexpr const char* kPolicyAnonymous = "anonymous";
constexpr const char* kPolicyUserEncrypted = "username_basic256sha256";
constexpr const char* kPolicyUserPlain = "username";

// Wipes with OPENSSL_cleanse because the optimiser may drop a plain memset before clear(), and
// clear() alone leaves the characters in memory. Only size() bytes are overwritten, so call it
// before the string is shortened.
void Cleanse(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}
}  // namespace

// Builds the endpoint that the discovery answers and CreateSession share. The result has exactly
// one element whatever the input, which OnFindServers relies on when it takes element 0.
std::vector<EndpointDescription> Server::Endpoints(const std::string& url) const {
  const ServerInfo& info = space_.Info();
  EndpointDescription e;
  e.endpointUrl = url;
  // The caller's URL is echoed if it has the opc.tcp scheme and at most 4096 bytes; an empty,
  // foreign or longer one is replaced by this host's name and bound port.
  if (e.endpointUrl.rfind("opc.tcp://", 0) != 0 || e.endpointUrl.size() > 4096) {
    char host[256] = {};
    // One byte less than the buffer is offered, so the zeroed last byte still ends the string if
    // gethostname truncates without a terminator.
    if (gethostname(host, sizeof host - 1) != 0) std::snprintf(host, sizeof host, "localhost");
    e.endpointUrl = "opc.tcp://" + std::string(host) + ":" + std::to_string(boundPort_.load());
  }
  e.server.applicationUri = info.applicationUri;
  e.server.productUri = info.productUri;
  e.server.applicationName = LocalizedText(info.productName);
  e.server.applicationType = 0;
  e.server.discoveryUrls = {e.endpointUrl};
  if (keys_) e.serverCertificate = keys_->CertificateDer();
  e.securityMode = 1;
  e.securityPolicyUri = kSecurityPolicyNone;
  // The offers mirror CheckIdentity: with anonymous access on it refuses user names, with it off
  // it refuses anonymous tokens. The policy ids sent here are the strings it later compares, so
  // both places must change together.
  if (auth_.anonymous) {
    e.userIdentityTokens.push_back(UserTokenPolicy{kPolicyAnonymous, 0, "", "", ""});
  } else {
    // The password travels encrypted with the server's key when the client can do that,
    // in plain form otherwise.
    if (keys_)
      e.userIdentityTokens.push_back(UserTokenPolicy{kPolicyUserEncrypted, 1, "", "", kSecurityPolicyBasic256Sha256});
    e.userIdentityTokens.push_back(UserTokenPolicy{kPolicyUserPlain, 1, "", "", kSecurityPolicyNone});
  }
  e.transportProfileUri = kTransportProfileBinary;
  e.securityLevel = 0;
  return {e};
}

void Server::OnGetEndpoints(ServiceCall& call, GetEndpointsRequest& req) {
  GetEndpointsResponse resp;
  resp.responseHeader = ResponseFor(req.requestHeader);
  // An empty filter accepts the binary transport. When the client lists only other profiles it
  // still gets a normal response, with no endpoints in it.
  bool profileOk = req.profileUris.empty() ||
                   std::find(req.profileUris.begin(), req.profileUris.end(), kTransportProfileBinary) !=
                       req.profileUris.end();
  if (profileOk) resp.endpoints = Endpoints(req.endpointUrl.empty() ? call.c.endpointUrl : req.endpointUrl);
  Reply(call, resp);
}

void Server::OnFindServers(ServiceCall& call, FindServersRequest& req) {
  FindServersResponse resp;
  resp.responseHeader = ResponseFor(req.requestHeader);
  const std::string& uri = space_.Info().applicationUri;
  if (req.serverUris.empty() || std::find(req.serverUris.begin(), req.serverUris.end(), uri) != req.serverUris.end())
    resp.servers.push_back(Endpoints(req.endpointUrl.empty() ? call.c.endpointUrl : req.endpointUrl)[0].server);
  Reply(call, resp);
}

void Server::OnCreateSession(ServiceCall& call, CreateSessionRequest& req) {
  Connection& c = call.c;
  // Sessions waiting for their activation are few per channel and per address, so that
  // peers that never log in cannot fill the table.
  if (sessions_.size() >= limits_.maxSessions || !MaySessionWait(c)) return Fault(call, status::BadTooManySessions);
  auto s = std::make_unique<Session>();
  s->sessionId = NodeId::String(1, "Session" + std::to_string(nextSessionNumber_++));
  // This token, not sessionId, is the key of sessions_ and what later requests are looked up by.
  // The session id is a running number and easy to predict, so it must not be accepted in the
  // token's place.
  s->authToken = NodeId::Opaque(0, RandomBytes(32));
  s->name = req.sessionName.substr(0, 256);
  s->connId = c.id;
  double timeout = req.requestedSessionTimeout;
  // Zero, negative and NaN requests become 60000 ms before the clamp, because std::clamp cannot
  // bound a NaN.
  if (!(timeout > 0) || std::isnan(timeout)) timeout = 60000;
  s->timeoutMs = std::clamp(timeout, limits_.minSessionTimeoutMs, limits_.maxSessionTimeoutMs);
  s->lastActivityMs = s->createdMs = nowMs_;
  s->serverNonce = RandomBytes(32);
  s->maxResponseMessageSize = req.maxResponseMessageSize;
  // Counts sessions created on the channel, activated or not; activeSessions rises only in
  // OnActivateSession. DeleteSession and a move to another channel lower them again, so a new path
  // that drops a session must do the same.
  ++c.sessions;

  CreateSessionResponse resp;
  resp.responseHeader = ResponseFor(req.requestHeader);
  resp.sessionId = s->sessionId;
  resp.authenticationToken = s->authToken;
  resp.revisedSessionTimeout = s->timeoutMs;
  resp.serverNonce = s->serverNonce;
  if (keys_) resp.serverCertificate = keys_->CertificateDer();
  resp.serverEndpoints = Endpoints(req.endpointUrl.empty() ? c.endpointUrl : req.endpointUrl);
  resp.maxRequestMessageSize = limits_.maxMessageSize;
  NodeId token = s->authToken;
  sessions_[token] = std::move(s);
  Reply(call, resp);
}

// Sets identity only when it returns Good, and tried as soon as a user name has been decoded, so
// the caller can report who failed. An encrypted password is checked against the session's current
// serverNonce.
StatusCode Server::CheckIdentity(Session& s, const ExtensionObject& token, std::string& identity,
                                 std::string* tried) {
  const bool noToken = token.typeId.IsNull() && token.encoding == 0;
  if (token.typeId.ns != 0 || token.typeId.type != NodeId::Type::Numeric) return status::BadIdentityTokenInvalid;
  if (noToken || token.typeId.num == id::AnonymousIdentityToken) {
    if (!auth_.anonymous) return status::BadIdentityTokenRejected;
    if (!noToken) {
      // A malformed body throws DecodeError out of this function; OnActivateSession catches it and
      // answers BadIdentityTokenInvalid.
      auto t = DecodeAs<AnonymousIdentityToken>(token.body, limits_.decode);
      if (!t.policyId.empty() && t.policyId != kPolicyAnonymous) return status::BadIdentityTokenInvalid;
    }
    identity.clear();
    return status::Good;
  }
  if (token.typeId.num != id::UserNameIdentityToken) return status::BadIdentityTokenRejected;
  if (auth_.anonymous) return status::BadIdentityTokenRejected;
  UserNameIdentityToken t;
  try {
    t = DecodeAs<UserNameIdentityToken>(token.body, limits_.decode);
  } catch (const DecodeError&) {
    return status::BadIdentityTokenInvalid;
  }
  if (tried) *tried = t.userName;
  std::string password;
  if (t.encryptionAlgorithm.empty()) {
    if (t.policyId != kPolicyUserPlain) {
      Cleanse(t.password);
      return status::BadIdentityTokenInvalid;
    }
    password.swap(t.password);
  } else {
    const bool sha1 = t.encryptionAlgorithm == kRsaOaepSha1, sha256 = t.encryptionAlgorithm == kRsaOaepSha256;
    if ((!sha1 && !sha256) || !keys_ || t.policyId != kPolicyUserEncrypted) return status::BadIdentityTokenInvalid;
    std::string plain;
    if (!keys_->Decrypt(t.password, sha256, plain)) return status::BadIdentityTokenInvalid;
    // The block: a length, then the password followed by the server nonce of the session.
    const size_t nonceLen = s.serverNonce.size();
    // Tested first because plain.size() - 4 is unsigned and would wrap for a shorter block.
    bool ok = plain.size() >= 4;
    uint32_t len = 0;
    if (ok) {
      // The length is little-endian: bytes 26 00 00 00 in hex give 38. Going through uint8_t keeps
      // bytes above 127 from being sign-extended.
      len = static_cast<uint8_t>(plain[0]) | (static_cast<uint8_t>(plain[1]) << 8) |
            (static_cast<uint8_t>(plain[2]) << 16) | (static_cast<uint32_t>(static_cast<uint8_t>(plain[3])) << 24);
      // With a 32-byte nonce and a six-byte password len is 38, so plain must hold at least 42
      // bytes. A len below nonceLen would make the subtraction that splits the two parts wrap.
      ok = len <= plain.size() - 4 && len >= nonceLen;
    }
    if (ok) {
      std::string_view rest(plain.data() + 4, len);
      // Ties the block to the nonce last issued, so one built for an earlier nonce fails. rest is
      // a view into plain, hence the password is copied out before plain is wiped.
      ok = ConstantTimeEquals(rest.substr(len - nonceLen), s.serverNonce);
      if (ok) password.assign(rest.substr(0, len - nonceLen));
    }
    Cleanse(plain);
    if (!ok) return status::BadIdentityTokenInvalid;
  }
  // Both compared in full whatever the first gives, in constant time.
  const bool userOk = ConstantTimeEquals(t.userName, auth_.userName);
  const bool passwordOk = ConstantTimeEquals(password, auth_.password);
  Cleanse(password);
  if (!(userOk & passwordOk)) return status::BadUserAccessDenied;
  identity = t.userName;
  return status::Good;
}

void Server::OnActivateSession(ServiceCall& call, ActivateSessionRequest& req) {
  Connection& c = call.c;
  auto it = sessions_.find(req.requestHeader.authenticationToken);
  if (it == sessions_.end()) return Fault(call, status::BadSessionIdInvalid);
  Session& s = *it->second;
  // The first activation comes on the channel that created the session.
  if (!s.activated && s.connId != c.id) return Fault(call, status::BadSecureChannelIdInvalid);
  // An address refused after its failed log-ins logs in with no credentials meanwhile.
  if (AddressRefused(c.peer)) return Fail(c, status::BadUserAccessDenied, "address refused after failed logins");
  std::string identity, tried;
  StatusCode st;
  try {
    st = CheckIdentity(s, req.userIdentityToken, identity, &tried);
  } catch (const DecodeError&) {
    st = status::BadIdentityTokenInvalid;
  }
  if (IsBad(st)) {
    Fault(call, st);
    // A user-name token that failed counts against its address (told to the host, and
    // too many refuse the address for a while); its answer goes out when the host's pace
    // allows.
    if (req.userIdentityToken.typeId.IsNumeric(0, id::UserNameIdentityToken)) {
      // tried is still empty here if the token was refused before its user name was decoded.
      NoteFailedLogin(c, tried);
      PaceFailedLogin(c);
    }
    // Guessing passwords costs a new connection every few tries.
    if (++c.failedLogins >= limits_.maxFailedLogins) Fail(c, status::BadUserAccessDenied, "too many failed logins");
    return;
  }
  // A session may change its user on its own channel but not while moving to another. Checked
  // before any counter is touched, so a refusal leaves both channels as they were.
  if (s.activated && s.connId != c.id && identity != s.identity)
    return Fault(call, status::BadIdentityChangeNotSupported);
  if (s.connId != c.id) {
    // The session moves to this channel; what waited on the old one is dropped.
    if (Connection* old = FindConnection(s.connId)) {
      // The zero tests keep the counters from wrapping. When its last session leaves, the old
      // channel starts its sessionless time.
      if (s.activated && old->activeSessions) --old->activeSessions;
      if (old->sessions && --old->sessions == 0) old->sessionlessSinceMs = nowMs_;
    }
    std::erase_if(s.publishQueue, [&](const PendingPublish& p) { return p.connId != c.id; });
    s.connId = c.id;
    ++c.sessions;
    if (s.activated) ++c.activeSessions;
  }
  // Must run before activated is set: a first activation is counted here, a moved session in the
  // block above, and a repeat on the same channel not at all.
  if (!s.activated) ++c.activeSessions;
  s.activated = true;
  s.identity = identity;
  // Each successful activation replaces the nonce, and the client must use the new one from this
  // response in its next encrypted token.
  s.serverNonce = RandomBytes(32);
  s.lastActivityMs = nowMs_;
  ActivateSessionResponse resp;
  resp.responseHeader = ResponseFor(req.requestHeader);
  resp.serverNonce = s.serverNonce;
  Reply(call, resp);
}

void Server::OnCloseSession(ServiceCall& call, CloseSessionRequest& req) {
  // An unknown token is ignored, so the answer is the same either way. The session is gone after
  // this call, so call.session must not be used below.
  DeleteSession(req.requestHeader.authenticationToken);
  CloseSessionResponse resp;
  resp.responseHeader = ResponseFor(req.requestHeader);
  Reply(call, resp);
}

void Server::DeleteSession(const NodeId& authToken) {
  auto it = sessions_.find(authToken);
  if (it == sessions_.end()) return;
  Session& s = *it->second;
  // The ids are copied first because DeleteSubscription erases from s.subs, which would invalidate
  // the iterator of a loop running over it.
  std::vector<uint32_t> subs;
  for (auto& [sid, sub] : s.subs) subs.push_back(sid);
  for (uint32_t sid : subs) DeleteSubscription(s, sid);
  for (auto& p : s.publishQueue)
    if (Connection* c = FindConnection(p.connId)) SendFault(*c, p.requestId, p.requestHandle, status::BadSessionClosed);
  if (Connection* c = FindConnection(s.connId)) {
    if (s.activated && c->activeSessions) --c->activeSessions;
    if (c->sessions && --c->sessions == 0) c->sessionlessSinceMs = nowMs_;
  }
  // Comes last, since s refers to the object destroyed here.
  sessions_.erase(it);
}

}  // namespace ua
