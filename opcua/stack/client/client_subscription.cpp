/*
 * Keeps a list of tags up to date from a server through one subscription, and writes single values
 * back. Connect opens the connection and session, reads the server's limits and the nodes' data
 * types, creates the subscription with a monitored item for each registered tag, and sends the
 * first publish requests. After that the caller must keep calling Publish, which reads what has
 * arrived, passes it through sink_ to OnMessage, and replaces the publish requests that were
 * answered. A tag's index is its client handle, which is how a change finds its tag. Once lost_ is
 * set, Publish only returns it until Connect or AdoptForTest clears it.
 */
#include "opcua/stack/client/client_subscription.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace ua {

// ---- types -----------------------------------------------------------------------------------

BuiltinType BuiltinOfDataType(const NodeId& dt) {
  // Null stands for a type that is not known. TypeCodeOf then reports a double, and WriteValueOf
  // falls back on the type of the last value received.
  if (dt.ns != 0 || dt.type != NodeId::Type::Numeric) return BuiltinType::Null;
  const uint32_t n = dt.num;
  // In namespace 0 the ids 1 to 25 equal the built-in type numbers, so id 6 is Int32 and 11 is
  // Double. BaseDataType lies in that range but permits any type, so it is left to the switch.
  if (n >= 1 && n <= 25 && n != id::BaseDataType) return static_cast<BuiltinType>(n);
  switch (n) {
    case id::Enumeration:
    case 256:  // IdType
    case 257:  // NodeClass
    case 851:  // RedundancySupport
    case 852:  // ServerState
      return BuiltinType::Int32;
    case id::Duration:
      return BuiltinType::Double;
    case id::UtcTime:
      return BuiltinType::DateTime;
    case 288:  // IntegerId
    case 289:  // Counter
      return BuiltinType::UInt32;
    default:
      return BuiltinType::Null;  // Number, Integer, BaseDataType, structures, others' types
  }
}

// Types whose whole range fits 32 signed bits become Int32, and wider numbers become a double: a
// UInt32 of 3000000000 would overflow an int32_t. Types that are not numbers get their built-in
// number less one, so String, 12, gives 11.
int32_t TypeCodeOf(BuiltinType t) {
  switch (t) {
    case BuiltinType::Boolean:
      return kTypeBoolean;
    case BuiltinType::SByte:
    case BuiltinType::Byte:
    case BuiltinType::Int16:
    case BuiltinType::UInt16:
    case BuiltinType::Int32:
      return kTypeInt32;
    case BuiltinType::Null:
    case BuiltinType::UInt32:
    case BuiltinType::Int64:
    case BuiltinType::UInt64:
    case BuiltinType::Float:
    case BuiltinType::Double:
      return kTypeDouble;
    default:
      return static_cast<int32_t>(t) - 1;
  }
}

namespace {

// The number a scalar of a numeric or Boolean type holds, and whether it is a whole number
// (`whole`, when it fits 64 bits); false for anything else.
bool NumberOf(const Variant& v, double& x, int64_t& whole, bool& isWhole) {
  if (v.IsScalar() && v.type == BuiltinType::Boolean) {
    x = v.ints[0] ? 1 : 0;
  } else if (!NumericValue(v, x)) {
    return false;
  }
  // The bound lies just under 2^63, about 9.223e18, so the cast below cannot overflow. NaN and
  // infinities fail the first test, and larger UInt64 values count as not whole.
  isWhole = std::isfinite(x) && std::trunc(x) == x && std::fabs(x) < 9.2e18;
  whole = isWhole ? static_cast<int64_t>(x) : 0;
  return true;
}

}  // namespace

// Leaves the node, its registration and the types learned earlier alone. With monitoredItemId at
// 0, ApplyDataChanges passes the tag over until a new item is created.
void ClientTag::Forget() {
  monitoredItemId = 0;
  changed = false;
  status = status::BadWaitingForInitialData;
  b = false;
  i = 0;
  d = 0;
  sourceTs = serverTs = 0;
}

