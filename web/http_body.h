// Request bodies: read after the head, Content-Length or chunked, kept, streamed to a sink or
// dropped, while the peer keeps sending at the server's least rate.
#pragma once
#include <cstdint>
#include <string>

#include "web/http_connections.h"
#include "web/http_server.h"

namespace web {

// Where a body goes: into `text`, to `sink`, or nowhere (both null: read and dropped).
struct TBodyTarget {
  std::string* text = nullptr;
  THttpBodySink* sink = nullptr;
};

// The body gate. A request whose head is whole but whose body has not come waits with the
// watcher, holding no worker, until min(its length, kBodyGateBytes) body bytes are in hand (a
// chunked body: that many, or its end); a peer that sends too little within BodyWindowMs is
// closed there. "100 Continue" is sent at the gate. A body over MaxBodyBytes, a whole body and
// a head that will be refused pass at once.
inline constexpr uint64_t kBodyGateBytes = 32 * 1024;
// Called with the connection's head whole in c.in: true when the request waits at the gate
// (c.gate set, c.deadline the gate's end), false when it may go to a worker now.
bool AtBodyGate(THttpConn& c, const THttpServerLimits& limits);
// True once a waiting request's body bytes are in hand (in the kernel's buffer or c.in).
bool BodyGateOpen(const THttpConn& c);

// Reads a request body, starting with what c.in holds. Gives 0, 413 when it is longer than
// the limits' MaxBodyBytes, 400 when the chunks cannot be read, -1 when the peer closed or
// failed, the server stops, or a window of BodyWindowMs brought fewer bytes than
// MinBodyBytesPerSecond asks (whatever length the head declared).
int ReceiveBody(THttpConn& c, bool chunked, uint64_t length, const THttpServerLimits& limits, TBodyTarget to,
                const THttpConnections& server);

}  // namespace web
