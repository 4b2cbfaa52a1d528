// The answer to a failed login on either HTTP server, paced over all addresses (TLoginPacer).
#pragma once
#include "core/login_guard.h"
#include "web/http_server.h"

namespace web {

// The reply waits for the failure's turn (no worker waits with it). Gives true when the
// failure is refused instead (429 set); false when the caller sends its challenge as usual.
inline bool PaceFailure(const TLoginPacer::TTurn& turn, THttpResponseInfo& resp) {
  resp.NotBefore = turn.at;
  if (!turn.refused) return false;
  resp.ResponseNo = 429;
  return true;
}

}  // namespace web
