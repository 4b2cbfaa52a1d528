// Decoding of OPC UA messages from untrusted bytes: the first byte picks the structure, the
// rest is decoded as it; whatever decodes is encoded again and decoded once more.
#include <cstddef>
#include <cstdint>
#include <string>

#include "opcua/stack/common/ua_messages.h"
#include "opcua/stack/common/ua_transport.h"

namespace {

template <class T>
void RoundTrip(std::string_view bytes) {
  ua::DecodeLimits lim;
  lim.maxArrayLength = 10000;
  try {
    T v = ua::DecodeAs<T>(bytes, lim);
    std::string again = ua::EncodeAs(v);
    (void)ua::DecodeAs<T>(again, lim);
  } catch (const ua::DecodeError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 24) {
    case 0: RoundTrip<ua::ReadRequest>(bytes); break;
    case 1: RoundTrip<ua::WriteRequest>(bytes); break;
    case 2: RoundTrip<ua::BrowseRequest>(bytes); break;
    case 3: RoundTrip<ua::BrowseNextRequest>(bytes); break;
    case 4: RoundTrip<ua::TranslateBrowsePathsToNodeIdsRequest>(bytes); break;
    case 5: RoundTrip<ua::CreateSessionRequest>(bytes); break;
    case 6: RoundTrip<ua::ActivateSessionRequest>(bytes); break;
    case 7: RoundTrip<ua::CreateMonitoredItemsRequest>(bytes); break;
    case 8: RoundTrip<ua::ModifyMonitoredItemsRequest>(bytes); break;
    case 9: RoundTrip<ua::PublishRequest>(bytes); break;
    case 10: RoundTrip<ua::OpenSecureChannelRequest>(bytes); break;
    case 11: RoundTrip<ua::GetEndpointsRequest>(bytes); break;
    case 12: RoundTrip<ua::UserNameIdentityToken>(bytes); break;
    case 13: RoundTrip<ua::DataChangeFilter>(bytes); break;
    case 14: RoundTrip<ua::HelloMessage>(bytes); break;
    case 15: RoundTrip<ua::PublishResponse>(bytes); break;
    case 16: RoundTrip<ua::ReadResponse>(bytes); break;
    case 17: RoundTrip<ua::BrowseResponse>(bytes); break;
    case 18: RoundTrip<ua::CreateSessionResponse>(bytes); break;
    case 19: RoundTrip<ua::DataChangeNotification>(bytes); break;
    case 20: RoundTrip<ua::Variant>(bytes); break;
    case 21: RoundTrip<ua::DataValue>(bytes); break;
    case 22: RoundTrip<ua::DiagnosticInfo>(bytes); break;
    default:
      try {
        ua::SecureChunk c = ua::ParseSecureChunk(bytes);
        (void)c;
      } catch (const ua::DecodeError&) {
      }
      break;
  }
  return 0;
}
