// Helpers shared by the server's service files.
#pragma once
#include "opcua/stack/server/server.h"

namespace ua {

// The request handle of a whole message body (type id first); 0 when it cannot be read.
inline uint32_t RequestHandleOf(std::string_view body) {
  try {
    Decoder d(body);
    d.NodeIdV();
    RequestHeader h;
    Reader r{d};
    r(h);
    return h.requestHandle;
  } catch (...) {
    return 0;
  }
}

template <class T>
void Server::SendResponse(Connection& c, uint32_t requestId, uint32_t encodingId, T& response) {
  response.responseHeader.timestamp = Now();
  SendBody(c, requestId, response.responseHeader.requestHandle, EncodeMessage(encodingId, response));
}

// A handler's answer, as its service's response.
template <class T>
void Server::Reply(const ServiceCall& call, T& response) {
  SendResponse(call.c, call.requestId, call.responseType, response);
}

// A subscription of the session; null when it has none of that id.
inline Subscription* FindSub(Session& s, uint32_t id) {
  auto it = s.subs.find(id);
  return it == s.subs.end() ? nullptr : it->second.get();
}

inline ResponseHeader ResponseFor(const RequestHeader& h, StatusCode result = status::Good) {
  ResponseHeader r;
  r.requestHandle = h.requestHandle;
  r.serviceResult = result;
  return r;
}

}  // namespace ua
