// Browse, BrowseNext, TranslateBrowsePathsToNodeIds, Read and Write.
#include <algorithm>
#include <climits>
#include <cmath>

#include "opcua/stack/server/server_internal.h"

namespace ua {

// Scans the node's references from `position` and gathers those that pass the filters, up to
// maxRefs. Browse starts it at 0 and BrowseNext at a saved position, so both filter alike. An
// error goes into the result of this node only.
BrowseResult Server::BrowseFrom(Session& s, NodeRef node, const BrowseDescription& desc, size_t position,
                                uint32_t maxRefs) {
  BrowseResult r;
  if (!node.Valid()) {
    r.statusCode = status::BadNodeIdUnknown;
    return r;
  }
  // Direction 0 keeps forward references, 1 keeps inverse ones and 2 keeps both, which is why the
  // loop has a test for the first two only.
  if (desc.browseDirection < 0 || desc.browseDirection > 2) {
    r.statusCode = status::BadBrowseDirectionInvalid;
    return r;
  }
  // A null reference type means every type, and includeSubtypes then plays no part.
  const bool anyType = desc.referenceTypeId.IsNull();
  if (!anyType && !space_.IsReferenceType(desc.referenceTypeId)) {
    r.statusCode = status::BadReferenceTypeIdInvalid;
    return r;
  }
  const uint32_t want = desc.referenceTypeId.num;
  const size_t n = space_.RefCount(node);
  // Counts all references of the node, not just the matches, so it can be stored and resumed from
  // directly.
  size_t i = position;
  for (; i < n; ++i) {
    RefEntry e = space_.RefAt(node, i);
    if (desc.browseDirection == 0 && !e.forward) continue;
    if (desc.browseDirection == 1 && e.forward) continue;
    if (!anyType && e.refType != want && !(desc.includeSubtypes && space_.IsSubtypeOf(e.refType, want))) continue;
    const NodeClass tc = space_.ClassOf(e.target);
    // A mask of 0 lets every class through; otherwise the class value is itself the bit to test.
    if (desc.nodeClassMask && !(desc.nodeClassMask & static_cast<uint32_t>(tc))) continue;
    // Comes after all filters, so it stops only at a real further match. With maxRefs 2 and
    // matches at 0, 3 and 7, the result holds 0 and 3 and the scan stops at 7, where the next call
    // resumes. With just two matches the loop runs out and no continuation point is made.
    if (r.references.size() >= maxRefs) break;  // a further match: continue later
    ReferenceDescription rd;
    // Each bit asks for one field, and a field not asked for keeps its default. The target's node
    // id is filled in regardless of the mask.
    const uint32_t mask = desc.resultMask;
    if (mask & 0x01) rd.referenceTypeId = NodeId(0, e.refType);
    rd.isForward = (mask & 0x02) ? e.forward : false;
    rd.nodeId = space_.IdOf(e.target);
    if (mask & 0x04) rd.nodeClass = static_cast<int32_t>(tc);
    if (mask & 0x08) rd.browseName = space_.BrowseNameOf(e.target);
    if (mask & 0x10) rd.displayName = space_.DisplayNameOf(e.target);
    if (mask & 0x20) {
      NodeRef td = space_.TypeDefinitionOf(e.target);
      if (td.Valid()) rd.typeDefinition = space_.IdOf(td);
    }
    r.references.push_back(std::move(rd));
  }
  if (i < n) {
    // Without a continuation point the client could not fetch the rest, so the partial list is
    // dropped rather than passed off as complete.
    if (s.continuationPoints.size() >= limits_.maxContinuationPointsPerSession) {
      r.references.clear();
      r.statusCode = status::BadNoContinuationPoints;
      return r;
    }
    // The key is 8 random bytes followed by the session's 4-byte counter, which keeps keys apart
    // even if the random part repeats.
    std::string cp = RandomBytes(8);
    uint32_t k = ++s.continuationCounter;
    cp.append(reinterpret_cast<const char*>(&k), sizeof k);
    s.continuationPoints[cp] = ContinuationPoint{node, desc, i, maxRefs};
    r.continuationPoint = cp;
  }
  return r;
}

void Server::OnBrowse(ServiceCall& call, BrowseRequest& req) {
  if (!req.view.viewId.IsNull()) return Fault(call, status::BadViewIdUnknown);
  uint32_t maxRefs = req.requestedMaxReferencesPerNode;
  // A request of 0 means no limit of the client's own, so the server's applies. With a server
  // limit of 1000, both 0 and 5000 become 1000, while 50 stays 50.
  if (maxRefs == 0 || maxRefs > limits_.maxReferencesPerNode) maxRefs = limits_.maxReferencesPerNode;
  BrowseResponse resp;
  resp.responseHeader = ResponseFor(req.requestHeader);
  resp.results.reserve(req.nodesToBrowse.size());
  for (const auto& desc : req.nodesToBrowse)
    resp.results.push_back(BrowseFrom(*call.session, space_.Find(desc.nodeId), desc, 0, maxRefs));
  Reply(call, resp);
}

// Each continuation point works once: it is removed when used or released, and a scan that is
// still unfinished gets a new one. The same point named twice in a request is therefore invalid
// the second time.
void Server::OnBrowseNext(ServiceCall& call, BrowseNextRequest& req) {
  Session* s = call.session;
  BrowseNextResponse resp;
  resp.responseHeader = ResponseFor(req.requestHeader);
  for (const auto& id : req.continuationPoints) {
    auto it = s->continuationPoints.find(id);
    if (it == s->continuationPoints.end()) {
      BrowseResult r;
      r.statusCode = status::BadContinuationPointInvalid;
      resp.results.push_back(std::move(r));
      continue;
    }
    // Copied first because the erase destroys the entry. Erasing before browsing on also frees its
    // place, so a session at its limit can still continue.
    ContinuationPoint cp = it->second;
    s->continuationPoints.erase(it);
    if (req.releaseContinuationPoints) {
      resp.results.emplace_back();
      continue;
    }
    resp.results.push_back(BrowseFrom(*s, cp.node, cp.desc, cp.position, cp.maxRefs));
  }
  Reply(call, resp);
}

// Follows each path one element at a time, keeping the set of nodes reached so far; each element
// replaces that set with the matching targets. Errors belong to one path and leave the others
// alone.
void Server::OnTranslate(ServiceCall& call, TranslateBrowsePathsToNodeIdsRequest& req) {
  // Bounds the set of nodes after each element, and with it the linear search for duplicates.
  constexpr size_t kMaxTargets = 1000;
  TranslateBrowsePathsToNodeIdsResponse resp;
  resp.responseHeader = ResponseFor(req.requestHeader);
  for (const auto& path : req.browsePaths) {
    BrowsePathResult result;
    NodeRef start = space_.Find(path.startingNode);
    const auto& elements = path.relativePath.elements;
    if (!start.Valid()) {
      result.statusCode = status::BadNodeIdUnknown;
    } else if (elements.empty()) {
      result.statusCode = status::BadNothingToDo;
    } else {
      std::vector<NodeRef> current{start};
      for (size_t k = 0; k < elements.size() && result.statusCode == status::Good; ++k) {
        const auto& el = elements[k];
        const bool last = k + 1 == elements.size();
        // An empty name matches any target, which is accepted only in the last element.
        if (el.targetName.name.empty() && !last) {
          result.statusCode = status::BadBrowseNameInvalid;
          break;
        }
        const bool anyType = el.referenceTypeId.IsNull();
        if (!anyType && !space_.IsReferenceType(el.referenceTypeId)) {
          result.statusCode = status::BadReferenceTypeIdInvalid;
          break;
        }
        std::vector<NodeRef> next;
        for (NodeRef n : current) {
          const size_t count = space_.RefCount(n);
          for (size_t i = 0; i < count && next.size() < kMaxTargets; ++i) {
            RefEntry e = space_.RefAt(n, i);
            // An inverse element wants references that are not forward, so equal flags mean the
            // wrong direction.
            if (e.forward == el.isInverse) continue;
            if (!anyType && e.refType != el.referenceTypeId.num &&
                !(el.includeSubtypes && space_.IsSubtypeOf(e.refType, el.referenceTypeId.num)))
              continue;
            if (!el.targetName.name.empty() && !(space_.BrowseNameOf(e.target) == el.targetName)) continue;
            // Two nodes of the current set may refer to the same target; it is kept once, or it
            // would be followed and reported twice.
            if (std::find(next.begin(), next.end(), e.target) == next.end()) next.push_back(e.target);
          }
        }
        // The status also ends the loop through its condition.
        if (next.empty()) result.statusCode = status::BadNoMatch;
        current.swap(next);
      }
      if (result.statusCode == status::Good)
        for (NodeRef n : current) result.targets.push_back(BrowsePathTarget{space_.IdOf(n), 0xFFFFFFFFu});
    }
    resp.results.push_back(std::move(result));
  }
  Reply(call, resp);
}

void Server::OnRead(ServiceCall& call, ReadRequest& req) {
  // NaN needs its own test, since comparing it with 0 is false.
  if (req.maxAge < 0 || std::isnan(req.maxAge)) return Fault(call, status::BadMaxAgeInvalid);
  if (req.timestampsToReturn < 0 || req.timestampsToReturn > 3)
    return Fault(call, status::BadTimestampsToReturnInvalid);
  // Taken once, so that all values of one response are read against the same time.
  const DateTime now = Now();
  ReadResponse resp;
  resp.responseHeader = ResponseFor(req.requestHeader);
  resp.results.reserve(req.nodesToRead.size());
  for (const auto& rv : req.nodesToRead) {
    // A named encoding makes sense only for the Value attribute, and there only the default binary
    // one is served. A refusal takes the item's place in the results, which must stay in the order
    // of the request.
    if (!rv.dataEncoding.name.empty()) {
      if (rv.attributeId != attr::Value) {
        resp.results.push_back(DataValue::Status(status::BadDataEncodingInvalid));
        continue;
      }
      if (rv.dataEncoding.ns != 0 || rv.dataEncoding.name != "Default Binary") {
        resp.results.push_back(DataValue::Status(status::BadDataEncodingUnsupported));
        continue;
      }
    }
    resp.results.push_back(space_.Read(space_.Find(rv.nodeId), rv.attributeId, req.timestampsToReturn,
                                       rv.indexRange, now));
  }
  Reply(call, resp);
}

namespace {

// A written value as the three readings the host asks for; false when it is not a number.
bool ToWritten(const Variant& v, uint8_t varType, WrittenValue& w, StatusCode& err) {
  double d = 0;
  // Booleans are taken from the integer storage here; other values go through NumericValue.
  if (v.IsScalar() && v.type == BuiltinType::Boolean) {
    d = static_cast<double>(v.ints[0]);
  } else if (!NumericValue(v, d)) {
    err = status::BadTypeMismatch;
    return false;
  }
  // NaN and infinities have no tag text a device or formula could take.
  if (!std::isfinite(d)) {
    err = status::BadOutOfRange;
    return false;
  }
  // For a variable of type 0 any nonzero value becomes 1, so 5.5 is handed on as 1 in all three
  // readings.
  if (varType == 0) d = d != 0 ? 1 : 0;
  w.d = d;
  w.b = d != 0;
  // Clamped before the cast, because converting a double outside the int32 range is undefined: 3e9
  // gives INT32_MAX. Within the range the fraction is cut off, so 0.4 gives 0 here although w.b is
  // true.
  w.i = d >= 2147483647.0 ? INT32_MAX : d <= -2147483648.0 ? INT32_MIN : static_cast<int32_t>(d);
  return true;
}

}  // namespace

// Checks each value and gathers the accepted ones in a single job; refused ones only get their
// status. The response is encoded here and travels with the job.
void Server::OnWrite(ServiceCall& call, WriteRequest& req) {
  WriteResponse resp;
  resp.responseHeader = ResponseFor(req.requestHeader);
  WriteJob job;
  bool queueFull;
  {
    std::lock_guard lk(jobMu_);
    // Read once, so the whole request is judged by the same answer, and the lock is not held
    // during the checks. The bound counts jobs, not values.
    queueFull = jobs_.size() >= 1000;
  }
  for (const auto& wv : req.nodesToWrite) {
    StatusCode st = status::Good;
    NodeRef n = space_.Find(wv.nodeId);
    WrittenValue w;
    if (!n.Valid()) {
      st = status::BadNodeIdUnknown;
    } else if (wv.attributeId != attr::Value) {
      // Ids 1 to 27 are taken as existing attributes that cannot be written; others are invalid.
      st = wv.attributeId >= 1 && wv.attributeId <= 27 ? status::BadNotWritable : status::BadAttributeIdInvalid;
    } else if (n.kind != NodeRef::Kind::Tag) {
      st = status::BadNotWritable;
    } else if (const TagVar* t = space_.Tag(static_cast<int32_t>(n.index)); !t->writable || !callback_) {
      // Refused before any callback: the host never sees it.
      st = status::BadNotWritable;
    } else if (!wv.indexRange.empty()) {
      st = status::BadIndexRangeInvalid;
    } else if (!wv.value.hasValue) {
      st = status::BadTypeMismatch;
    } else if (!ToWritten(wv.value.value, t->type, w, st)) {
      // st tells why
    } else if (queueFull) {
      st = status::BadResourceUnavailable;
    } else {
      job.writes.emplace_back(static_cast<int32_t>(n.index), w);
    }
    resp.results.push_back(st);
  }
  // With nothing accepted there is nothing to wait for, so the refusals are answered at once.
  if (job.writes.empty()) return Reply(call, resp);
  // The answer goes out once the host has taken every accepted value.
  resp.responseHeader.timestamp = Now();
  // The connection is kept by id, not by reference, since the job outlives this call.
  job.connId = call.c.id;
  job.requestId = call.requestId;
  job.requestHandle = call.requestHandle;
  // Encoded while the local response still exists. This path does not go through SendResponse,
  // which is why the timestamp is set by hand above.
  job.response = EncodeMessage(call.responseType, resp);
  {
    std::lock_guard lk(jobMu_);
    jobs_.push_back(std::move(job));
  }
  // Notified after the lock is released, so the woken thread does not run straight into a held
  // mutex.
  jobCv_.notify_one();
}

}  // namespace ua
