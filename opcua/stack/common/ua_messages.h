// Service requests and responses of the OPC UA binary protocol, each described once by its
// fields (Serialize) so that the same description decodes and encodes it.
#pragma once
#include <string>

#include "opcua/stack/common/ua_messages_base.h"
#include "opcua/stack/common/ua_messages_subscription.h"
#include "opcua/stack/common/ua_messages_view.h"

namespace ua {

// A whole service message body: the encoding id of its type, then its fields.
template <class T>
std::string EncodeMessage(uint32_t encodingId, const T& v) {
  std::string out;
  Encoder e(out);
  e.NodeIdV(NodeId(0, encodingId));
  Writer w{e};
  w(v);
  return out;
}

}  // namespace ua
