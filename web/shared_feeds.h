// The live feeds as reply bodies shared between requests: built from one snapshot of the value
// texts and the names escaped once, rebuilt only after texts changed, handed to the HTTP
// server without a further copy.
#pragma once
#include <chrono>
#include <memory>
#include <string>

#include "web/http_server.h"

// How long a snapshot of the value texts is served while texts keep changing.
struct TSharedFeedTiming {
  std::chrono::milliseconds MaxAge{100};
};
extern TSharedFeedTiming Shared_feed_timing;

// The whole reply body (byte order mark and lines) of the feed of all tags, a scheme feed,
// "getval", "perem" or "alarms", byte for byte what the per-request builders give; null when
// the name is none of these or the feed yields nothing (the caller builds the reply itself).
std::shared_ptr<const TSharedBody> Shared_feed_body(const std::string& feed, const std::string& query);
