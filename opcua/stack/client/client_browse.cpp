/*
 * Asks servers for their endpoints and for the references of one node, one call at a time under
 * mu_. CountEndpoints uses a connection of its own, while Browse goes through Connect and leaves
 * the session open for the next browse of the same address. What a browse finds stays in results_,
 * where the index-based readers look it up until the next Browse or FreeResults empties it. The
 * lock is held through the network waits, so readers wait for a browse in progress.
 */
#include "opcua/stack/client/client_browse.h"

namespace ua {

namespace {
constexpr size_t kMaxReferences = 100000;
constexpr int kMaxBrowseNext = 1000;
}  // namespace

// GetEndpoints needs a secure channel but no session, so none is opened here. The kept connection
// and results_ stay untouched.
int32_t BrowseClient::CountEndpoints(const std::string& url) {
  std::lock_guard lk(mu_);
  ClientConnection conn(limits_, cancel_);
  std::string error;
  if (!conn.Open(url, error)) return -1;
  ClientSession session(conn, limits_);
  GetEndpointsRequest req;
  req.endpointUrl = url;
  GetEndpointsResponse resp;
  const StatusCode st = session.Call(msg::GetEndpointsRequest, req, msg::GetEndpointsResponse, resp,
                                     SteadyMs() + limits_.requestTimeoutMs);
  conn.Close();
  return IsBad(st) ? -1 : static_cast<int32_t>(resp.endpoints.size());
}

bool BrowseClient::Connect(const std::string& url) {
  // Reused only when connection, session and address all still fit; otherwise both objects are
  // dropped and built anew.
  if (conn_ && conn_->Usable() && session_ && session_->Active() && conn_->Url() == url) return true;
  Disconnect();
  conn_ = std::make_unique<ClientConnection>(limits_, cancel_);
  std::string error;
  if (conn_->Open(url, error)) {
    session_ = std::make_unique<ClientSession>(*conn_, limits_);
    if (!IsBad(session_->Open(ClientIdentity{}, error))) return true;
  }
  Disconnect();
  return false;
}

int32_t BrowseClient::Browse(const std::string& url, const NodeId& node) {
  std::lock_guard lk(mu_);
  results_.clear();
  if (!Connect(url)) return static_cast<int32_t>(status::BadConnectionClosed);
  BrowseRequest req;
  BrowseDescription bd;
  bd.nodeId = node;
  bd.browseDirection = 0;
  bd.referenceTypeId = NodeId(0, id::HierarchicalReferences);
  bd.includeSubtypes = true;
  bd.resultMask = 0x3F;
  req.nodesToBrowse.push_back(bd);
  BrowseResponse resp;
  StatusCode st =
      session_->Call(msg::BrowseRequest, req, msg::BrowseResponse, resp, SteadyMs() + limits_.requestTimeoutMs);
  // A bad status has its top bit set, so as int32_t it comes out negative and cannot be mistaken
  // for 0.
  if (IsBad(st) || resp.results.size() != 1) return static_cast<int32_t>(IsBad(st) ? st : status::BadUnknownResponse);
  BrowseResult all = std::move(resp.results[0]);
  std::string cp = all.continuationPoint;
  // Bounds a server that keeps handing out continuation points. The size is tested before each
  // request, so the last batch may carry the list past kMaxReferences.
  for (int k = 0; k < kMaxBrowseNext && !cp.empty() && all.references.size() < kMaxReferences; ++k) {
    BrowseNextRequest next;
    next.continuationPoints = {cp};
    BrowseNextResponse nr;
    st = session_->Call(msg::BrowseNextRequest, next, msg::BrowseNextResponse, nr,
                        SteadyMs() + limits_.requestTimeoutMs);
    if (IsBad(st) || nr.results.size() != 1) break;
    for (auto& r : nr.results[0].references) all.references.push_back(std::move(r));
    cp = nr.results[0].continuationPoint;
  }
  all.continuationPoint.clear();
  results_.push_back(std::move(all));
  return 0;
}

int32_t BrowseClient::ResultCount() {
  std::lock_guard lk(mu_);
  return static_cast<int32_t>(results_.size());
}

int32_t BrowseClient::ReferenceCount(int32_t result) {
  std::lock_guard lk(mu_);
  if (result < 0 || static_cast<size_t>(result) >= results_.size()) return -1;
  return static_cast<int32_t>(results_[static_cast<size_t>(result)].references.size());
}

bool BrowseClient::ReferenceText(int32_t result, int32_t ref, std::string& out) {
  std::lock_guard lk(mu_);
  if (result < 0 || static_cast<size_t>(result) >= results_.size()) return false;
  const auto& refs = results_[static_cast<size_t>(result)].references;
  if (ref < 0 || static_cast<size_t>(ref) >= refs.size()) return false;
  const ReferenceDescription& r = refs[static_cast<size_t>(ref)];
  out = r.nodeId.id.ToString() + "|" + r.browseName.name + "|" + r.displayName.text + "|" +
        std::to_string(r.nodeClass);
  return true;
}

void BrowseClient::FreeResults() {
  std::lock_guard lk(mu_);
  results_.clear();
}

// Takes no lock, because Connect calls it while Browse holds mu_, which is not recursive. The
// session was built on *conn_, so it is closed and dropped first.
void BrowseClient::Disconnect() {
  if (session_) session_->Close(nullptr);
  if (conn_) conn_->Close();
  session_.reset();
  conn_.reset();
}

}  // namespace ua
