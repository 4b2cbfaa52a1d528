// The server's handling of untrusted requests on an open channel with an active session:
// the first bytes pick a service, the rest are its fields behind a valid request header.
// Each input gets a fresh server with a few variables and a subscription to publish from.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "opcua/stack/server/server.h"

namespace {

void Callback(int32_t) {}

struct Channel {
  explicit Channel(ua::Server& server) : s(server) {}
  ua::Server& s;
  uint32_t channelId = 0, tokenId = 0, seq = 1, requestId = 0;
  ua::NodeId token;

  std::string Feed(const std::string& bytes) { return s.FeedForTest(1, bytes); }

  std::string Message(uint32_t type, const std::string& fields, uint32_t chunk = 8192) {
    std::string body;
    ua::Encoder e(body);
    e.NodeIdV(ua::NodeId(0, type));
    ua::RequestHeader h;
    h.authenticationToken = token;
    h.requestHandle = ++requestId;
    ua::Writer w{e};
    w(h);
    body += fields;
    std::string out;
    ua::BuildChunks(out, "MSG", channelId, tokenId, requestId, body, chunk, seq);
    return out;
  }

  // A request's fields behind its header.
  template <class T>
  static std::string Fields(const T& req) {
    return ua::EncodeAs(req).substr(ua::EncodeAs(req.requestHeader).size());
  }

  // A response's body after its type id and header.
  template <class T>
  bool Decode(const std::string& out, T& v) {
    try {
      ua::SecureChunk c = ua::ParseSecureChunk(out);
      ua::Decoder d(c.body);
      d.NodeIdV();
      ua::Reader r{d};
      r(v);
      return true;
    } catch (...) {
      return false;
    }
  }

  bool Open() {
    ua::HelloMessage h{0, 65535, 65535, 0, 0, "opc.tcp://fuzz"};
    Feed(ua::FrameSimple("HEL", h));
    ua::OpenSecureChannelRequest req;
    req.securityMode = 1;
    req.requestedLifetime = 600000;
    std::string body = ua::EncodeMessage(ua::msg::OpenSecureChannelRequest, req);
    std::string out;
    ua::BuildChunks(out, "OPN", 0, 0, ++requestId, body, 65535, seq);
    ua::SecureChunk c;
    std::string resp = Feed(out);
    try {
      c = ua::ParseSecureChunk(resp);
      ua::Decoder d(c.body);
      d.NodeIdV();
      ua::OpenSecureChannelResponse r;
      ua::Reader rd{d};
      rd(r);
      channelId = r.securityToken.channelId;
      tokenId = r.securityToken.tokenId;
    } catch (...) {
      return false;
    }
    ua::CreateSessionResponse cs;
    ua::CreateSessionRequest csr;
    csr.requestedSessionTimeout = 60000;
    if (!Decode(Feed(Message(ua::msg::CreateSessionRequest, Fields(csr))), cs)) return false;
    token = cs.authenticationToken;
    ua::ActivateSessionRequest ar;
    ar.userIdentityToken = ua::MakeExtensionObject(ua::id::AnonymousIdentityToken, ua::AnonymousIdentityToken{"anonymous"});
    Feed(Message(ua::msg::ActivateSessionRequest, Fields(ar)));
    ua::CreateSubscriptionRequest sr;
    sr.requestedPublishingInterval = 20;
    Feed(Message(ua::msg::CreateSubscriptionRequest, Fields(sr)));
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  ua::Server server;
  server.Limits().decode.maxArrayLength = 5000;
  server.CreateTables(13, 3);
  server.AddGroup(80000, "varevazad");
  for (int i = 1; i <= 10; ++i) server.AddVariable(i, "T" + std::to_string(i), i % 2 ? 10 : 0, 80000, true, i < 8);
  for (int i = 1; i <= 10; ++i) server.SetValue(i % 2 ? 10 : 0, i, i, i, 0, 0, 0);
  server.ConfigureForTest(ua::AuthConfig{}, &Callback, nullptr);
  Channel ch(server);
  if (!ch.Open()) return 0;
  // Several requests in one input, split at each 0xFF 0xFE pair; the first byte picks a service.
  const std::vector<ua::ServiceRow>& services = ua::Server::Services();
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t pos = 0;
  for (int n = 0; n < 8 && pos + 1 < input.size(); ++n) {
    size_t end = input.find("\xff\xfe", pos + 1);
    if (end == std::string::npos) end = input.size();
    const uint32_t type = services[static_cast<uint8_t>(input[pos]) % services.size()].requestType;
    const uint32_t chunk = 200 + static_cast<uint8_t>(input[pos + 1]) * 64;
    ch.Feed(ch.Message(type, input.substr(pos + 2, end > pos + 2 ? end - pos - 2 : 0), chunk));
    server.SetValue(10, 1 + n, 0, n * 1.5, 0, 0, 0);
    server.TickForTest(ua::SteadyMs() + 1000 * (n + 1));
    pos = end + 2;
  }
  return 0;
}
