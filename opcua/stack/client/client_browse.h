// The library's browse client: one anonymous session kept to the last server asked, the
// references of one node browsed (with the continuation points followed) and kept until freed;
// and the count of a server's endpoints.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "opcua/stack/client/client_session.h"

namespace ua {

class BrowseClient {
 public:
  explicit BrowseClient(const ClientLimits& limits = ClientLimits()) : limits_(limits) {}
  ~BrowseClient() { Disconnect(); }

  // The number of endpoints the server at `url` offers; negative when it cannot be asked.
  int32_t CountEndpoints(const std::string& url);
  // Browses the forward hierarchical references of `node`; 0 when done, else a bad status.
  int32_t Browse(const std::string& url, const NodeId& node);
  int32_t ResultCount();
  int32_t ReferenceCount(int32_t result);
  // "node id|browse name|display name|node class"; false when there is no such reference.
  bool ReferenceText(int32_t result, int32_t ref, std::string& out);
  void FreeResults();
  void Disconnect();

 private:
  bool Connect(const std::string& url);
  ClientLimits limits_;
  std::mutex mu_;
  CancelSignal cancel_;
  std::unique_ptr<ClientConnection> conn_;
  std::unique_ptr<ClientSession> session_;
  std::vector<BrowseResult> results_;
};

}  // namespace ua
