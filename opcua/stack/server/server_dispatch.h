// The services the server answers, one row each. The dispatcher takes the steps every
// service opens with (decode the request, find the session, find the subscription, check
// the operation count) from the row, so a handler does only its own work.
#pragma once
#include <cstdint>
#include <functional>

#include "opcua/stack/common/ua_binary.h"

namespace ua {

class Server;
struct Connection;
struct Session;
struct Subscription;

// What a service needs of the request's session before its handler runs.
enum class SessionNeed : uint8_t {
  None,       // discovery, and the services that create or activate a session
  Any,        // a session of this channel, activated or not
  Activated,  // an activated session of this channel
};

// One request on its way through a handler: where to answer, and what the opening steps
// found.
struct ServiceCall {
  Connection& c;
  uint32_t requestId = 0;
  uint32_t requestHandle = 0;
  uint32_t responseType = 0;      // encoding id of the service's response
  Session* session = nullptr;     // unless the service needs none
  Subscription* sub = nullptr;    // for services on one subscription
};

// The opening steps of one service (defined with the table).
template <class Req>
struct ServiceChecks;

struct ServiceRow {
  uint32_t requestType = 0;
  uint32_t responseType = 0;
  SessionNeed session = SessionNeed::Activated;
  // Decodes the request (its type id has been read), takes the opening steps, runs the handler.
  std::function<void(Server&, Connection&, uint32_t requestId, Decoder&)> serve;
};

}  // namespace ua
