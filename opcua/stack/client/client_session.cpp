/*
 * Takes a client session from endpoint discovery through creation and activation to its close,
 * over a connection it only refers to. Open asks for the endpoints, picks one without security,
 * creates the session, stores the token, nonce and certificate the server gave, and then runs
 * Activate. Activate builds the identity token from those stored values, so it depends on Open
 * having set them first. FillHeader puts the stored token into each request header. Close sends
 * its request only while active_ is set.
 */
#include "opcua/stack/client/client_session.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <cstdio>

#include "opcua/stack/common/crypto.h"

namespace ua {

namespace {

// The bytes are overwritten through OPENSSL_cleanse because the optimizer may drop a plain memset
// on a buffer that is not read again.
void Wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

std::string Hex32(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", v);
  return b;
}

// How a user-name token policy wants the password: rank 0 plain, higher is stronger, -1 a
// policy this client cannot serve.
struct PasswordForm {
  int rank = -1;
  RsaPadding padding = RsaPadding::OaepSha1;
  const char* algorithm = nullptr;
};

// An empty policy counts as plain because it means the endpoint's own policy, and Open only
// chooses endpoints with none. A URI ending in #Basic256Sha256 gives rank 4 with OAEP SHA-1; an
// unknown name keeps rank -1.
PasswordForm FormOf(const std::string& policyUri) {
  constexpr const char* kBase = "http://opcfoundation.org/UA/SecurityPolicy#";
  if (policyUri.empty() || policyUri == kSecurityPolicyNone) return {0, RsaPadding::OaepSha1, nullptr};
  if (policyUri.rfind(kBase, 0) != 0) return {};
  const std::string name = policyUri.substr(std::char_traits<char>::length(kBase));
  if (name == "Aes256_Sha256_RsaPss") return {5, RsaPadding::OaepSha256, kRsaOaepSha256};
  if (name == "Basic256Sha256") return {4, RsaPadding::OaepSha1, kRsaOaepSha1};
  if (name == "Aes128_Sha256_RsaOaep") return {3, RsaPadding::OaepSha1, kRsaOaepSha1};
  if (name == "Basic256") return {2, RsaPadding::OaepSha1, kRsaOaepSha1};
  if (name == "Basic128Rsa15") return {1, RsaPadding::Pkcs1, kRsaPkcs1};
  return {};
}

std::string HostName() {
  char buf[256] = {};
  // One byte is held back from the zeroed buffer, so a truncated name still ends in a null.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  return buf;
}

}  // namespace

void ClientSession::FillHeader(RequestHeader& h) {
  h.authenticationToken = authToken_;
  h.timestamp = Now();
  h.requestHandle = nextHandle_++;
  // Handle 0 is skipped on wrap-around: after 0xFFFFFFFF the next request gets 1.
  if (nextHandle_ == 0) nextHandle_ = 1;
  h.timeoutHint = static_cast<uint32_t>(limits_.requestTimeoutMs);
}

StatusCode ClientSession::Open(const ClientIdentity& identity, std::string& error) {
  // Evaluated anew for each call, so every step of Open gets the full request timeout rather than
  // a share of one.
  const auto deadline = [&] { return SteadyMs() + limits_.requestTimeoutMs; };
  GetEndpointsRequest ge;
  ge.endpointUrl = conn_.Url();
  GetEndpointsResponse ger;
  StatusCode st = Call(msg::GetEndpointsRequest, ge, msg::GetEndpointsResponse, ger, deadline());
  if (IsBad(st)) {
    error = "endpoints not given: " + Hex32(st);
    return st;
  }
  // Points into ger.endpoints, so ger must stay alive and unchanged until Activate returns.
  const EndpointDescription* endpoint = nullptr;
  for (const auto& e : ger.endpoints)
    if (e.securityPolicyUri == kSecurityPolicyNone && e.securityMode == 1) {
      endpoint = &e;
      break;
    }
  if (!endpoint) {
    error = "the server offers no endpoint without security";
    return status::BadSecurityPolicyRejected;
  }

  CreateSessionRequest cs;
  cs.clientDescription.applicationUri = "urn:" + HostName() + ":dedirar:client";
  cs.clientDescription.productUri = "urn:dedirar";
  cs.clientDescription.applicationName = LocalizedText("dedirar");
  cs.clientDescription.applicationType = 1;
  cs.endpointUrl = conn_.Url();
  cs.sessionName = "dedirar";
  cs.clientNonce = RandomBytes(32);
  cs.requestedSessionTimeout = limits_.sessionTimeoutMs;
  cs.maxResponseMessageSize = limits_.maxMessageSize;
  CreateSessionResponse csr;
  st = Call(msg::CreateSessionRequest, cs, msg::CreateSessionResponse, csr, deadline());
  if (IsBad(st)) {
    error = "session not created: " + Hex32(st);
    return st;
  }
  // Must be stored before Activate, whose request header carries this token.
  authToken_ = csr.authenticationToken;
  serverNonce_ = csr.serverNonce;
  serverCertificate_ = csr.serverCertificate.empty() ? endpoint->serverCertificate : csr.serverCertificate;
  st = Activate(identity, *endpoint, error);
  // Close does nothing unless active_ is set, so the flag is raised even though activation failed.
  if (IsBad(st)) {
    // The session that was made goes again.
    active_ = true;
    Close(nullptr);
  }
  return st;
}

StatusCode ClientSession::Activate(const ClientIdentity& identity, const EndpointDescription& endpoint,
                                   std::string& error) {
  ActivateSessionRequest req;
  UserNameIdentityToken user;
  if (!identity.byUserName) {
    const UserTokenPolicy* policy = nullptr;
    for (const auto& p : endpoint.userIdentityTokens)
      if (p.tokenType == 0) policy = &p;
    if (!policy) {
      error = "the server takes no anonymous log-in";
      return status::BadIdentityTokenRejected;
    }
    req.userIdentityToken = MakeExtensionObject(id::AnonymousIdentityToken, AnonymousIdentityToken{policy->policyId});
  } else {
    const UserTokenPolicy* policy = nullptr;
    // Starts at rank -1, so a policy this client cannot serve never wins. Ranks 0, 2 and 4 on
    // offer lead to 4; of equal ranks the first stays.
    PasswordForm form;
    for (const auto& p : endpoint.userIdentityTokens) {
      if (p.tokenType != 1) continue;
      PasswordForm f = FormOf(p.securityPolicyUri);
      if (f.rank > form.rank) {
        form = f;
        policy = &p;
      }
    }
    if (!policy) {
      error = "the server takes no log-in by user name";
      return status::BadIdentityTokenRejected;
    }
    user.policyId = policy->policyId;
    user.userName = identity.user;
    if (form.rank == 0) {
      user.password = identity.password;
    } else {
      // The secret block: its length, the password, then the server's last nonce.
      std::string block;
      Encoder e(block);
      // The length leaves out its own four bytes: an 8-byte password and a 32-byte nonce give 40
      // in a 44-byte block.
      e.UInt32(static_cast<uint32_t>(identity.password.size() + serverNonce_.size()));
      block += identity.password;
      block += serverNonce_;
      const bool ok = EncryptWithCertificate(serverCertificate_, block, form.padding, user.password);
      // Wiped before the result is looked at, so the failure path leaves no clear password in the
      // block either.
      Wipe(block);
      if (!ok) {
        error = "the password cannot be encrypted with the server's certificate";
        return status::BadCertificateInvalid;
      }
      user.encryptionAlgorithm = form.algorithm;
    }
    req.userIdentityToken = MakeExtensionObject(id::UserNameIdentityToken, user);
  }
  // Encoded here instead of through Post, which would pass a temporary to Send; the named body can
  // be wiped once it is sent.
  FillHeader(req.requestHeader);
  std::string body = EncodeMessage(msg::ActivateSessionRequest, req);
  const uint32_t id = conn_.Send(body, SteadyMs() + limits_.requestTimeoutMs);
  Wipe(body);
  Wipe(req.userIdentityToken.body);
  Wipe(user.password);
  if (!id) {
    error = conn_.Usable() ? "activation too large to send" : conn_.Failure();
    return status::BadConnectionClosed;
  }
  ActivateSessionResponse resp;
  const StatusCode st = Await(id, msg::ActivateSessionResponse, resp, SteadyMs() + limits_.requestTimeoutMs, nullptr);
  if (IsBad(st)) {
    error = "log-in refused: " + Hex32(st);
    return st;
  }
  serverNonce_ = resp.serverNonce;
  active_ = true;
  return status::Good;
}

// The flag drops before the request goes out, so a second call returns at once. The server's
// answer is not reported, and replies to other requests that arrive meanwhile go to `other`.
void ClientSession::Close(const MessageSink& other) {
  if (!active_) return;
  active_ = false;
  if (!conn_.Usable()) return;
  CloseSessionRequest req;
  req.deleteSubscriptions = true;
  CloseSessionResponse resp;
  Call(msg::CloseSessionRequest, req, msg::CloseSessionResponse, resp, SteadyMs() + limits_.closeTimeoutMs, other);
}

}  // namespace ua
