// A small OPC UA client on our own codec, for what node-opcua will not send: malformed and
// oversized messages, plain passwords, wrong tokens, idle channels.
#pragma once
#include <cstdint>
#include <string>

#include "opcua/stack/common/ua_messages.h"
#include "opcua/stack/common/ua_transport.h"

namespace opcuatest {

struct Received {
  std::string type;  // "ACK", "ERR", "OPN", "MSG", "" (nothing, or the peer closed)
  std::string body;  // MSG/OPN: the whole message body (type id first); ERR/ACK: the payload
  ua::StatusCode error = 0;  // ERR
};

class UaTestClient {
 public:
  ~UaTestClient();
  // From `from` (an address of 127.0.0.0/8) when given; a client may connect again.
  bool Connect(int port, const std::string& from = "");
  void Close();
  bool PeerClosed(int timeoutMs = 5000);  // waits until the server closes the connection
  int Fd() const { return fd_; }

  bool SendRaw(const std::string& bytes);  // false when not all of it went
  Received Receive(int timeoutMs = 10000);

  bool Hello(uint32_t receiveBufferSize = 65535, uint32_t maxMessageSize = 0, uint32_t maxChunkCount = 0);
  bool Open(uint32_t lifetimeMs = 600000, int32_t requestType = 0);
  // One chunk of `size` bytes (header included) of a message that is not finished: kind 'C',
  // the next request's id, the next sequence number.
  std::string UnfinishedChunk(uint32_t size);
  // The chunks of one request, without sending them (for tests that tamper with them).
  std::string Frame(uint32_t typeId, const std::string& encodedRequest, uint32_t chunkSize = 65535,
                    const char* kind = "MSG");
  template <class Req>
  std::string Encode(Req& req) {
    req.requestHeader.authenticationToken = authToken;
    req.requestHeader.requestHandle = ++handle_;
    req.requestHeader.timestamp = ua::Now();
    return ua::EncodeAs(req);
  }
  // Sends a request and gives the response body; `fault` gets a ServiceFault's result.
  template <class Req, class Resp>
  bool Call(uint32_t reqType, Req& req, Resp& resp, ua::StatusCode* fault = nullptr) {
    SendRaw(Frame(reqType, Encode(req)));
    return ReadResponse(resp, fault);
  }
  template <class Resp>
  bool ReadResponse(Resp& resp, ua::StatusCode* fault = nullptr, int timeoutMs = 10000) {
    Received r = Receive(timeoutMs);
    if (r.type != "MSG") return false;
    ua::Decoder d(r.body);
    ua::NodeId type = d.NodeIdV();
    ua::Reader rd{d};
    if (type.IsNumeric(0, ua::msg::ServiceFault)) {
      ua::ServiceFault f;
      rd(f);
      if (fault) *fault = f.responseHeader.serviceResult;
      return false;
    }
    rd(resp);
    if (fault) *fault = resp.responseHeader.serviceResult;
    return true;
  }

  bool CreateSession(ua::CreateSessionResponse* out = nullptr);
  // Activation with an anonymous or a user-name token; the password in plain form or
  // encrypted with the server certificate (RSA-OAEP) as the Basic256Sha256 policy asks.
  ua::StatusCode ActivateAnonymous();
  ua::StatusCode ActivateUser(const std::string& user, const std::string& password, bool encrypt);

  ua::NodeId authToken;
  std::string serverNonce;
  std::string serverCertificate;
  uint32_t channelId = 0;
  uint32_t tokenId = 0;
  double sessionTimeoutMs = 60000;

 private:
  ua::StatusCode Activate(const ua::ExtensionObject& token);
  int fd_ = -1;
  uint32_t seq_ = 1;
  uint32_t requestId_ = 0;
  uint32_t handle_ = 0;
};

}  // namespace opcuatest
