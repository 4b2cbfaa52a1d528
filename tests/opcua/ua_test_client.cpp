/*
 * Drives the client side of OPC UA binary over one blocking TCP socket, so that tests can send
 * both ordinary and odd traffic to a server. Calls build on each other: Connect, Hello, Open,
 * CreateSession, then one of the Activate methods. Open stores the channel and token ids that
 * Frame writes into later messages, and CreateSession stores the nonce and certificate that
 * ActivateUser encrypts with. The sequence and request counters are shared by the methods that
 * build frames, so building a frame changes state even if it is not sent.
 */
#include "tests/opcua/ua_test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "opcua/stack/common/crypto.h"
#include "tests/support/test_util.h"

namespace opcuatest {

using namespace ua;

UaTestClient::~UaTestClient() { Close(); }

bool UaTestClient::Connect(int port, const std::string& from) {
  Close();
  // seq_ is used before it is incremented and requestId_ after, so both are 1 in the first OPN of
  // a connection.
  seq_ = 1;
  requestId_ = 0;
  channelId = tokenId = 0;
  authToken = {};
  // Another loopback address as `from` stands for another peer.
  fd_ = testutil::ConnectFrom(port, from.c_str(), {.noDelay = true});
  return fd_ >= 0;
}

void UaTestClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool UaTestClient::SendRaw(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // send may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would kill the test process.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

namespace {
// Reads exactly n bytes before the deadline; false on time-out or close.
bool ReadExact(int fd, char* p, size_t n, std::chrono::steady_clock::time_point end) {
  size_t got = 0;
  while (got < n) {
    // The remaining time is recomputed on each pass, so a peer that trickles bytes cannot stretch
    // the deadline.
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    if (left <= 0) return false;
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, left) <= 0) continue;
    ssize_t r = ::recv(fd, p + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}
}  // namespace

// One deadline covers all chunks of a message. On failure type stays empty, though body may
// already hold earlier chunks, so callers must test type first.
Received UaTestClient::Receive(int timeoutMs) {
  Received out;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    char hdr[8];
    if (!ReadExact(fd_, hdr, 8, end)) return out;
    MessageHeader h = ParseHeader(hdr);
    std::string chunk(hdr, 8);
    chunk.resize(h.size);
    // The size field counts the 8-byte header: 28 means 20 more bytes. A value below 8 would wrap
    // the unsigned subtraction.
    if (h.size < 8 || !ReadExact(fd_, chunk.data() + 8, h.size - 8, end)) return out;
    std::string type(h.type, 3);
    if (type == "ERR" || type == "ACK") {
      out.type = type;
      out.body = chunk.substr(8);
      if (type == "ERR") out.error = DecodeAs<ErrorMessage>(out.body).error;
      return out;
    }
    SecureChunk c = ParseSecureChunk(chunk);
    if (type == "OPN") {
      out.type = type;
      out.body = std::string(c.body);
      return out;
    }
    // Bodies accumulate until the final chunk, so C, C, F comes back as one body.
    out.body.append(c.body);
    if (h.chunk == 'F') {
      out.type = type;
      return out;
    }
  }
}

// Pending bytes are read and dropped, since the close only shows after them. A reset counts as
// closed too.
bool UaTestClient::PeerClosed(int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[4096];
  while (std::chrono::steady_clock::now() < end) {
    pollfd pf{fd_, POLLIN, 0};
    if (::poll(&pf, 1, 50) <= 0) continue;
    ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
    if (r <= 0) return true;
  }
  return false;
}

bool UaTestClient::Hello(uint32_t receiveBufferSize, uint32_t maxMessageSize, uint32_t maxChunkCount) {
  HelloMessage h{0, receiveBufferSize, 65535, maxMessageSize, maxChunkCount, "opc.tcp://127.0.0.1/test"};
  SendRaw(FrameSimple("HEL", h));
  return Receive().type == "ACK";
}

bool UaTestClient::Open(uint32_t lifetimeMs, int32_t requestType) {
  OpenSecureChannelRequest req;
  req.requestHeader.requestHandle = ++handle_;
  req.requestType = requestType;
  req.securityMode = 1;
  req.requestedLifetime = lifetimeMs;
  std::string body = EncodeMessage(msg::OpenSecureChannelRequest, req);
  std::string out;
  AsymmetricSecurityHeader ah;
  ah.securityPolicyUri = kSecurityPolicyNone;
  std::string asym = EncodeAs(ah);
  // The size precedes the data, so it is summed first: header, channel id, security header,
  // sequence and request ids, body. With 59 and 100 bytes for the variable parts it is 179.
  WriteHeader(out, "OPN", 'F', static_cast<uint32_t>(8 + 4 + asym.size() + 8 + body.size()));
  Encoder e(out);
  e.UInt32(channelId);
  out += asym;
  e.UInt32(seq_++);
  e.UInt32(++requestId_);
  out += body;
  SendRaw(out);
  Received r = Receive();
  if (r.type != "OPN") return false;
  Decoder d(r.body);
  // The body starts with its type id, so another response type ends here with the old channel and
  // token ids kept.
  if (!d.NodeIdV().IsNumeric(0, msg::OpenSecureChannelResponse)) return false;
  OpenSecureChannelResponse resp;
  Reader rd{d};
  rd(resp);
  channelId = resp.securityToken.channelId;
  tokenId = resp.securityToken.tokenId;
  return true;
}

std::string UaTestClient::Frame(uint32_t typeId, const std::string& encodedRequest, uint32_t chunkSize,
                                const char* kind) {
  std::string body;
  Encoder e(body);
  e.NodeIdV(NodeId(0, typeId));
  body += encodedRequest;
  std::string out;
  BuildChunks(out, kind, channelId, tokenId, ++requestId_, body, chunkSize, seq_);
  return out;
}

// The fields take 24 bytes and filler the rest, so size must be at least 24; 100 gives 76 filler
// bytes.
std::string UaTestClient::UnfinishedChunk(uint32_t size) {
  std::string out;
  WriteHeader(out, "MSG", 'C', size);
  Encoder e(out);
  e.UInt32(channelId);
  e.UInt32(tokenId);
  e.UInt32(seq_++);
  // requestId_ is not advanced, so the next Frame call reuses this id.
  e.UInt32(requestId_ + 1);
  out.resize(size, 'x');
  return out;
}

bool UaTestClient::CreateSession(CreateSessionResponse* out) {
  CreateSessionRequest req;
  req.clientDescription.applicationUri = "urn:test:client";
  req.clientDescription.applicationType = 1;
  req.sessionName = "test";
  req.clientNonce = std::string(32, 'n');
  req.requestedSessionTimeout = sessionTimeoutMs;
  CreateSessionResponse resp;
  if (!Call(msg::CreateSessionRequest, req, resp)) return false;
  authToken = resp.authenticationToken;
  serverNonce = resp.serverNonce;
  serverCertificate = resp.serverCertificate;
  if (out) *out = resp;
  return true;
}

StatusCode UaTestClient::Activate(const ExtensionObject& token) {
  ActivateSessionRequest req;
  req.userIdentityToken = token;
  ActivateSessionResponse resp;
  StatusCode fault = 0;
  // A failed call that left fault at zero must not be returned as is, because zero means Good.
  if (!Call(msg::ActivateSessionRequest, req, resp, &fault)) return fault ? fault : status::BadCommunicationError;
  // A later ActivateUser must encrypt with the newest nonce.
  serverNonce = resp.serverNonce;
  return status::Good;
}

StatusCode UaTestClient::ActivateAnonymous() {
  return Activate(MakeExtensionObject(id::AnonymousIdentityToken, AnonymousIdentityToken{"anonymous"}));
}

StatusCode UaTestClient::ActivateUser(const std::string& user, const std::string& password, bool encrypt) {
  UserNameIdentityToken t;
  t.userName = user;
  if (!encrypt) {
    t.policyId = "username";
    t.password = password;
  } else {
    t.policyId = "username_basic256sha256";
    t.encryptionAlgorithm = kRsaOaepSha1;
    std::string block;
    Encoder e(block);
    // The length prefix covers password and nonce but not itself: 6 and 32 bytes give 38 in a
    // 42-byte block.
    e.UInt32(static_cast<uint32_t>(password.size() + serverNonce.size()));
    block += password + serverNonce;
    if (!EncryptWithCertificate(serverCertificate, block, RsaPadding::OaepSha1, t.password))
      return status::BadInternalError;
  }
  return Activate(MakeExtensionObject(id::UserNameIdentityToken, t));
}

}  // namespace opcuatest
