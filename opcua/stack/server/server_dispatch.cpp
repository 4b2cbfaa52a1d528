// The service table and the dispatcher: a row per service, and the steps every service
// opens with, taken here once for all before the service's handler runs.
#include <algorithm>

#include "opcua/stack/server/server_internal.h"

namespace ua {

// In this order, each answering its fault when it fails: the session, the subscription the
// request names, the request's own fields, the number of its operations.
template <class Req>
struct ServiceChecks {
  // A row that leaves this out asks for an activated session, so a service has to name a weaker
  // need to get one.
  SessionNeed session = SessionNeed::Activated;
  // The request's subscription id, looked up in the session.
  uint32_t Req::*subscription = nullptr;
  // Gives the fault of a field out of its range, else Good.
  std::function<StatusCode(const Req&)> fields = nullptr;
  // The request's operations: at least one, and at most the limit `atMost` (none when null).
  std::function<size_t(const Req&)> operations = nullptr;
  // Kept as a member pointer, not a number, because the table is shared by all servers: Serve
  // reads the limit from its own server's limits at each request.
  uint32_t ServerLimits::*atMost = &ServerLimits::maxNodesPerRequest;
};

namespace {

// Decodes a request whose type id has been read. When it is malformed, gives the fault and
// the request handle if at least the header could be read.
template <class T>
bool DecodeRequest(Decoder& d, T& req, StatusCode& error, uint32_t& handle) {
  // Reading moves the decoder, so a copy is kept at the first byte after the type id for the
  // second attempt below.
  Decoder copy = d;
  try {
    Reader r{d};
    r(req);
    return true;
  } catch (const DecodeError& e) {
    // The status is kept and the function goes on to look for the handle; the request itself may
    // be half filled and must not be used.
    error = e.status;
  } catch (const std::bad_alloc&) {
    error = status::BadOutOfMemory;
  }
  // The second pass reads the header alone. A message broken further on still yields its handle,
  // so the client can match the fault to its request; one broken within the header leaves 0.
  handle = 0;
  try {
    RequestHeader h;
    Reader r{copy};
    r(h);
    handle = h.requestHandle;
  } catch (...) {
  }
  return false;
}

// Captures only the member pointer, so the closure can stay in the table and be applied to each
// decoded request in turn.
template <class Req, class T>
std::function<size_t(const Req&)> OperationsIn(std::vector<T> Req::*list) {
  return [list](const Req& r) { return (r.*list).size(); };
}

// Both ends are allowed: with a max of 3 the values 0 to 3 pass, while -1 and 4 give the fault.
// The field is signed as decoded, hence the test below zero.
template <class Req>
std::function<StatusCode(const Req&)> Within(int32_t Req::*field, int32_t max, StatusCode fault) {
  return [=](const Req& r) { return r.*field < 0 || r.*field > max ? fault : status::Good; };
}

}  // namespace

// Hides the request type behind one common signature, so that services with different requests fit
// in one vector. Req is deduced from the handler alone: type_identity_t keeps the checks out of
// deduction, which is what lets a row pass them as a bare braced list.
template <class Req>
ServiceRow Server::Row(uint32_t requestType, uint32_t responseType, void (Server::*handler)(ServiceCall&, Req&),
                       std::type_identity_t<ServiceChecks<Req>> checks) {
  // Read out before the checks are moved into the closure.
  const SessionNeed session = checks.session;
  return ServiceRow{requestType, responseType, session,
                    [checks = std::move(checks), handler, responseType](Server& s, Connection& c, uint32_t requestId,
                                                                         Decoder& d) {
                      // The server comes in as an argument because the closure is built once and
                      // serves whichever server dispatches.
                      s.Serve(checks, handler, responseType, c, requestId, d);
                    }};
}

// The table is built on the first call, and the language guards that initialization against
// concurrent callers. It holds no state of a server, only types, handlers and member pointers.
const std::vector<ServiceRow>& Server::Services() {
  using S = Server;
  constexpr SessionNeed kNoSession = SessionNeed::None;
  static const std::vector<ServiceRow> rows = {
      Row(msg::GetEndpointsRequest, msg::GetEndpointsResponse, &S::OnGetEndpoints, {.session = kNoSession}),
      Row(msg::FindServersRequest, msg::FindServersResponse, &S::OnFindServers, {.session = kNoSession}),
      Row(msg::CreateSessionRequest, msg::CreateSessionResponse, &S::OnCreateSession, {.session = kNoSession}),
      // Activation looks its session up itself: it may take the session over from another channel.
      Row(msg::ActivateSessionRequest, msg::ActivateSessionResponse, &S::OnActivateSession,
          {.session = kNoSession}),
      Row(msg::CloseSessionRequest, msg::CloseSessionResponse, &S::OnCloseSession, {.session = SessionNeed::Any}),
      Row(msg::BrowseRequest, msg::BrowseResponse, &S::OnBrowse,
          {.operations = OperationsIn(&BrowseRequest::nodesToBrowse)}),
      Row(msg::BrowseNextRequest, msg::BrowseNextResponse, &S::OnBrowseNext,
          {.operations = OperationsIn(&BrowseNextRequest::continuationPoints)}),
      Row(msg::TranslateBrowsePathsToNodeIdsRequest, msg::TranslateBrowsePathsToNodeIdsResponse, &S::OnTranslate,
          {.operations = OperationsIn(&TranslateBrowsePathsToNodeIdsRequest::browsePaths)}),
      Row(msg::ReadRequest, msg::ReadResponse, &S::OnRead, {.operations = OperationsIn(&ReadRequest::nodesToRead)}),
      Row(msg::WriteRequest, msg::WriteResponse, &S::OnWrite,
          {.operations = OperationsIn(&WriteRequest::nodesToWrite)}),
      Row(msg::CreateSubscriptionRequest, msg::CreateSubscriptionResponse, &S::OnCreateSubscription, {}),
      Row(msg::ModifySubscriptionRequest, msg::ModifySubscriptionResponse, &S::OnModifySubscription,
          {.subscription = &ModifySubscriptionRequest::subscriptionId}),
      Row(msg::SetPublishingModeRequest, msg::SetPublishingModeResponse, &S::OnSetPublishingMode,
          {.operations = OperationsIn(&SetPublishingModeRequest::subscriptionIds), .atMost = nullptr}),
      Row(msg::DeleteSubscriptionsRequest, msg::DeleteSubscriptionsResponse, &S::OnDeleteSubscriptions,
          {.operations = OperationsIn(&DeleteSubscriptionsRequest::subscriptionIds), .atMost = nullptr}),
      Row(msg::CreateMonitoredItemsRequest, msg::CreateMonitoredItemsResponse, &S::OnCreateMonitoredItems,
          {.subscription = &CreateMonitoredItemsRequest::subscriptionId,
           .fields = Within(&CreateMonitoredItemsRequest::timestampsToReturn, 3, status::BadTimestampsToReturnInvalid),
           .operations = OperationsIn(&CreateMonitoredItemsRequest::itemsToCreate)}),
      Row(msg::ModifyMonitoredItemsRequest, msg::ModifyMonitoredItemsResponse, &S::OnModifyMonitoredItems,
          {.subscription = &ModifyMonitoredItemsRequest::subscriptionId,
           .fields = Within(&ModifyMonitoredItemsRequest::timestampsToReturn, 3, status::BadTimestampsToReturnInvalid),
           .operations = OperationsIn(&ModifyMonitoredItemsRequest::itemsToModify)}),
      Row(msg::SetMonitoringModeRequest, msg::SetMonitoringModeResponse, &S::OnSetMonitoringMode,
          {.subscription = &SetMonitoringModeRequest::subscriptionId,
           .fields = Within(&SetMonitoringModeRequest::monitoringMode, 2, status::BadMonitoringModeInvalid),
           .operations = OperationsIn(&SetMonitoringModeRequest::monitoredItemIds)}),
      Row(msg::DeleteMonitoredItemsRequest, msg::DeleteMonitoredItemsResponse, &S::OnDeleteMonitoredItems,
          {.subscription = &DeleteMonitoredItemsRequest::subscriptionId,
           .operations = OperationsIn(&DeleteMonitoredItemsRequest::monitoredItemIds)}),
      Row(msg::PublishRequest, msg::PublishResponse, &S::OnPublish, {}),
      Row(msg::RepublishRequest, msg::RepublishResponse, &S::OnRepublish,
          {.subscription = &RepublishRequest::subscriptionId}),
  };
  return rows;
}

// Runs one request from decoding to its handler. Every early return has sent a fault, so the
// handler runs only when each check of its row has passed, and the answer is then its own task.
template <class Req>
void Server::Serve(const ServiceChecks<Req>& checks, void (Server::*handler)(ServiceCall&, Req&),
                   uint32_t responseType, Connection& c, uint32_t requestId, Decoder& d) {
  Req req;
  StatusCode decodeError = 0;
  uint32_t decodeHandle = 0;
  if (!DecodeRequest(d, req, decodeError, decodeHandle)) return SendFault(c, requestId, decodeHandle, decodeError);
  // The handle is copied into the call, so Fault and the handlers can answer without the request
  // header.
  ServiceCall call{c, requestId, req.requestHeader.requestHandle, responseType};
  if (checks.session != SessionNeed::None) {
    // RequireSession sends the fault itself; sending another here would answer the request twice.
    call.session = RequireSession(c, requestId, req.requestHeader, checks.session == SessionNeed::Activated);
    if (!call.session) return;
  }
  if (checks.subscription) {
    // Dereferences the session, so a row that names a subscription must also need a session. The
    // rows that do so keep the default need.
    call.sub = FindSub(*call.session, req.*checks.subscription);
    if (!call.sub) return Fault(call, status::BadSubscriptionIdInvalid);
  }
  if (checks.fields) {
    if (const StatusCode fault = checks.fields(req); fault != status::Good) return Fault(call, fault);
  }
  if (checks.operations) {
    // An empty list is refused before the limit is looked at, also for rows without a limit, so
    // their handlers can count on at least one operation.
    const size_t n = checks.operations(req);
    if (n == 0) return Fault(call, status::BadNothingToDo);
    // The limit itself is still allowed: with a limit of 100, a request of 100 operations passes
    // and one of 101 is refused.
    if (checks.atMost && n > limits_.*checks.atMost) return Fault(call, status::BadTooManyOperations);
  }
  (this->*handler)(call, req);
}

// Reads the type id, finds the row and hands over the decoder, which then stands at the request
// header. Exceptions of the kinds caught below become faults here instead of reaching the caller.
void Server::Dispatch(Connection& c, uint32_t reqId, std::string_view body) {
  Decoder d(body, limits_.decode);
  NodeId type;
  try {
    type = d.NodeIdV();
  } catch (const DecodeError&) {
    // The handle lies behind the type id, so it cannot be reached when that id is unreadable; 0 is
    // sent in its place.
    return SendFault(c, reqId, 0, status::BadDecodingError);
  }
  const std::vector<ServiceRow>& rows = Services();
  auto row = rows.end();
  // Service ids are numeric ids of namespace 0. For another kind of id the row stays at the end
  // and the request is answered as unsupported, even if its number equals one in the table.
  if (type.ns == 0 && type.type == NodeId::Type::Numeric)
    row = std::find_if(rows.begin(), rows.end(), [&](const ServiceRow& r) { return r.requestType == type.num; });
  if (row == rows.end()) return SendFault(c, reqId, RequestHandleOf(body), status::BadServiceUnsupported);
  try {
    // Serve already answers a request that fails to decode, so these handlers are for what the
    // checks and the service's handler throw. bad_alloc must come before std::exception, its base,
    // or it would be reported as an internal error.
    row->serve(*this, c, reqId, d);
  } catch (const DecodeError& e) {
    SendFault(c, reqId, RequestHandleOf(body), e.status);
  } catch (const std::bad_alloc&) {
    SendFault(c, reqId, RequestHandleOf(body), status::BadOutOfMemory);
  } catch (const std::exception&) {
    SendFault(c, reqId, RequestHandleOf(body), status::BadInternalError);
  }
}

// Finds the session by the token in the request header. On null the fault has already been sent,
// and the caller must only return.
Session* Server::RequireSession(Connection& c, uint32_t reqId, const RequestHeader& h, bool mustBeActive) {
  auto it = sessions_.find(h.authenticationToken);
  if (it == sessions_.end()) {
    SendFault(c, reqId, h.requestHandle, status::BadSessionIdInvalid);
    return nullptr;
  }
  Session& s = *it->second;
  // Knowing the token is not enough: the session must belong to the connection the request came
  // on. This is tested before activation, so a foreign connection does not learn whether the
  // session is activated.
  if (s.connId != c.id) {
    SendFault(c, reqId, h.requestHandle, status::BadSecureChannelIdInvalid);
    return nullptr;
  }
  if (mustBeActive && !s.activated) {
    SendFault(c, reqId, h.requestHandle, status::BadSessionNotActivated);
    return nullptr;
  }
  // Only a request that passed the tests above counts as activity; a refused one leaves the time
  // as it was.
  s.lastActivityMs = nowMs_;
  return &s;
}

void Server::Fault(const ServiceCall& call, StatusCode code) {
  SendFault(call.c, call.requestId, call.requestHandle, code);
}

}  // namespace ua