// Each early return leaves d, b and i at their previous values, so the status must be checked
// before they are used. The changed flag is set in every case, bad status included.
void ApplyValue(ClientTag& t, const DataValue& dv) {
  t.changed = true;
  t.status = dv.hasStatus ? dv.status : status::Good;
  t.sourceTs = dv.hasSourceTimestamp ? dv.sourceTimestamp : 0;
  t.serverTs = dv.hasServerTimestamp ? dv.serverTimestamp : 0;
  if (IsBad(t.status)) return;  // the value, if any, is not usable
  if (!dv.hasValue || dv.value.IsNull()) {
    t.status = status::BadNoData;
    return;
  }
  // Recorded before any conversion, so that a write to a node of unknown type can still use it.
  t.lastValueType = dv.value.type;
  // A tag of any other type code gets its status, timestamps and value type, but no number.
  if (t.typeCode != kTypeBoolean && t.typeCode != kTypeInt32 && t.typeCode != kTypeDouble) return;
  double x = 0;
  int64_t whole = 0;
  bool isWhole = false;
  if (!NumberOf(dv.value, x, whole, isWhole)) {
    t.status = status::BadTypeMismatch;
    return;
  }
  // An Int32 tag refuses 2.5 and 3000000000 alike rather than rounding or cutting them.
  if (t.typeCode == kTypeInt32 && (!isWhole || whole < INT32_MIN || whole > INT32_MAX)) {
    t.status = status::BadOutOfRange;
    return;
  }
  t.d = x;
  t.b = x != 0;
  // 2.9 gives i = 2 and b = true. 3e9 gives i = 0, as does NaN, for which both comparisons are
  // false; without the check the cast would be undefined.
  const double w = std::trunc(x);
  t.i = w >= INT32_MIN && w <= INT32_MAX ? static_cast<int32_t>(w) : 0;
}

// Chooses the argument to send, then the type to send it as, then checks the range. `out` is set
// only when the result is Fits.
WriteFit WriteValueOf(const ClientTag& t, int32_t tagType, double d, int32_t n, bool b, Variant& out) {
  // The argument that matches the node's type code wins over the caller's: a write made
  // before the caller knew the type still sends the number it meant.
  const bool known = t.nodeType != BuiltinType::Null;
  const int32_t source = known ? t.typeCode : tagType;
  double x;
  if (source == kTypeBoolean)
    x = b ? 1 : 0;
  else if (source == kTypeInt32)
    x = n;
  else if (source == kTypeDouble)
    x = d;
  else
    return WriteFit::NoNumber;
  // With an unknown node type, a last value of Int16 and a double argument of 7.9, the write goes
  // out as Int16 7.
  BuiltinType target = known ? t.nodeType : t.lastValueType;
  if (target == BuiltinType::Null)
    target = source == kTypeBoolean ? BuiltinType::Boolean : source == kTypeInt32 ? BuiltinType::Int32 : BuiltinType::Double;
  if (target == BuiltinType::Boolean) {
    out = Variant::Boolean(source == kTypeBoolean ? b : x != 0);
    return WriteFit::Fits;
  }
  if (target == BuiltinType::Double) {
    out = Variant::Double(x);
    return WriteFit::Fits;
  }
  if (target == BuiltinType::Float) {
    // A finite 1e39 is refused because it would turn into infinity as a float, while NaN and
    // infinity themselves pass.
    if (std::isfinite(x) && std::fabs(x) > FLT_MAX) return WriteFit::OutOfRange;
    out = Variant::Double(x);
    out.type = BuiltinType::Float;
    return WriteFit::Fits;
  }
  // Integer types: the whole number toward zero, refused when out of the type's range.
  if (!std::isfinite(x)) return WriteFit::OutOfRange;
  // Truncation comes before the range check, so 255.9 fits a Byte as 255 and -0.5 fits as zero,
  // while 256 is refused.
  const double w = std::trunc(x);
  double lo, hi;
  switch (target) {
    case BuiltinType::SByte: lo = -128, hi = 127; break;
    case BuiltinType::Byte: lo = 0, hi = 255; break;
    case BuiltinType::Int16: lo = -32768, hi = 32767; break;
    case BuiltinType::UInt16: lo = 0, hi = 65535; break;
    case BuiltinType::Int32: lo = -2147483648.0, hi = 2147483647.0; break;
    case BuiltinType::UInt32: lo = 0, hi = 4294967295.0; break;
    // The upper bounds for the 64-bit types are the largest doubles below 2^63 and 2^64, that is
    // 2^63 - 1024 and 2^64 - 2048. The exact integer maxima would round up to the power of two and
    // let through a value the cast cannot hold.
    case BuiltinType::Int64: lo = -9223372036854775808.0, hi = 9223372036854774784.0; break;
    case BuiltinType::UInt64: lo = 0, hi = 18446744073709549568.0; break;
    default: return WriteFit::NoNumber;  // texts, dates, structures are not written
  }
  if (w < lo || w > hi) return WriteFit::OutOfRange;
  // A UInt64 from 2^63 upward must pass through uint64_t first, since casting such a double
  // straight to int64_t is undefined.
  const int64_t bits = target == BuiltinType::UInt64 ? static_cast<int64_t>(static_cast<uint64_t>(w)) : static_cast<int64_t>(w);
  out = Variant::Scalar(target, bits);
  return WriteFit::Fits;
}

