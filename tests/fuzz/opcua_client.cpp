// The OPC UA client's decoding of a server's replies, from untrusted bytes. The first byte
// picks the way in: raw bytes into a subscribed client's connection (chunk framing, headers,
// assembly), the rest as the fields of a publish reply in one well-framed chunk, or as the
// fields of one of the replies of the connect; the tags' readings are taken afterwards.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "opcua/stack/client/client_session.h"
#include "opcua/stack/client/client_subscription.h"

namespace {

ua::ClientLimits Limits() {
  ua::ClientLimits l;
  l.decode.maxArrayLength = 10000;
  l.maxMessageSize = 1u << 20;
  l.receiveBufferSize = 1u << 20;
  return l;
}

// One MSG chunk of channel 1, token 1 carrying a reply of `typeId` with `fields`.
std::string Chunk(uint32_t typeId, std::string_view fields) {
  std::string body;
  ua::Encoder e(body);
  e.NodeIdV(ua::NodeId(0, typeId));
  body.append(fields);
  std::string out;
  uint32_t seq = 1;
  ua::BuildChunks(out, "MSG", 1, 1, 1, body, 1u << 20, seq);
  return out;
}

void FeedSubscribed(std::string_view bytes) {
  static const ua::ClientLimits limits = Limits();
  ua::CancelSignal cancel;
  std::vector<ua::ClientTag> tags(4);
  const int32_t codes[] = {0, 5, 10, 11};
  for (size_t k = 0; k < tags.size(); ++k) {
    tags[k].registered = true;
    tags[k].monitoredItemId = static_cast<uint32_t>(k + 1);
    tags[k].typeCode = codes[k];
  }
  ua::SubscribedClient client(limits, cancel, tags);
  client.AdoptForTest(5);
  client.FeedForTest(bytes);
  double sum = 0;
  for (const auto& t : tags) sum += t.d + t.i + (t.b ? 1 : 0) + t.status;
  (void)sum;
}

template <class Resp>
void Reply(uint32_t typeId, std::string_view fields) {
  static const ua::ClientLimits limits = Limits();
  Resp r;
  ua::DecodeReply(ua::ServiceMessage{1, typeId, fields}, typeId, r, limits.decode);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 12) {
    case 0: FeedSubscribed(bytes); break;
    case 1: FeedSubscribed(Chunk(ua::msg::PublishResponse, bytes)); break;
    case 2: FeedSubscribed(Chunk(ua::msg::ServiceFault, bytes)); break;
    case 3: Reply<ua::GetEndpointsResponse>(ua::msg::GetEndpointsResponse, bytes); break;
    case 4: Reply<ua::CreateSessionResponse>(ua::msg::CreateSessionResponse, bytes); break;
    case 5: Reply<ua::ActivateSessionResponse>(ua::msg::ActivateSessionResponse, bytes); break;
    case 6: Reply<ua::ReadResponse>(ua::msg::ReadResponse, bytes); break;
    case 7: Reply<ua::CreateSubscriptionResponse>(ua::msg::CreateSubscriptionResponse, bytes); break;
    case 8: Reply<ua::CreateMonitoredItemsResponse>(ua::msg::CreateMonitoredItemsResponse, bytes); break;
    case 9: Reply<ua::WriteResponse>(ua::msg::WriteResponse, bytes); break;
    case 10: Reply<ua::BrowseResponse>(ua::msg::BrowseResponse, bytes); break;
    case 11: Reply<ua::OpenSecureChannelResponse>(ua::msg::OpenSecureChannelResponse, bytes); break;
  }
  return 0;
}
