// Request heads as a peer may send them: where the head ends, and its request line, header
// fields and body framing; a head that is accepted names a path and frames its body one way.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "web/http_head.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const size_t end = web::HeadEnd(bytes);
  if (end > bytes.size()) std::abort();
  THttpRequestInfo req;
  const web::THttpHead h = web::ParseHead(end > 0 ? bytes.substr(0, end) : bytes, req);
  if (h.Error == 0) {
    if (req.Document.empty() || req.Command.empty()) std::abort();
    if (h.Chunked && h.ContentLength != 0) std::abort();
  }
  return 0;
}