// ---- connect ---------------------------------------------------------------------------------

SubscribedClient::SubscribedClient(const ClientLimits& limits, CancelSignal& cancel, std::vector<ClientTag>& tags)
    : limits_(limits), cancel_(cancel), tags_(tags) {
  // The lambda captures this, so the object must stay at its address for as long as sink_ is in
  // use.
  sink_ = [this](const ServiceMessage& m) {
    OnMessage(m);
    return false;
  };
}

SubscribedClient::~SubscribedClient() { Close(); }

// The static string gives the returned reference something that outlives the call. After a failed
// Connect the connection is already gone, so this is empty and the reason is in Connect's `error`.
const std::string& SubscribedClient::Failure() const {
  static const std::string none;
  return conn_ ? conn_->Failure() : none;
}

int32_t SubscribedClient::Connect(const ClientSettings& s, std::string& error) {
  Close();
  // Comes after Close, because closing the old session can still deliver values to the tags
  // through sink_.
  for (auto& t : tags_) t.Forget();
  lost_ = 0;
  conn_ = std::make_unique<ClientConnection>(limits_, cancel_);
  // Every failure ends here, so no half-open connection remains. A raised cancel signal takes
  // precedence over the code passed in, as it may be what made the step fail.
  auto failed = [&](int32_t code) {
    if (cancel_.Raised()) code = connect_result::Stopped;
    Close();
    return code;
  };
  if (!conn_->Open(s.url, error)) return failed(connect_result::Unreachable);
  session_ = std::make_unique<ClientSession>(*conn_, limits_);
  const StatusCode st = session_->Open(s.identity, error);
  if (IsBad(st)) {
    const bool refused = st == status::BadUserAccessDenied || st == status::BadIdentityTokenRejected ||
                         st == status::BadIdentityTokenInvalid || st == status::BadCertificateInvalid;
    return failed(refused ? connect_result::LoginRefused : connect_result::NoSession);
  }
  // The client's own limit is the starting point for both, and the server's answers can only lower
  // it.
  uint32_t itemsPerCall = limits_.itemsPerCall, nodesPerRead = limits_.itemsPerCall;
  if (!ReadServerLimits(itemsPerCall, nodesPerRead) || !ReadDataTypes(nodesPerRead, error) ||
      !Subscribe(s, itemsPerCall, error))
    return failed(connect_result::NotSubscribed);
  lastAliveMs_ = SteadyMs();
  // Set anew for each connection, since OnPublishFault may have lowered it during the last one. At
  // least one request is kept in flight, or no notification could come back.
  publishTarget_ = std::max<size_t>(1, limits_.publishRequestsInFlight);
  while (inFlight_ < publishTarget_)
    if (!SendPublish()) return failed(connect_result::NotSubscribed);
  return connect_result::Connected;
}

// Fails only when the connection closed or the reply timed out. If the server answers with a
// fault, the limits passed in stay as they are.
bool SubscribedClient::ReadServerLimits(uint32_t& itemsPerCall, uint32_t& nodesPerRead) {
  ReadRequest req;
  req.timestampsToReturn = 3;
  // The order matters: the loop below takes result 0 as the item limit and result 1 as the read
  // limit.
  for (uint32_t node : {id::MaxMonitoredItemsPerCall, id::MaxNodesPerRead}) {
    ReadValueId rv;
    rv.nodeId = NodeId(0, node);
    req.nodesToRead.push_back(std::move(rv));
  }
  ReadResponse resp;
  const StatusCode st = session_->Call(msg::ReadRequest, req, msg::ReadResponse, resp,
                                       SteadyMs() + limits_.requestTimeoutMs, sink_);
  if (st == status::BadConnectionClosed || st == status::BadTimeout) return false;
  // A server without these nodes has no such limits (0 means none too).
  for (size_t k = 0; k < resp.results.size() && k < 2; ++k) {
    const DataValue& dv = resp.results[k];
    double x;
    int64_t whole;
    bool isWhole;
    if (!dv.hasValue || IsBad(dv.hasStatus ? dv.status : 0) || !NumberOf(dv.value, x, whole, isWhole) || whole <= 0)
      continue;
    uint32_t& limit = k == 0 ? itemsPerCall : nodesPerRead;
    // With an own limit of 1000, a server value of 200 gives 200 and one of 5000 leaves 1000.
    limit = static_cast<uint32_t>(std::min<int64_t>(limit, whole));
  }
  return true;
}

