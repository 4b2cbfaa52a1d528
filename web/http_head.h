// The head of an HTTP/1.x request: where it ends in the received bytes, and its request line
// and header fields read into the request record with the framing of its body.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "web/http_server.h"

namespace web {

// Offset just past the blank line that ends a request head ("\r\n\r\n" or "\n\n"), leading
// empty lines allowed; 0 while the head is not whole.
size_t HeadEnd(std::string_view bytes);

struct THttpHead {
  int Error = 0;                // 0, or the status that refuses the request
  bool Chunked = false;         // Transfer-Encoding: chunked
  uint64_t ContentLength = 0;   // when not chunked
  bool ExpectContinue = false;  // "Expect: 100-continue" on HTTP/1.1
};

// Reads a whole head into `req` (Command, Document, QueryParams, Version, Headers). A head
// that cannot be read, or that frames its body twice (two different Content-Length values,
// or Content-Length beside Transfer-Encoding), gives Error 400; a transfer coding other than
// chunked 501; more than `maxHeaders` header fields 431.
THttpHead ParseHead(std::string_view head, THttpRequestInfo& req, size_t maxHeaders = 100);

}  // namespace web
