// A session on a client connection: the server's endpoints, the session's creation and
// activation (anonymous, or by user name with the password encrypted with the server's
// certificate when its token policy asks for it), requests answered by their replies, and the
// session's close.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "opcua/stack/client/client_connection.h"

namespace ua {

struct ClientIdentity {
  bool byUserName = false;
  std::string user;
  std::string password;  // the owner wipes it
};

// A reply decoded as `respType` (a fault gives its result); the reply's service result.
template <class Resp>
StatusCode DecodeReply(const ServiceMessage& m, uint32_t respType, Resp& resp, const DecodeLimits& limits) {
  try {
    Decoder d(m.body, limits);
    Reader r{d};
    if (m.typeId == msg::ServiceFault) {
      ServiceFault f;
      r(f);
      return IsBad(f.responseHeader.serviceResult) ? f.responseHeader.serviceResult : status::BadUnexpectedError;
    }
    if (m.typeId != respType) return status::BadUnknownResponse;
    r(resp);
    return resp.responseHeader.serviceResult;
  } catch (const DecodeError&) {
    return status::BadDecodingError;
  } catch (const std::bad_alloc&) {
    return status::BadOutOfMemory;
  }
}

class ClientSession {
 public:
  ClientSession(ClientConnection& conn, const ClientLimits& limits) : conn_(conn), limits_(limits) {}

  // Endpoints, CreateSession, ActivateSession; a bad status with the reason in `error`.
  StatusCode Open(const ClientIdentity& identity, std::string& error);
  bool Active() const { return active_; }

  // Sends a request with this session's header; gives its request id (0 when not sent).
  template <class Req>
  uint32_t Post(uint32_t reqType, Req& req) {
    FillHeader(req.requestHeader);
    return conn_.Send(EncodeMessage(reqType, req), SteadyMs() + limits_.requestTimeoutMs);
  }

  // One request and its reply (other replies meanwhile go to `other`); the reply's result,
  // or why there was none.
  template <class Req, class Resp>
  StatusCode Call(uint32_t reqType, Req& req, uint32_t respType, Resp& resp, int64_t deadlineMs,
                  const MessageSink& other = nullptr) {
    const uint32_t id = Post(reqType, req);
    if (!id) return conn_.Usable() ? status::BadRequestTooLarge : status::BadConnectionClosed;
    return Await(id, respType, resp, deadlineMs, other);
  }

  template <class Resp>
  StatusCode Await(uint32_t id, uint32_t respType, Resp& resp, int64_t deadlineMs, const MessageSink& other) {
    StatusCode result = status::BadTimeout;
    bool got = false;
    conn_.WaitUntil(deadlineMs, [&](const ServiceMessage& m) {
      if (m.requestId != id) {
        if (other) other(m);
        return false;
      }
      got = true;
      result = DecodeReply(m, respType, resp, limits_.decode);
      return true;
    });
    if (got) return result;
    if (!conn_.Usable()) return status::BadConnectionClosed;
    return status::BadTimeout;
  }

  // CloseSession (its subscriptions with it), waiting at most the close time.
  void Close(const MessageSink& other);

 private:
  void FillHeader(RequestHeader& h);
  StatusCode Activate(const ClientIdentity& identity, const EndpointDescription& endpoint, std::string& error);

  ClientConnection& conn_;
  const ClientLimits& limits_;
  NodeId authToken_;
  std::string serverNonce_;
  std::string serverCertificate_;
  uint32_t nextHandle_ = 1;
  bool active_ = false;
};

}  // namespace ua