// One request per batch of at most `perCall` registered tags: `add` puts tag k into the request,
// `take` takes the reply's entry for it. False with `error` when a batch gets no full reply.
template <class Req, class Resp, class Entry, class Add, class Take>
bool SubscribedClient::InBatches(uint32_t reqType, uint32_t respType, Req base, std::vector<Entry> Resp::*entries,
                                 uint32_t perCall, Add&& add, Take&& take, const char* what, std::string& error) {
  std::vector<size_t> wanted;
  for (size_t k = 0; k < tags_.size(); ++k)
    if (tags_[k].registered) wanted.push_back(k);
  // 250 registered tags at 100 per call go out as 100, 100 and 50. perCall must be at least 1, or
  // `from` would never advance.
  for (size_t from = 0; from < wanted.size(); from += perCall) {
    const size_t to = std::min(wanted.size(), from + perCall);
    Req req = base;
    for (size_t j = from; j < to; ++j) add(req, wanted[j]);
    Resp resp;
    const StatusCode st = session_->Call(reqType, req, respType, resp, SteadyMs() + limits_.requestTimeoutMs, sink_);
    // Results belong to tags by position alone, so a reply of another length cannot be assigned.
    // Tags from earlier batches keep what they were given.
    if (IsBad(st) || (resp.*entries).size() != to - from) {
      error = what;
      return false;
    }
    for (size_t j = from; j < to; ++j) take(tags_[wanted[j]], (resp.*entries)[j - from]);
  }
  return true;
}

// Must run before Subscribe's values arrive, because ApplyValue converts according to the type
// code set here.
bool SubscribedClient::ReadDataTypes(uint32_t perCall, std::string& error) {
  ReadRequest base;
  base.timestampsToReturn = 3;
  return InBatches(
      msg::ReadRequest, msg::ReadResponse, base, &ReadResponse::results, perCall,
      [&](ReadRequest& req, size_t k) {
        ReadValueId rv;
        rv.nodeId = tags_[k].node;
        rv.attributeId = attr::DataType;
        req.nodesToRead.push_back(std::move(rv));
      },
      [](ClientTag& t, const DataValue& dv) {
        // An unreadable type does not fail the connection: that tag gets type Null and is treated
        // as a double.
        const bool good = dv.hasValue && !IsBad(dv.hasStatus ? dv.status : 0) && dv.value.IsScalar() &&
                          dv.value.type == BuiltinType::NodeId;
        t.nodeType = good ? BuiltinOfDataType(std::get<NodeId>(dv.value.others[0])) : BuiltinType::Null;
        t.typeCode = TypeCodeOf(t.nodeType);
      },
      "data types not read", error);
}

