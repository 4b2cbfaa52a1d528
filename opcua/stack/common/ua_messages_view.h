// Browse, translate, read and write messages.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "opcua/stack/common/ua_messages_base.h"

namespace ua {

// ---- browse ------------------------------------------------------------------------------

struct ViewDescription {
  NodeId viewId;
  DateTime timestamp = 0;
  uint32_t viewVersion = 0;
};
// One function serves both writer and reader, which is why v is a non-const reference. OPC UA
// binary carries no field names or tags, so the order of these calls is the wire format, and
// swapping two of them would garble the message without a compile error.
template <class S>
void Serialize(S& s, ViewDescription& v) {
  s(v.viewId);
  s(v.timestamp);
  s(v.viewVersion);
}

struct BrowseDescription {
  NodeId nodeId;
  int32_t browseDirection = 0;  // 0 forward, 1 inverse, 2 both
  NodeId referenceTypeId;
  bool includeSubtypes = true;
  // Bits of NodeClass values; 0 puts no restriction on the class. To get objects and variables
  // only, the mask is 1 | 2 = 3.
  uint32_t nodeClassMask = 0;
  // Six low bits, one for each optional field of a ReferenceDescription, so the default asks for
  // all of them. The target's nodeId has no bit, as it is returned regardless.
  uint32_t resultMask = 0x3F;
};
template <class S>
void Serialize(S& s, BrowseDescription& v) {
  s(v.nodeId);
  s(v.browseDirection);
  s(v.referenceTypeId);
  s(v.includeSubtypes);
  s(v.nodeClassMask);
  s(v.resultMask);
}

struct ReferenceDescription {
  NodeId referenceTypeId;
  bool isForward = true;
  ExpandedNodeId nodeId;
  QualifiedName browseName;
  LocalizedText displayName;
  int32_t nodeClass = 0;
  ExpandedNodeId typeDefinition;
};
template <class S>
void Serialize(S& s, ReferenceDescription& v) {
  s(v.referenceTypeId);
  s(v.isForward);
  s(v.nodeId);
  s(v.browseName);
  s(v.displayName);
  s(v.nodeClass);
  s(v.typeDefinition);
}

struct BrowseResult {
  StatusCode statusCode = 0;
  // Opaque bytes, not text. The client sends them back unchanged in BrowseNextRequest to get the
  // references that did not fit; empty means the list is complete.
  std::string continuationPoint;
  std::vector<ReferenceDescription> references;
};
template <class S>
void Serialize(S& s, BrowseResult& v) {
  s(v.statusCode);
  s(v.continuationPoint);
  s(v.references);
}

struct BrowseRequest {
  RequestHeader requestHeader;
  ViewDescription view;
  // 0 means the client sets no limit. With 100, a node with 250 references needs this call and two
  // BrowseNext calls, if the server applies no lower limit.
  uint32_t requestedMaxReferencesPerNode = 0;
  std::vector<BrowseDescription> nodesToBrowse;
};
template <class S>
void Serialize(S& s, BrowseRequest& v) {
  s(v.requestHeader);
  s(v.view);
  s(v.requestedMaxReferencesPerNode);
  s(v.nodesToBrowse);
}

struct BrowseResponse {
  ResponseHeader responseHeader;
  // Results stand in the order of nodesToBrowse, one for each, so a client matches them by index;
  // a bad node gets its own status in its slot.
  std::vector<BrowseResult> results;
  std::vector<DiagnosticInfo> diagnosticInfos;
};
template <class S>
void Serialize(S& s, BrowseResponse& v) {
  s(v.responseHeader);
  s(v.results);
  s(v.diagnosticInfos);
}

struct BrowseNextRequest {
  RequestHeader requestHeader;
  bool releaseContinuationPoints = false;
  std::vector<std::string> continuationPoints;
};
template <class S>
void Serialize(S& s, BrowseNextRequest& v) {
  s(v.requestHeader);
  s(v.releaseContinuationPoints);
  s(v.continuationPoints);
}

struct BrowseNextResponse {
  ResponseHeader responseHeader;
  std::vector<BrowseResult> results;
  std::vector<DiagnosticInfo> diagnosticInfos;
};
template <class S>
void Serialize(S& s, BrowseNextResponse& v) {
  s(v.responseHeader);
  s(v.results);
  s(v.diagnosticInfos);
}

struct RelativePathElement {
  NodeId referenceTypeId;
  bool isInverse = false;
  bool includeSubtypes = true;
  QualifiedName targetName;
};
template <class S>
void Serialize(S& s, RelativePathElement& v) {
  s(v.referenceTypeId);
  s(v.isInverse);
  s(v.includeSubtypes);
  s(v.targetName);
}

struct RelativePath {
  std::vector<RelativePathElement> elements;
};
template <class S>
void Serialize(S& s, RelativePath& v) {
  s(v.elements);
}

struct BrowsePath {
  NodeId startingNode;
  RelativePath relativePath;
};
template <class S>
void Serialize(S& s, BrowsePath& v) {
  s(v.startingNode);
  s(v.relativePath);
}

struct BrowsePathTarget {
  ExpandedNodeId targetId;
  // The largest UInt32 means that the whole path was resolved. A smaller number is the index of
  // the first path element still to be followed, which happens when the target lies in another
  // server.
  uint32_t remainingPathIndex = 0xFFFFFFFFu;
};
template <class S>
void Serialize(S& s, BrowsePathTarget& v) {
  s(v.targetId);
  s(v.remainingPathIndex);
}

struct BrowsePathResult {
  StatusCode statusCode = 0;
  std::vector<BrowsePathTarget> targets;
};
template <class S>
void Serialize(S& s, BrowsePathResult& v) {
  s(v.statusCode);
  s(v.targets);
}

struct TranslateBrowsePathsToNodeIdsRequest {
  RequestHeader requestHeader;
  std::vector<BrowsePath> browsePaths;
};
template <class S>
void Serialize(S& s, TranslateBrowsePathsToNodeIdsRequest& v) {
  s(v.requestHeader);
  s(v.browsePaths);
}

struct TranslateBrowsePathsToNodeIdsResponse {
  ResponseHeader responseHeader;
  std::vector<BrowsePathResult> results;
  std::vector<DiagnosticInfo> diagnosticInfos;
};
template <class S>
void Serialize(S& s, TranslateBrowsePathsToNodeIdsResponse& v) {
  s(v.responseHeader);
  s(v.results);
  s(v.diagnosticInfos);
}

// ---- read and write ----------------------------------------------------------------------

struct ReadValueId {
  NodeId nodeId;
  uint32_t attributeId = attr::Value;
  // Text form of the array part wanted, such as 2:4 for the three elements at indexes 2, 3 and 4;
  // empty means the whole value.
  std::string indexRange;
  QualifiedName dataEncoding;
};
template <class S>
void Serialize(S& s, ReadValueId& v) {
  s(v.nodeId);
  s(v.attributeId);
  s(v.indexRange);
  s(v.dataEncoding);
}

struct ReadRequest {
  RequestHeader requestHeader;
  // Oldest cached value the client accepts, in milliseconds; 0 asks the server to try for a fresh
  // value from the source.
  double maxAge = 0;
  int32_t timestampsToReturn = 0;  // 0 source, 1 server, 2 both, 3 neither
  std::vector<ReadValueId> nodesToRead;
};
template <class S>
void Serialize(S& s, ReadRequest& v) {
  s(v.requestHeader);
  s(v.maxAge);
  s(v.timestampsToReturn);
  s(v.nodesToRead);
}

struct ReadResponse {
  ResponseHeader responseHeader;
  std::vector<DataValue> results;
  std::vector<DiagnosticInfo> diagnosticInfos;
};
template <class S>
void Serialize(S& s, ReadResponse& v) {
  s(v.responseHeader);
  s(v.results);
  s(v.diagnosticInfos);
}

struct WriteValue {
  NodeId nodeId;
  uint32_t attributeId = attr::Value;
  std::string indexRange;
  DataValue value;
};
template <class S>
void Serialize(S& s, WriteValue& v) {
  s(v.nodeId);
  s(v.attributeId);
  s(v.indexRange);
  s(v.value);
}

struct WriteRequest {
  RequestHeader requestHeader;
  std::vector<WriteValue> nodesToWrite;
};
template <class S>
void Serialize(S& s, WriteRequest& v) {
  s(v.requestHeader);
  s(v.nodesToWrite);
}

struct WriteResponse {
  ResponseHeader responseHeader;
  // One plain status for each entry of nodesToWrite, in the same order. A write can succeed for
  // one node and fail for the next, so the response header alone does not tell the outcome.
  std::vector<StatusCode> results;
  std::vector<DiagnosticInfo> diagnosticInfos;
};
template <class S>
void Serialize(S& s, WriteResponse& v) {
  s(v.responseHeader);
  s(v.results);
  s(v.diagnosticInfos);
}

}  // namespace ua
