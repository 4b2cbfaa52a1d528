// Subscriptions, monitored items and the publish cycle.
#include <algorithm>
#include <cmath>

#include "opcua/stack/server/server_internal.h"

namespace ua {

namespace {

// Starts an extension object whose body the caller appends itself. bodyLen must equal the number
// of bytes that follow, or the reader loses its place in the rest of the message.
void WriteExtensionObjectHeader(Encoder& e, uint32_t typeId, size_t bodyLen) {
  e.NodeIdV(NodeId(0, typeId));
  e.Byte(1);
  e.Int32(static_cast<int32_t>(bodyLen));
}

}  // namespace

// Turns the requested values into permitted ones and stores them in sub, from where the callers
// copy them into the response. It leaves the running counters and the next tick alone.
void Server::ReviseSubscription(Subscription& sub, double interval, uint32_t lifetime, uint32_t keepAlive,
                                uint32_t maxNotifications) {
  // The negated comparison catches NaN as well as zero and negative values; all of them get the
  // shortest permitted interval.
  if (!(interval > 0) || std::isnan(interval)) interval = limits_.minPublishingIntervalMs;
  sub.publishingInterval = std::clamp(interval, limits_.minPublishingIntervalMs, limits_.maxPublishingIntervalMs);
  if (keepAlive == 0) keepAlive = 10;
  sub.maxKeepAliveCount = std::min(keepAlive, limits_.maxKeepAliveCount);
  // The lifetime is at least three keep-alive periods, so a quiet subscription gets several
  // chances to be answered before it expires. With a keep-alive of 10 and a limit of 1000, a
  // requested lifetime of 5 becomes 30 and one of 5000 becomes 3000.
  const uint32_t minLifetime = sub.maxKeepAliveCount * 3;
  sub.lifetimeCount = std::clamp(lifetime, minLifetime, std::max(minLifetime, limits_.maxKeepAliveCount * 3));
  if (maxNotifications == 0 || maxNotifications > limits_.maxNotificationsPerPublish)
    maxNotifications = limits_.maxNotificationsPerPublish;
  sub.maxNotificationsPerPublish = maxNotifications;
}

void Server::OnCreateSubscription(ServiceCall& call, CreateSubscriptionRequest& req) {
  Session* s = call.session;
  if (s->subs.size() >= limits_.maxSubscriptionsPerSession || totalSubscriptions_ >= limits_.maxSubscriptions)
    return Fault(call, status::BadTooManySubscriptions);
  auto sub = std::make_unique<Subscription>();
  sub->id = nextSubscriptionId_++;
  ReviseSubscription(*sub, req.requestedPublishingInterval, req.requestedLifetimeCount,
                     req.requestedMaxKeepAliveCount, req.maxNotificationsPerPublish);
  sub->publishingEnabled = req.publishingEnabled;
  sub->priority = req.priority;
  // The cast drops the fraction, so an interval of 250.7 ms ticks after 250 ms, while the response
  // reports the unrounded value.
  sub->nextTickMs = nowMs_ + static_cast<int64_t>(sub->publishingInterval);
  sub->keepAliveCounter = sub->maxKeepAliveCount;  // the first cycle answers even with nothing to say
  CreateSubscriptionResponse resp;
  resp.responseHeader = ResponseFor(req.requestHeader);
  resp.subscriptionId = sub->id;
  resp.revisedPublishingInterval = sub->publishingInterval;
  resp.revisedLifetimeCount = sub->lifetimeCount;
  resp.revisedMaxKeepAliveCount = sub->maxKeepAliveCount;
  // The response is filled before this move, because sub is null afterwards.
  s->subs[sub->id] = std::move(sub);
  ++totalSubscriptions_;
  Reply(call, resp);
}

void Server::OnModifySubscription(ServiceCall& call, ModifySubscriptionRequest& req) {
  Subscription* sub = call.sub;
  ReviseSubscription(*sub, req.requestedPublishingInterval, req.requestedLifetimeCount,
                     req.requestedMaxKeepAliveCount, req.maxNotificationsPerPublish);
  sub->priority = req.priority;
  // The cycle restarts from now with the new interval. The keep-alive and lifetime counters run on
  // and are measured against the new limits.
  sub->nextTickMs = nowMs_ + static_cast<int64_t>(sub->publishingInterval);
  ModifySubscriptionResponse resp;
  resp.responseHeader = ResponseFor(req.requestHeader);
  resp.revisedPublishingInterval = sub->publishingInterval;
  resp.revisedLifetimeCount = sub->lifetimeCount;
  resp.revisedMaxKeepAliveCount = sub->maxKeepAliveCount;
  Reply(call, resp);
}

void Server::OnSetPublishingMode(ServiceCall& call, SetPublishingModeRequest& req) {
  StatusResultsResponse resp;
  resp.responseHeader = ResponseFor(req.requestHeader);
  for (uint32_t id : req.subscriptionIds) {
    // Results stay in the order of the request, one per id; an unknown id gets its own status and
    // does not stop the others.
    Subscription* sub = FindSub(*call.session, id);
    if (sub) sub->publishingEnabled = req.publishingEnabled;
    resp.results.push_back(sub ? status::Good : status::BadSubscriptionIdInvalid);
  }
  Reply(call, resp);
}

// A tag's watcher list holds raw pointers, so an item must be taken out before it is destroyed, or
// the list would keep a dangling pointer. The last entry fills the gap, which avoids shifting but
// does not keep the order. Items on other kinds of node need nothing here.
void Server::UnlinkItem(MonitoredItem& m) {
  if (m.node.kind == NodeRef::Kind::Tag) {
    if (TagVar* t = space_.Tag(static_cast<int32_t>(m.node.index))) {
      auto& w = t->watchers;
      auto it = std::find(w.begin(), w.end(), &m);
      if (it != w.end()) {
        *it = w.back();
        w.pop_back();
      }
    }
  }
}

void Server::DeleteSubscription(Session& s, uint32_t subId) {
  auto it = s.subs.find(subId);
  if (it == s.subs.end()) return;
  // Items are unlinked and counted while they still exist; the erase at the end destroys the
  // subscription together with its items.
  for (auto& [mid, m] : it->second->items) UnlinkItem(*m);
  totalItems_ -= it->second->items.size();
  --totalSubscriptions_;
  s.subs.erase(it);
}

void Server::OnDeleteSubscriptions(ServiceCall& call, DeleteSubscriptionsRequest& req) {
  Session* s = call.session;
  StatusResultsResponse resp;
  resp.responseHeader = ResponseFor(req.requestHeader);
  for (uint32_t id : req.subscriptionIds) {
    // Looked up anew for each id, so an id listed twice gives Good first and
    // BadSubscriptionIdInvalid second.
    bool found = FindSub(*s, id) != nullptr;
    if (found) DeleteSubscription(*s, id);
    resp.results.push_back(found ? status::Good : status::BadSubscriptionIdInvalid);
  }
  Reply(call, resp);
  // Waiting publish requests have nothing left to wait for.
  if (s->subs.empty() && s->expired.empty()) {
    PendingPublish p;
    while (PopPublish(*s, p))
      if (Connection* pc = FindConnection(p.connId)) SendFault(*pc, p.requestId, p.requestHandle, status::BadNoSubscription);
  }
}

// Checks the filter into local variables and writes to m only once nothing can fail, so an error
// leaves the item unchanged. The caller must have set node, attributeId and sampled beforehand,
// since the decisions rest on them.
StatusCode Server::ApplyParameters(MonitoredItem& m, const MonitoringParameters& p, double publishingInterval,
                                   ExtensionObject& filterResult) {
  filterResult = ExtensionObject();
  int32_t trigger = 1;
  uint32_t deadbandType = 0;
  double deadbandValue = 0;
  const NodeId& ft = p.filter.typeId;
  // No filter at all is valid and keeps the defaults above.
  if (!(ft.IsNull() && p.filter.encoding == 0)) {
    if (ft.ns != 0 || ft.type != NodeId::Type::Numeric) return status::BadMonitoredItemFilterInvalid;
    if (ft.num == id::EventFilter || ft.num == id::AggregateFilter) return status::BadMonitoredItemFilterUnsupported;
    if (ft.num != id::DataChangeFilter || p.filter.encoding != 1) return status::BadMonitoredItemFilterInvalid;
    if (m.attributeId != attr::Value) return status::BadFilterNotAllowed;
    DataChangeFilter f;
    try {
      f = DecodeAs<DataChangeFilter>(p.filter.body, limits_.decode);
    } catch (const DecodeError&) {
      return status::BadMonitoredItemFilterInvalid;
    }
    if (f.trigger < 0 || f.trigger > 2) return status::BadMonitoredItemFilterInvalid;
    if (f.deadbandType == 2) return status::BadMonitoredItemFilterUnsupported;  // no engineering ranges here
    if (f.deadbandType > 2) return status::BadDeadbandFilterInvalid;
    if (f.deadbandType == 1) {
      // The negated comparison rejects NaN and negative values; isfinite rejects infinity.
      if (!(f.deadbandValue >= 0) || !std::isfinite(f.deadbandValue)) return status::BadDeadbandFilterInvalid;
      // An absolute deadband needs numbers to subtract, so only tags whose type is not 0 can have
      // one.
      const bool numeric = m.node.kind == NodeRef::Kind::Tag &&
                           space_.Tag(static_cast<int32_t>(m.node.index))->type != 0;
      if (!numeric) return status::BadFilterNotAllowed;
    }
    trigger = f.trigger;
    deadbandType = f.deadbandType;
    deadbandValue = f.deadbandValue;
  }
  m.trigger = trigger;
  m.deadbandType = deadbandType;
  m.deadbandValue = deadbandValue;
  m.clientHandle = p.clientHandle;
  double sampling = p.samplingInterval;
  // Negative or NaN means the publishing interval. Zero is kept for pushed values, while the next
  // step raises it to the publishing interval for sampled ones.
  if (std::isnan(sampling) || sampling < 0) sampling = publishingInterval;
  // Tag values are reported as they are pushed; other values are sampled once per cycle.
  if (m.sampled) sampling = std::max(sampling, publishingInterval);
  m.samplingInterval = std::min(sampling, limits_.maxPublishingIntervalMs);
  // A requested size of 0 becomes 1, so there is room for the latest value.
  m.queueSize = std::clamp<uint32_t>(p.queueSize, 1, limits_.maxQueueSize);
  m.discardOldest = p.discardOldest;
  // A modified item may already hold more than its new size. With values 1 to 5 queued and a size
  // of 2, discardOldest keeps 4 and 5; otherwise 1 and 2 stay.
  while (m.queue.size() > m.queueSize) {
    if (m.discardOldest)
      m.queue.pop_front();
    else
      m.queue.pop_back();
  }
  return status::Good;
}

void Server::SampleItem(MonitoredItem& m, DateTime now) {
  // A tag's whole value is taken straight from the tag, the same form the first report of a pushed
  // item uses. Other attributes and index ranges go through the general read.
  if (m.node.kind == NodeRef::Kind::Tag && m.attributeId == attr::Value && m.indexRange.empty()) {
    if (const TagVar* t = space_.Tag(static_cast<int32_t>(m.node.index))) m.Offer(AddressSpace::TagValue(*t));
    return;
  }
  m.Offer(space_.Read(m.node, m.attributeId, 2, m.indexRange, now));
}

void Server::OnCreateMonitoredItems(ServiceCall& call, CreateMonitoredItemsRequest& req) {
  Subscription* sub = call.sub;
  const DateTime now = Now();
  CreateMonitoredItemsResponse resp;
  resp.responseHeader = ResponseFor(req.requestHeader);
  resp.results.reserve(req.itemsToCreate.size());
  for (const auto& item : req.itemsToCreate) {
    MonitoredItemCreateResult r;
    const ReadValueId& rv = item.itemToMonitor;
    NodeRef node = space_.Find(rv.nodeId);
    // Tested for each item, because both counts grow inside this loop: a request that crosses a
    // limit gets its first items created and the rest refused.
    if (sub->items.size() >= limits_.maxMonitoredItemsPerSubscription || totalItems_ >= limits_.maxMonitoredItems) {
      r.statusCode = status::BadTooManyMonitoredItems;
    } else if (!node.Valid()) {
      r.statusCode = status::BadNodeIdUnknown;
    } else if (item.monitoringMode < 0 || item.monitoringMode > 2) {
      r.statusCode = status::BadMonitoringModeInvalid;
    } else if (!rv.dataEncoding.name.empty() &&
               (rv.attributeId != attr::Value || rv.dataEncoding.ns != 0 || rv.dataEncoding.name != "Default Binary")) {
      r.statusCode = rv.attributeId != attr::Value ? status::BadDataEncodingInvalid : status::BadDataEncodingUnsupported;
    } else {
      // This read is both the check of attribute and range and the first value. Only the two
      // statuses below refuse the item; another bad status is reported to the client as an
      // ordinary value.
      DataValue first = space_.Read(node, rv.attributeId, 2, rv.indexRange, now);
      if (first.hasStatus && (first.status == status::BadAttributeIdInvalid || first.status == status::BadIndexRangeInvalid)) {
        r.statusCode = first.status;
      } else {
        auto m = std::make_unique<MonitoredItem>();
        m->id = nextItemId_++;
        m->sub = sub;
        m->node = node;
        m->attributeId = rv.attributeId;
        m->indexRange = rv.indexRange;
        m->timestampsToReturn = req.timestampsToReturn;
        // Decides how later values arrive: pushed items are registered as watchers of their tag,
        // dynamic ones are read by TickSubscription in every cycle.
        const bool pushed = node.kind == NodeRef::Kind::Tag && rv.attributeId == attr::Value && rv.indexRange.empty();
        const bool dynamic = node.kind == NodeRef::Kind::Std && rv.attributeId == attr::Value;
        m->sampled = dynamic;
        // Must succeed before the item's address is stored in the lists below. A refused item is
        // destroyed at the end of this block and would leave a dangling pointer there.
        r.statusCode = ApplyParameters(*m, item.requestedParameters, sub->publishingInterval, r.filterResult);
        if (r.statusCode == status::Good) {
          if (pushed) space_.Tag(static_cast<int32_t>(node.index))->watchers.push_back(m.get());
          if (dynamic) sub->sampledItems.push_back(m.get());
          m->mode = item.monitoringMode;
          // The first value is always reported.
          if (m->mode != 0) m->Offer(pushed ? AddressSpace::TagValue(*space_.Tag(static_cast<int32_t>(node.index))) : first);
          r.monitoredItemId = m->id;
          r.revisedSamplingInterval = m->samplingInterval;
          r.revisedQueueSize = m->queueSize;
          // Moving the unique_ptr does not move the item, so the raw pointers already stored stay
          // valid.
          sub->items[m->id] = std::move(m);
          ++totalItems_;
        }
      }
    }
    resp.results.push_back(std::move(r));
  }
  Reply(call, resp);
}

void Server::OnModifyMonitoredItems(ServiceCall& call, ModifyMonitoredItemsRequest& req) {
  Subscription* sub = call.sub;
  ModifyMonitoredItemsResponse resp;
  resp.responseHeader = ResponseFor(req.requestHeader);
  for (const auto& item : req.itemsToModify) {
    MonitoredItemModifyResult r;
    auto it = sub->items.find(item.monitoredItemId);
    if (it == sub->items.end()) {
      r.statusCode = status::BadMonitoredItemIdInvalid;
    } else {
      MonitoredItem& m = *it->second;
      // Checked on a copy so that a refused change leaves the item as it was.
      MonitoredItem probe;
      // The copy gets just the fields ApplyParameters reads for its checks. If that method comes
      // to depend on another one, it must be copied here too.
      probe.node = m.node;
      probe.attributeId = m.attributeId;
      probe.sampled = m.sampled;
      r.statusCode = ApplyParameters(probe, item.requestedParameters, sub->publishingInterval, r.filterResult);
      if (r.statusCode == status::Good) {
        // The same input has just passed, so this second call only stores the values and trims the
        // real queue.
        ApplyParameters(m, item.requestedParameters, sub->publishingInterval, r.filterResult);
        m.timestampsToReturn = req.timestampsToReturn;
        r.revisedSamplingInterval = m.samplingInterval;
        r.revisedQueueSize = m.queueSize;
      }
    }
    resp.results.push_back(std::move(r));
  }
  Reply(call, resp);
}

void Server::OnSetMonitoringMode(ServiceCall& call, SetMonitoringModeRequest& req) {
  Subscription* sub = call.sub;
  const DateTime now = Now();
  StatusResultsResponse resp;
  resp.responseHeader = ResponseFor(req.requestHeader);
  for (uint32_t id : req.monitoredItemIds) {
    auto it = sub->items.find(id);
    if (it == sub->items.end()) {
      resp.results.push_back(status::BadMonitoredItemIdInvalid);
      continue;
    }
    MonitoredItem& m = *it->second;
    const int32_t old = m.mode;
    m.SetMode(req.monitoringMode);
    // An item that was off has missed changes, so it gets the current value at once. A switch
    // between the two other modes takes no extra sample.
    if (old == 0 && m.mode != 0) SampleItem(m, now);
    resp.results.push_back(status::Good);
  }
  Reply(call, resp);
}

void Server::OnDeleteMonitoredItems(ServiceCall& call, DeleteMonitoredItemsRequest& req) {
  Subscription* sub = call.sub;
  StatusResultsResponse resp;
  resp.responseHeader = ResponseFor(req.requestHeader);
  std::vector<uint32_t> gone;
  for (uint32_t id : req.monitoredItemIds) {
    auto it = sub->items.find(id);
    // Erasing waits until after the loop, so an id listed twice would still be found; the search
    // in gone refuses the second one and keeps totalItems_ from being lowered twice.
    if (it == sub->items.end() || std::find(gone.begin(), gone.end(), id) != gone.end()) {
      resp.results.push_back(status::BadMonitoredItemIdInvalid);
      continue;
    }
    UnlinkItem(*it->second);
    gone.push_back(id);
    resp.results.push_back(status::Good);
  }
  totalItems_ -= gone.size();
  sub->EraseItems(gone);
  Reply(call, resp);
}

// ---- publish -------------------------------------------------------------------------------

bool Server::PopPublish(Session& s, PendingPublish& out) {
  // Requests whose channel has gone or is closing are dropped on the way. After true,
  // FindConnection(out.connId) is not null, which SendNotification and ServeLatePublish rely on
  // when they dereference it at once.
  while (!s.publishQueue.empty()) {
    PendingPublish p = std::move(s.publishQueue.front());
    s.publishQueue.pop_front();
    Connection* c = FindConnection(p.connId);
    if (c && c->state == Connection::State::Open && !c->closeAfterFlush) {
      out = std::move(p);
      return true;
    }
  }
  return false;
}

// The smallest of the server's, the channel's and the session's limits; a zero from the peer means
// it set none. A chunk limit is turned into bytes by counting the payload of each chunk without
// its overhead.
size_t Server::MaxResponseBytes(const Session& s, const Connection& c) const {
  size_t m = limits_.maxMessageSize;
  if (c.peerMaxMessageSize) m = std::min<size_t>(m, c.peerMaxMessageSize);
  if (s.maxResponseMessageSize) m = std::min<size_t>(m, s.maxResponseMessageSize);
  if (c.peerMaxChunkCount) m = std::min<size_t>(m, static_cast<size_t>(c.peerMaxChunkCount) * (c.sendChunkSize - kSymmetricOverhead));
  return m;
}

namespace {

// PublishResponse around an already encoded notification message.
std::string EncodePublishResponse(const PendingPublish& p, uint32_t subId, const Subscription* sub, bool more,
                                  const std::string& message) {
  std::string body;
  // Reserves four bytes for each sequence number and each acknowledgement result, plus room for
  // the header.
  body.reserve(message.size() + 96 + 4 * (sub ? sub->retransmit.size() : 0) + 4 * p.ackResults.size());
  Encoder e(body);
  e.NodeIdV(NodeId(0, msg::PublishResponse));
  ResponseHeader h;
  h.timestamp = Now();
  h.requestHandle = p.requestHandle;
  Writer w{e};
  w(h);
  e.UInt32(subId);
  // Lists the messages that can still be republished. sub is null for an expired subscription,
  // which has none left.
  if (sub) {
    e.Int32(static_cast<int32_t>(sub->retransmit.size()));
    for (auto& [seq, m] : sub->retransmit) e.UInt32(seq);
  } else {
    e.Int32(0);
  }
  e.Boolean(more);
  // The message is appended as raw bytes between two encoder writes, so its place in this sequence
  // is part of the wire format and must not change.
  body += message;
  w(p.ackResults);
  e.Int32(0);
  return body;
}

std::string EncodeNotificationMessage(uint32_t seq, uint32_t typeId, const std::string& notification) {
  std::string m;
  m.reserve(notification.size() + 32);
  Encoder e(m);
  e.UInt32(seq);
  e.Int64(Now());
  // A keep-alive is a message with an empty notification list; its header still carries a sequence
  // number and time.
  if (notification.empty() && typeId == 0) {
    e.Int32(0);
    return m;
  }
  e.Int32(1);
  WriteExtensionObjectHeader(e, typeId, notification.size());
  m += notification;
  return m;
}

}  // namespace

// Answers one waiting publish request with data or a keep-alive. Returns false, with the
// subscription unchanged, if no usable request waits; the caller then marks it late.
bool Server::SendNotification(Session& s, Subscription& sub, bool keepAliveOnly) {
  PendingPublish p;
  if (!PopPublish(s, p)) return false;
  Connection& c = *FindConnection(p.connId);
  std::string keepAlive;
  const std::string* message = &keepAlive;  // the message kept for retransmission, or a keep-alive
  bool more = false;
  if (!keepAliveOnly && sub.HasNotifications()) {
    const size_t budget = MaxResponseBytes(s, c);
    // Leaves room for the response header, sequence numbers and acknowledgement results: a budget
    // of 65536 gives 61440 bytes of changes, a small one of 4000 gives 2000.
    const size_t maxBytes = budget > 4096 ? budget - 4096 : budget / 2;
    std::string changes;
    TakeDataChanges(sub, sub.maxNotificationsPerPublish, maxBytes, changes);
    const uint32_t seq = sub.TakeSequenceNumber();
    // Stored before sending, so the list of available numbers in this response already includes
    // the message itself.
    sub.retransmit.emplace_back(seq, EncodeNotificationMessage(seq, id::DataChangeNotification, changes));
    size_t bytes = 0;
    for (const auto& [n, m] : sub.retransmit) bytes += m.size();
    // The oldest messages go first, but the newest stays even if it alone exceeds the byte limit,
    // because it is about to be sent.
    while (sub.retransmit.size() > 1 &&
           (sub.retransmit.size() > limits_.maxRetransmissionQueue || bytes > limits_.maxRetransmissionBytes)) {
      bytes -= sub.retransmit.front().second.size();
      sub.retransmit.pop_front();
    }
    message = &sub.retransmit.back().second;
    more = !sub.ready.empty();
  } else {
    // The next number is read but not taken, so a keep-alive uses none up: if it says 5, the next
    // data message is also 5.
    keepAlive = EncodeNotificationMessage(sub.nextSequence, 0, {});
  }
  sub.keepAliveCounter = 0;
  sub.late = false;
  SendBody(c, p.requestId, p.requestHandle, EncodePublishResponse(p, sub.id, &sub, more, *message));
  // What did not fit goes out with the next request. Its waiting time starts now, so subscriptions
  // that have waited longer get their turn first.
  if (more) {
    sub.late = true;
    sub.lateSinceMs = nowMs_;
  }
  return true;
}

// Hands waiting requests to whatever is overdue, expiry notices before data. Each further pass has
// used up a request, so the loop ends when requests or overdue subscriptions run out.
void Server::ServeLatePublish(Session& s) {
  while (!s.publishQueue.empty()) {
    if (!s.expired.empty()) {
      PendingPublish p;
      // The request is obtained before the notice leaves the list, so the notice is not lost if no
      // usable request remains.
      if (!PopPublish(s, p)) return;
      auto [subId, seq] = s.expired.front();
      s.expired.pop_front();
      StatusChangeNotification sc;
      sc.status = status::BadTimeout;
      std::string message = EncodeNotificationMessage(seq, id::StatusChangeNotification, EncodeAs(sc));
      SendBody(*FindConnection(p.connId), p.requestId, p.requestHandle,
               EncodePublishResponse(p, subId, nullptr, false, message));
      continue;
    }
    Subscription* best = nullptr;
    // Picks the subscription that has been late longest, so a busy one cannot hold back the
    // others.
    for (auto& [id, sub] : s.subs)
      if (sub->late && (!best || sub->lateSinceMs < best->lateSinceMs)) best = sub.get();
    if (!best) return;
    // A subscription can be late with only a keep-alive due, so what to send is decided now and
    // not when it became late.
    if (!SendNotification(s, *best, !best->HasNotifications())) return;
  }
}

void Server::TickSubscription(Session& s, Subscription& sub, int64_t now) {
  const auto interval = static_cast<int64_t>(sub.publishingInterval);
  sub.nextTickMs += interval;
  // Ticks keep their rhythm unless a whole cycle was missed. With an interval of 100 and a tick
  // due at 1000, running at 1030 sets 1100, while running at 1250 sets 1350 and skips the missed
  // cycles.
  if (sub.nextTickMs <= now) sub.nextTickMs = now + interval;
  if (!sub.sampledItems.empty()) {
    const DateTime t = Now();
    for (MonitoredItem* m : sub.sampledItems)
      if (m->mode != 0) SampleItem(*m, t);
  }
  // Read before anything is sent, because SendNotification may use up the last request and this
  // cycle would then wrongly count as one without any.
  const bool havePublish = !s.publishQueue.empty();
  if (sub.HasNotifications()) {
    if (!SendNotification(s, sub, false)) {
      // The time is set only on the change to late, so repeated misses keep the original waiting
      // time for the choice in ServeLatePublish.
      if (!sub.late) sub.lateSinceMs = now;
      sub.late = true;
    }
  } else if (++sub.keepAliveCounter >= sub.maxKeepAliveCount) {
    if (!SendNotification(s, sub, true)) {
      if (!sub.late) sub.lateSinceMs = now;
      sub.late = true;
    }
  }
  if (havePublish) {
    // With a lifetimeCount of 30 the subscription goes in the 31st cycle in a row that finds no
    // waiting request.
    sub.lifetimeCounter = 0;
  } else if (++sub.lifetimeCounter > sub.lifetimeCount) {
    // Nobody has asked for this subscription's messages for its whole lifetime.
    s.expired.emplace_back(sub.id, sub.nextSequence);
    // Caps the notices kept for a client that does not publish; the oldest is given up first.
    if (s.expired.size() > 16) s.expired.pop_front();
    // Destroys sub, so its id and sequence number were saved above and nothing may touch it before
    // the return.
    DeleteSubscription(s, sub.id);
    return;
  }
  ServeLatePublish(s);
}

void Server::OnPublish(ServiceCall& call, PublishRequest& req) {
  Session* s = call.session;
  PendingPublish p;
  p.connId = call.c.id;
  p.requestId = call.requestId;
  p.requestHandle = call.requestHandle;
  if (req.requestHeader.timeoutHint) p.deadlineMs = nowMs_ + req.requestHeader.timeoutHint;
  // Acknowledgements are applied before the request is queued, so the response it triggers no
  // longer lists the messages acknowledged here.
  for (const auto& ack : req.subscriptionAcknowledgements) {
    Subscription* sub = FindSub(*s, ack.subscriptionId);
    if (!sub) {
      p.ackResults.push_back(status::BadSubscriptionIdInvalid);
      continue;
    }
    auto it = std::find_if(sub->retransmit.begin(), sub->retransmit.end(),
                           [&](const auto& e) { return e.first == ack.sequenceNumber; });
    if (it == sub->retransmit.end()) {
      p.ackResults.push_back(status::BadSequenceNumberUnknown);
    } else {
      sub->retransmit.erase(it);
      p.ackResults.push_back(status::Good);
    }
  }
  // With no subscription left the request is still accepted if an expiry notice waits, since this
  // is how the client learns of it.
  if (s->subs.empty() && s->expired.empty()) return Fault(call, status::BadNoSubscription);
  if (s->publishQueue.size() >= limits_.maxPublishRequestsPerSession)
    return Fault(call, status::BadTooManyPublishRequests);
  s->publishQueue.push_back(std::move(p));
  // One request can serve any subscription of the session, so it proves the client alive for all
  // of them.
  for (auto& [id, sub] : s->subs) sub->lifetimeCounter = 0;
  ServeLatePublish(*s);
}

void Server::OnRepublish(ServiceCall& call, RepublishRequest& req) {
  Subscription* sub = call.sub;
  auto it = std::find_if(sub->retransmit.begin(), sub->retransmit.end(),
                         [&](const auto& e) { return e.first == req.retransmitSequenceNumber; });
  if (it == sub->retransmit.end()) return Fault(call, status::BadMessageNotAvailable);
  std::string body;
  Encoder e(body);
  e.NodeIdV(NodeId(0, call.responseType));
  ResponseHeader h = ResponseFor(req.requestHeader);
  h.timestamp = Now();
  Writer w{e};
  w(h);
  // The stored bytes are sent again as they are, with their original sequence number and publish
  // time. The message stays in the list until it is acknowledged or pushed out by newer ones.
  body += it->second;
  SendBody(call.c, call.requestId, call.requestHandle, std::move(body));
}

}  // namespace ua