bool SubscribedClient::Subscribe(const ClientSettings& s, uint32_t perCall, std::string& error) {
  const double interval = s.publishingIntervalMs > 0 ? s.publishingIntervalMs : 1000;
  CreateSubscriptionRequest cs;
  cs.requestedPublishingInterval = interval;
  cs.requestedLifetimeCount = limits_.lifetimeCount;
  cs.requestedMaxKeepAliveCount = limits_.maxKeepAliveCount;
  cs.maxNotificationsPerPublish = limits_.maxNotificationsPerPublish;
  cs.publishingEnabled = true;
  CreateSubscriptionResponse csr;
  StatusCode st = session_->Call(msg::CreateSubscriptionRequest, cs, msg::CreateSubscriptionResponse, csr,
                                 SteadyMs() + limits_.requestTimeoutMs, sink_);
  if (IsBad(st) || csr.subscriptionId == 0) {
    error = "subscription not created";
    return false;
  }
  subscriptionId_ = csr.subscriptionId;
  // Lost when neither a publish reply nor a keep-alive comes within the subscription's lifetime.
  const double granted = (csr.revisedPublishingInterval > 0 ? csr.revisedPublishingInterval : interval);
  const double lifetime = granted * std::max<uint32_t>(csr.revisedLifetimeCount, 3);
  const double keepAlive = granted * std::max<uint32_t>(csr.revisedMaxKeepAliveCount, 1);
  // With 1000 ms granted, a lifetime count of 30 and a keep-alive count of 10, this is the larger
  // of 30000 and 20000 ms, capped by maxSilenceMs. The cap keeps a generous server from delaying
  // the detection of a dead link.
  silenceMs_ = static_cast<int64_t>(std::min<double>(std::max(lifetime, 2 * keepAlive), limits_.maxSilenceMs));

  CreateMonitoredItemsRequest base;
  base.subscriptionId = subscriptionId_;
  base.timestampsToReturn = 2;
  return InBatches(
      msg::CreateMonitoredItemsRequest, msg::CreateMonitoredItemsResponse, base,
      &CreateMonitoredItemsResponse::results, perCall,
      [&](CreateMonitoredItemsRequest& req, size_t k) {
        MonitoredItemCreateRequest item;
        item.itemToMonitor.nodeId = tags_[k].node;
        item.monitoringMode = 2;
        // The index comes back with every change, so the tags must not be reordered or removed
        // while the subscription lives.
        item.requestedParameters.clientHandle = static_cast<uint32_t>(k);
        item.requestedParameters.samplingInterval = interval;
        // A queue of one that discards the oldest means a slow reader gets the newest value, not
        // the steps in between.
        item.requestedParameters.queueSize = 1;
        item.requestedParameters.discardOldest = true;
        req.itemsToCreate.push_back(std::move(item));
      },
      [](ClientTag& t, const MonitoredItemCreateResult& r) {
        if (IsBad(r.statusCode)) {
          // A node the server does not have: its tag hears so once.
          t.changed = true;
          t.status = r.statusCode;
        } else {
          t.monitoredItemId = r.monitoredItemId;
        }
      },
      "monitored items not created", error);
}

// ---- publish ---------------------------------------------------------------------------------

void SubscribedClient::Track(uint32_t requestId, Kind kind) {
  // The cap keeps the table bounded when a server leaves requests unanswered. A late reply to a
  // dropped entry is found as Other in OnMessage, so inFlight_ is not lowered twice.
  if (outstanding_.size() >= limits_.maxOutstanding) {
    // The oldest is given up; a publish among them no longer counts as in flight.
    if (outstanding_.begin()->second == Kind::Publish && inFlight_ > 0) --inFlight_;
    outstanding_.erase(outstanding_.begin());
  }
  outstanding_[requestId] = kind;
}

bool SubscribedClient::SendPublish() {
  PublishRequest req;
  // The swap empties acks_, so each acknowledgement is sent with one request only. Both callers
  // treat a failed send as the end of the connection, so none are put back.
  req.subscriptionAcknowledgements.swap(acks_);
  const uint32_t id = session_ ? session_->Post(msg::PublishRequest, req) : 0;
  if (!id) return false;
  Track(id, Kind::Publish);
  ++inFlight_;
  return true;
}

int32_t SubscribedClient::Publish() {
  if (!conn_ || !session_) return client_state::NotConnected;
  if (lost_) return lost_;
  if (!conn_->Usable()) return lost_ = client_state::Broken;
  const int64_t now = SteadyMs();
  conn_->RenewIfDue(now);
  // Reading comes before the refill because replies lower inFlight_ and add acknowledgements. With
  // a target of 3 and two replies read, two new requests go out, the first carrying the
  // acknowledgements.
  if (!conn_->ReadAvailable(sink_)) return lost_ = client_state::Broken;
  if (lost_) return lost_;
  // After DeleteSubscription the id is 0, so no publishes are sent, silence is not judged, and the
  // state stays Alive.
  if (subscriptionId_) {
    while (inFlight_ < publishTarget_)
      if (!SendPublish()) return lost_ = client_state::Broken;
    // A message read above may have set lastAliveMs_ later than `now`; the difference is then
    // negative and does not count as silence.
    if (now - lastAliveMs_ > silenceMs_) return lost_ = client_state::Silent;
  }
  return client_state::Alive;
}

