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

// Decodes a request whose type id has been read; answers a fault when it is malformed.
template <class T>
bool DecodeRequest(Decoder& d, T& req, StatusCode& error, uint32_t& handle) {
  Decoder copy = d;
  try {
    Reader r{d};
    r(req);
    return true;
  } catch (const DecodeError& e) {
    error = e.status;
  } catch (const std::bad_alloc&) {
    error = status::BadOutOfMemory;
  }
  handle = 0;
  try {
    RequestHeader h;
    Reader r{copy};
    r(h);
    handle = h.requestHandle;
  } catch (...) {
  }
  return false;
}

#define UA_DECODE_OR_FAULT(conn, reqId, dec, req)                   \
  do {                                                              \
    StatusCode decodeError_ = 0;                                    \
    uint32_t decodeHandle_ = 0;                                     \
    if (!DecodeRequest(dec, req, decodeError_, decodeHandle_)) {    \
      SendFault(conn, reqId, decodeHandle_, decodeError_);          \
      return;                                                       \
    }                                                               \
  } while (0)

// An operation list must hold between 1 and `max` entries; else `err` says why not.
template <class V>
bool CheckCount(const V& v, uint32_t max, StatusCode& err) {
  if (v.empty()) {
    err = status::BadNothingToDo;
    return false;
  }
  if (v.size() > max) {
    err = status::BadTooManyOperations;
    return false;
  }
  return true;
}

inline ResponseHeader ResponseFor(const RequestHeader& h, StatusCode result = status::Good) {
  ResponseHeader r;
  r.requestHandle = h.requestHandle;
  r.serviceResult = result;
  return r;
}

}  // namespace ua