void SubscribedClient::OnMessage(const ServiceMessage& m) {
  Kind kind = Kind::Other;
  if (auto it = outstanding_.find(m.requestId); it != outstanding_.end()) {
    kind = it->second;
    outstanding_.erase(it);
  }
  if (kind == Kind::Publish && inFlight_ > 0) --inFlight_;
  // Goes by message type rather than the tracked kind, so a publish reply whose entry was dropped
  // still delivers its values.
  if (m.typeId == msg::PublishResponse) return OnPublishResponse(m);
  if (kind == Kind::Publish) {
    ResponseHeader h;
    // An answer of an unexpected type keeps this status, which OnPublishFault lets pass.
    StatusCode st = status::BadUnknownResponse;
    if (m.typeId == msg::ServiceFault) {
      Decoder d(m.body, limits_.decode);
      Reader r{d};
      r(h);
      st = h.serviceResult;
    }
    OnPublishFault(st);
  }
  // Answers to writes and the rest are not looked at.
}

void SubscribedClient::OnPublishFault(StatusCode st) {
  if (!subscriptionId_) return;  // deleted on purpose: the server answers what was in flight
  switch (st) {
    case status::BadTooManyPublishRequests:
      // OnMessage has already taken the refused request off the count, so with three in flight and
      // one refused the target becomes 2. It never falls below 1.
      publishTarget_ = std::max<size_t>(1, inFlight_);
      break;
    case status::BadTimeout:
    // Nothing is wrong with the subscription here; the next Publish sends a replacement.
    case status::BadNothingToDo:
      break;
    case status::BadNoSubscription:
    case status::BadSubscriptionIdInvalid:
    case status::BadSessionIdInvalid:
    case status::BadSessionClosed:
    case status::BadSessionNotActivated:
    case status::BadSecureChannelIdInvalid:
    case status::BadSecureChannelClosed:
    case status::BadServerHalted:
    case status::BadShutdown:
      lost_ = client_state::Broken;
      break;
    // Other faults are tolerated, and if replies stop for good the silence check in Publish ends
    // the connection.
    default:
      break;
  }
}

// Fields are taken in their order on the wire, so even the unused ones must be read or skipped to
// reach the notifications.
void SubscribedClient::OnPublishResponse(const ServiceMessage& m) {
  Decoder d(m.body, limits_.decode);
  Reader r{d};
  ResponseHeader h;
  r(h);
  if (IsBad(h.serviceResult)) return OnPublishFault(h.serviceResult);
  const uint32_t subId = d.UInt32();
  const int32_t available = d.ArrayLength();
  // Each entry is a four-byte sequence number, so three entries skip 12 bytes. A null array has
  // length -1 and skips nothing.
  if (available > 0) d.Skip(4 * static_cast<size_t>(available));
  d.Boolean();  // more notifications: the requests in flight fetch them
  const uint32_t sequence = d.UInt32();
  d.Int64();  // publish time
  const int32_t count = d.ArrayLength();
  if (subId != subscriptionId_ || subId == 0) return;
  // Set before looking at the count, so a keep-alive, which carries no notifications, also proves
  // the subscription alive.
  lastAliveMs_ = SteadyMs();
  for (int32_t k = 0; k < count; ++k) {
    const ExtensionObject eo = d.ExtensionObjectV();
    if (eo.encoding != 1 || eo.typeId.ns != 0 || eo.typeId.type != NodeId::Type::Numeric) continue;
    if (eo.typeId.num == id::DataChangeNotification) {
      ApplyDataChanges(eo.body);
    } else if (eo.typeId.num == id::StatusChangeNotification) {
      const auto sc = DecodeAs<StatusChangeNotification>(eo.body, limits_.decode);
      if (IsBad(sc.status)) lost_ = client_state::Broken;  // the subscription ended
    }
  }
  // A keep-alive is not acknowledged, because its sequence number belongs to the next real
  // notification. Beyond 64 waiting acknowledgements the oldest is dropped.
  if (count > 0) {
    if (acks_.size() >= 64) acks_.erase(acks_.begin());
    acks_.push_back(SubscriptionAcknowledgement{subId, sequence});
  }
}

void SubscribedClient::ApplyDataChanges(std::string_view body) {
  Decoder d(body, limits_.decode);
  const int32_t n = d.ArrayLength();
  for (int32_t k = 0; k < n; ++k) {
    const uint32_t handle = d.UInt32();
    const DataValue dv = d.DataValueV();
    // The value is decoded before the handle is checked, so skipping an unknown handle leaves the
    // decoder at the next entry. Tags without a monitored item are left alone.
    if (handle < tags_.size() && tags_[handle].monitoredItemId != 0) ApplyValue(tags_[handle], dv);
  }
}

// ---- writes and the end --------------------------------------------------------------------

int32_t SubscribedClient::Write(size_t k, int32_t tagType, double d, int32_t n, bool b, bool waitForAnswer) {
  // Gives -1 when there is no working connection or the send fails, -2 for an unknown or
  // unregistered tag, -3 for a number out of range and -4 for one that cannot be written. A bad
  // status from the server has its top bit set and so comes back as a large negative number.
  if (!conn_ || !session_ || !conn_->Usable() || lost_) return -1;
  if (k >= tags_.size() || !tags_[k].registered) return -2;
  Variant v;
  const WriteFit fit = WriteValueOf(tags_[k], tagType, d, n, b, v);
  if (fit != WriteFit::Fits) return fit == WriteFit::OutOfRange ? -3 : -4;
  WriteRequest req;
  WriteValue wv;
  wv.nodeId = tags_[k].node;
  wv.attributeId = attr::Value;
  wv.value = DataValue::Of(std::move(v));
  req.nodesToWrite.push_back(std::move(wv));
  const uint32_t id = session_->Post(msg::WriteRequest, req);
  if (!id) return -1;
  // Here 0 means only that the request was sent; OnMessage drops the server's answer, so a refusal
  // goes unnoticed.
  if (!waitForAnswer) {
    Track(id, Kind::Write);
    return 0;
  }
  WriteResponse resp;
  // Values that arrive during the wait still reach the tags through sink_. The request needs no
  // Track, since Await recognises the reply by its id.
  const StatusCode st =
      session_->Await(id, msg::WriteResponse, resp, SteadyMs() + limits_.requestTimeoutMs, sink_);
  if (IsBad(st)) return static_cast<int32_t>(st);
  return static_cast<int32_t>(resp.results.size() == 1 ? resp.results[0] : status::BadUnexpectedError);
}

int32_t SubscribedClient::DeleteSubscription() {
  if (!subscriptionId_ || !conn_ || !session_) return -1;
  DeleteSubscriptionsRequest req;
  req.subscriptionIds = {subscriptionId_};
  subscriptionId_ = 0;  // from here the server's answers to the publishes in flight are expected faults
  StatusResultsResponse resp;
  const StatusCode st = session_->Call(msg::DeleteSubscriptionsRequest, req, msg::DeleteSubscriptionsResponse, resp,
                                       SteadyMs() + limits_.closeTimeoutMs, sink_);
  // The id stays 0 even when the server refuses or does not answer, so a second call returns -1
  // without sending.
  return IsBad(st) ? static_cast<int32_t>(st) : 0;
}

// The session goes first because its closing request needs the connection and it holds a reference
// to it. Can be called repeatedly, or before any Connect.
void SubscribedClient::Close() {
  if (session_) session_->Close(sink_);
  if (conn_) conn_->Close();
  session_.reset();
  conn_.reset();
  subscriptionId_ = 0;
  inFlight_ = 0;
  outstanding_.clear();
  acks_.clear();
}

// Sets up a subscribed state without any exchange with a server. The tags are not touched, so a
// test must give them a monitoredItemId before changes will reach them.
void SubscribedClient::AdoptForTest(uint32_t subscriptionId) {
  Close();
  conn_ = std::make_unique<ClientConnection>(limits_, cancel_);
  conn_->AdoptForTest(1, 1);
  session_ = std::make_unique<ClientSession>(*conn_, limits_);
  subscriptionId_ = subscriptionId;
  lastAliveMs_ = SteadyMs();
  lost_ = 0;
}

// The bytes take the same path through sink_ as those read by Publish; the result is 0 until
// something marks the connection lost.
int32_t SubscribedClient::FeedForTest(std::string_view bytes) {
  if (!conn_) return client_state::NotConnected;
  if (!conn_->FeedForTest(bytes, sink_)) return lost_ = client_state::Broken;
  return lost_;
}

}  // namespace ua
