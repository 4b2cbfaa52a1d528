// Service requests and responses of the OPC UA binary protocol, each described once by its
// fields (Serialize) so that the same description decodes and encodes it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "opcua/stack/ua_binary.h"

namespace ua {

// Binary encoding ids of the messages.
namespace msg {
// Defines the OPC UA service messages as plain structs, with their binary layout given by one
// Serialize template each. The stream object s is called once per field, and the order of the
// calls is the wire order, whether s reads or writes. Nested structs and vectors go through s in
// the same way. EncodeMessage puts one of the encoding ids below in front of a body, which tells
// the receiver what struct follows. Reordering, adding or retyping a field changes the format in
// both directions, and a peer would misread what comes after it.
constexpr uint32_t ServiceFault = 397, FindServersRequest = 422, FindServersResponse = 425,
                   GetEndpointsRequest = 428, GetEndpointsResponse = 431, OpenSecureChannelRequest = 446,
                   OpenSecureChannelResponse = 449, CloseSecureChannelRequest = 452,
                   CreateSessionRequest = 461, CreateSessionResponse = 464, ActivateSessionRequest = 467,
                   ActivateSessionResponse = 470, CloseSessionRequest = 473, CloseSessionResponse = 476,
                   BrowseRequest = 527, BrowseResponse = 530, BrowseNextRequest = 533, BrowseNextResponse = 536,
                   TranslateBrowsePathsToNodeIdsRequest = 554, TranslateBrowsePathsToNodeIdsResponse = 557,
                   ReadRequest = 631, ReadResponse = 634, WriteRequest = 673, WriteResponse = 676,
                   CreateMonitoredItemsRequest = 751, CreateMonitoredItemsResponse = 754,
                   ModifyMonitoredItemsRequest = 763, ModifyMonitoredItemsResponse = 766,
                   SetMonitoringModeRequest = 769, SetMonitoringModeResponse = 772,
                   DeleteMonitoredItemsRequest = 781, DeleteMonitoredItemsResponse = 784,
                   CreateSubscriptionRequest = 787, CreateSubscriptionResponse = 790,
                   ModifySubscriptionRequest = 793, ModifySubscriptionResponse = 796,
                   SetPublishingModeRequest = 799, SetPublishingModeResponse = 802, PublishRequest = 826,
                   PublishResponse = 829, RepublishRequest = 832, RepublishResponse = 835,
                   DeleteSubscriptionsRequest = 847, DeleteSubscriptionsResponse = 850;
}  // namespace msg

// Comes first in each service request, so the token and handle can be read in the same way
// whatever the service. MonitoredItemCreateRequest and MonitoredItemModifyRequest have no header:
// despite their names they are list elements inside a request.
struct RequestHeader {
  // The value handed out as authenticationToken in CreateSessionResponse, by which a request is
  // tied to its session.
  NodeId authenticationToken;
  DateTime timestamp = 0;
  // Chosen by the client and returned in ResponseHeader, so that answers can be matched when
  // several requests are under way.
  uint32_t requestHandle = 0;
  uint32_t returnDiagnostics = 0;
  std::string auditEntryId;
  uint32_t timeoutHint = 0;
  ExtensionObject additionalHeader;
};
// v is a non-const reference because a reading s assigns to the fields, while a writing one only
// needs their values.
template <class S>
void Serialize(S& s, RequestHeader& v) {
  s(v.authenticationToken);
  s(v.timestamp);
  s(v.requestHandle);
  s(v.returnDiagnostics);
  s(v.auditEntryId);
  s(v.timeoutHint);
  s(v.additionalHeader);
}

// Comes first in each service response. serviceResult speaks for the call as a whole; the outcome
// of single operations is in the results of the response body.
struct ResponseHeader {
  DateTime timestamp = 0;
  uint32_t requestHandle = 0;
  StatusCode serviceResult = 0;
  DiagnosticInfo serviceDiagnostics;
  // Texts that DiagnosticInfo entries refer to by index, so that a repeated text is sent once.
  std::vector<std::string> stringTable;
  ExtensionObject additionalHeader;
};
template <class S>
void Serialize(S& s, ResponseHeader& v) {
  s(v.timestamp);
  s(v.requestHandle);
  s(v.serviceResult);
  s(v.serviceDiagnostics);
  s(v.stringTable);
  s(v.additionalHeader);
}

// Takes the place of the normal response when a whole service call fails, so it needs nothing but
// the header, whose serviceResult holds the error.
struct ServiceFault {
  ResponseHeader responseHeader;
};
template <class S>
void Serialize(S& s, ServiceFault& v) {
  s(v.responseHeader);
}

// ---- secure channel ------------------------------------------------------------------------

struct OpenSecureChannelRequest {
  RequestHeader requestHeader;
  uint32_t clientProtocolVersion = 0;
  // Enumerations are held as int32_t because the OPC UA binary encoding writes them as Int32; a
  // narrower type would shift the fields that follow.
  int32_t requestType = 0;   // 0 issue, 1 renew
  int32_t securityMode = 1;  // 1 none, 2 sign, 3 sign and encrypt
  // Raw bytes, not text. OPC UA strings and byte strings share one length-prefixed form, so
  // std::string serves for both and may contain zero bytes.
  std::string clientNonce;
  // In milliseconds. The lifetime actually granted comes back as revisedLifetime in
  // ChannelSecurityToken.
  uint32_t requestedLifetime = 0;
};
template <class S>
void Serialize(S& s, OpenSecureChannelRequest& v) {
  s(v.requestHeader);
  s(v.clientProtocolVersion);
  s(v.requestType);
  s(v.securityMode);
  s(v.clientNonce);
  s(v.requestedLifetime);
}

// On a renewal channelId stays the same and tokenId changes, which lets messages secured under the
// old and the new token be told apart.
struct ChannelSecurityToken {
  uint32_t channelId = 0;
  uint32_t tokenId = 0;
  DateTime createdAt = 0;
  uint32_t revisedLifetime = 0;
};
template <class S>
void Serialize(S& s, ChannelSecurityToken& v) {
  s(v.channelId);
  s(v.tokenId);
  s(v.createdAt);
  s(v.revisedLifetime);
}

struct OpenSecureChannelResponse {
  ResponseHeader responseHeader;
  uint32_t serverProtocolVersion = 0;
  ChannelSecurityToken securityToken;
  std::string serverNonce;
};
template <class S>
void Serialize(S& s, OpenSecureChannelResponse& v) {
  s(v.responseHeader);
  s(v.serverProtocolVersion);
  s(v.securityToken);
  s(v.serverNonce);
}

// Has no response struct or id to go with it, because an OPC UA server closes the channel without
// answering.
struct CloseSecureChannelRequest {
  RequestHeader requestHeader;
};
template <class S>
void Serialize(S& s, CloseSecureChannelRequest& v) {
  s(v.requestHeader);
}

// ---- discovery ---------------------------------------------------------------------------

struct ApplicationDescription {
  std::string applicationUri;
  std::string productUri;
  LocalizedText applicationName;
  // Tells which side is described, as the same struct stands for the server in EndpointDescription
  // and for the client in CreateSessionRequest.
  int32_t applicationType = 0;  // 0 server, 1 client, 2 client and server, 3 discovery server
  std::string gatewayServerUri;
  std::string discoveryProfileUri;
  std::vector<std::string> discoveryUrls;
};
template <class S>
void Serialize(S& s, ApplicationDescription& v) {
  s(v.applicationUri);
  s(v.productUri);
  s(v.applicationName);
  s(v.applicationType);
  s(v.gatewayServerUri);
  s(v.discoveryProfileUri);
  s(v.discoveryUrls);
}

// One way of logging on that an endpoint accepts. policyId is the key: an identity token repeats
// it to say which policy it follows.
struct UserTokenPolicy {
  std::string policyId;
  int32_t tokenType = 0;  // 0 anonymous, 1 user name, 2 certificate, 3 issued token
  std::string issuedTokenType;
  std::string issuerEndpointUrl;
  std::string securityPolicyUri;
};
template <class S>
void Serialize(S& s, UserTokenPolicy& v) {
  s(v.policyId);
  s(v.tokenType);
  s(v.issuedTokenType);
  s(v.issuerEndpointUrl);
  s(v.securityPolicyUri);
}

// One address combined with one security setting, so an address offered with three settings takes
// three entries. The list is sent in GetEndpointsResponse and again in CreateSessionResponse,
// where the client can compare the two.
struct EndpointDescription {
  std::string endpointUrl;
  ApplicationDescription server;
  std::string serverCertificate;
  int32_t securityMode = 1;
  std::string securityPolicyUri;
  std::vector<UserTokenPolicy> userIdentityTokens;
  std::string transportProfileUri;
  // A rank relative to the server's other endpoints, where higher means more secure.
  uint8_t securityLevel = 0;
};
template <class S>
void Serialize(S& s, EndpointDescription& v) {
  s(v.endpointUrl);
  s(v.server);
  s(v.serverCertificate);
  s(v.securityMode);
  s(v.securityPolicyUri);
  s(v.userIdentityTokens);
  s(v.transportProfileUri);
  s(v.securityLevel);
}

struct GetEndpointsRequest {
  RequestHeader requestHeader;
  std::string endpointUrl;
  std::vector<std::string> localeIds;
  std::vector<std::string> profileUris;
};
template <class S>
void Serialize(S& s, GetEndpointsRequest& v) {
  s(v.requestHeader);
  s(v.endpointUrl);
  s(v.localeIds);
  s(v.profileUris);
}

struct GetEndpointsResponse {
  ResponseHeader responseHeader;
  std::vector<EndpointDescription> endpoints;
};
template <class S>
void Serialize(S& s, GetEndpointsResponse& v) {
  s(v.responseHeader);
  s(v.endpoints);
}

// Has the same wire shape as GetEndpointsRequest, a header, one string and two string lists, so
// only the encoding id, 422 or 428, tells the two apart.
struct FindServersRequest {
  RequestHeader requestHeader;
  std::string endpointUrl;
  std::vector<std::string> localeIds;
  std::vector<std::string> serverUris;
};
template <class S>
void Serialize(S& s, FindServersRequest& v) {
  s(v.requestHeader);
  s(v.endpointUrl);
  s(v.localeIds);
  s(v.serverUris);
}

struct FindServersResponse {
  ResponseHeader responseHeader;
  std::vector<ApplicationDescription> servers;
};
template <class S>
void Serialize(S& s, FindServersResponse& v) {
  s(v.responseHeader);
  s(v.servers);
}

// ---- sessions ----------------------------------------------------------------------------

struct SignatureData {
  // Names the algorithm by URI, whereas signature holds raw bytes.
  std::string algorithm;
  std::string signature;
};
template <class S>
void Serialize(S& s, SignatureData& v) {
  s(v.algorithm);
  s(v.signature);
}

struct SignedSoftwareCertificate {
  std::string certificateData;
  std::string signature;
};
template <class S>
void Serialize(S& s, SignedSoftwareCertificate& v) {
  s(v.certificateData);
  s(v.signature);
}

struct CreateSessionRequest {
  RequestHeader requestHeader;
  ApplicationDescription clientDescription;
  std::string serverUri;
  std::string endpointUrl;
  std::string sessionName;
  // Random bytes that serverSignature in the response covers, together with the client
  // certificate, to prove that the server holds its private key.
  std::string clientNonce;
  std::string clientCertificate;
  // Milliseconds as a double, like the sampling and publishing intervals. The granted value comes
  // back as revisedSessionTimeout.
  double requestedSessionTimeout = 0;
  // Limits what the server may send; maxRequestMessageSize in the response is the limit for the
  // other direction.
  uint32_t maxResponseMessageSize = 0;
};
template <class S>
void Serialize(S& s, CreateSessionRequest& v) {
  s(v.requestHeader);
  s(v.clientDescription);
  s(v.serverUri);
  s(v.endpointUrl);
  s(v.sessionName);
  s(v.clientNonce);
  s(v.clientCertificate);
  s(v.requestedSessionTimeout);
  s(v.maxResponseMessageSize);
}

struct CreateSessionResponse {
  ResponseHeader responseHeader;
  NodeId sessionId;
  // Unlike sessionId, which may be shown to others, this is a secret between client and server.
  // Both are NodeIds, so swapping them in Serialize would compile and expose the wrong one.
  NodeId authenticationToken;
  double revisedSessionTimeout = 0;
  // The client signs this in its next ActivateSessionRequest, and ActivateSessionResponse supplies
  // a fresh one for the activation after that.
  std::string serverNonce;
  std::string serverCertificate;
  std::vector<EndpointDescription> serverEndpoints;
  std::vector<SignedSoftwareCertificate> serverSoftwareCertificates;
  SignatureData serverSignature;
  uint32_t maxRequestMessageSize = 0;
};
template <class S>
void Serialize(S& s, CreateSessionResponse& v) {
  s(v.responseHeader);
  s(v.sessionId);
  s(v.authenticationToken);
  s(v.revisedSessionTimeout);
  s(v.serverNonce);
  s(v.serverCertificate);
  s(v.serverEndpoints);
  s(v.serverSoftwareCertificates);
  s(v.serverSignature);
  s(v.maxRequestMessageSize);
}

struct ActivateSessionRequest {
  RequestHeader requestHeader;
  SignatureData clientSignature;
  std::vector<SignedSoftwareCertificate> clientSoftwareCertificates;
  std::vector<std::string> localeIds;
  // An extension object because the kind of token varies: its type id says whether
  // AnonymousIdentityToken, UserNameIdentityToken or another structure is inside.
  ExtensionObject userIdentityToken;
  SignatureData userTokenSignature;
};
template <class S>
void Serialize(S& s, ActivateSessionRequest& v) {
  s(v.requestHeader);
  s(v.clientSignature);
  s(v.clientSoftwareCertificates);
  s(v.localeIds);
  s(v.userIdentityToken);
  s(v.userTokenSignature);
}

struct ActivateSessionResponse {
  ResponseHeader responseHeader;
  std::string serverNonce;
  // One status per software certificate sent. The outcome of the activation itself is in
  // responseHeader.
  std::vector<StatusCode> results;
  std::vector<DiagnosticInfo> diagnosticInfos;
};
template <class S>
void Serialize(S& s, ActivateSessionResponse& v) {
  s(v.responseHeader);
  s(v.serverNonce);
  s(v.results);
  s(v.diagnosticInfos);
}

struct AnonymousIdentityToken {
  // Has to match a UserTokenPolicy of the endpoint whose tokenType is 0.
  std::string policyId;
};
template <class S>
void Serialize(S& s, AnonymousIdentityToken& v) {
  s(v.policyId);
}

struct UserNameIdentityToken {
  std::string policyId;
  std::string userName;
  // Raw bytes in the form that encryptionAlgorithm names, so not necessarily readable text.
  std::string password;
  std::string encryptionAlgorithm;
};
template <class S>
void Serialize(S& s, UserNameIdentityToken& v) {
  s(v.policyId);
  s(v.userName);
  s(v.password);
  s(v.encryptionAlgorithm);
}

struct CloseSessionRequest {
  RequestHeader requestHeader;
  // False asks for the subscriptions to outlive the session.
  bool deleteSubscriptions = true;
};
template <class S>
void Serialize(S& s, CloseSessionRequest& v) {
  s(v.requestHeader);
  s(v.deleteSubscriptions);
}

struct CloseSessionResponse {
  ResponseHeader responseHeader;
};
template <class S>
void Serialize(S& s, CloseSessionResponse& v) {
  s(v.responseHeader);
}

// ---- browse ------------------------------------------------------------------------------

struct ViewDescription {
  NodeId viewId;
  DateTime timestamp = 0;
  uint32_t viewVersion = 0;
};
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
  // With HierarchicalReferences and true, Organizes and HasComponent references match as well,
  // since both descend from it in the standard nodes; with false only that exact type matches.
  bool includeSubtypes = true;
  // A bit mask of node classes, where 0 means no restriction.
  uint32_t nodeClassMask = 0;
  // 0x3F sets six bits, one for each field of ReferenceDescription other than nodeId, so by
  // default the full description is returned.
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

// Serialize writes all seven fields in any case. A field that the client's resultMask leaves out
// still takes its place on the wire, with an empty or default value.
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
  // An opaque token for the references that did not fit; the client passes it back in
  // BrowseNextRequest to get the rest.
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
  // 0 means that the client sets no limit.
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
  // Matched to nodesToBrowse by position alone, as BrowseResult does not repeat the node id. A
  // failed node must therefore still have its entry.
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
  // True frees the continuation points without returning further references.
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

// One step of a path: follow a reference of the given type to a node whose browse name is
// targetName.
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

// A walk by browse names. From the Objects folder, the elements Server, ServerStatus and State
// lead to the state variable, over one Organizes and two HasComponent references.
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
  // The largest UInt32 says that the whole path was followed. Another value is the index of the
  // first element left to process, when the path leads into another server.
  uint32_t remainingPathIndex = 0xFFFFFFFFu;
};
template <class S>
void Serialize(S& s, BrowsePathTarget& v) {
  s(v.targetId);
  s(v.remainingPathIndex);
}

struct BrowsePathResult {
  StatusCode statusCode = 0;
  // Can hold more than one entry, because sibling nodes may share a browse name.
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
  // Selects part of an array: "1:2" means the elements with index 1 and 2.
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
  // In milliseconds; 0 asks for a fresh value rather than a cached one.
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
  // Each DataValue can carry its own status, so one unreadable node need not fail the whole
  // request.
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
  // A DataValue rather than a bare Variant, so a client can send a status and timestamps along
  // with the value.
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
  std::vector<StatusCode> results;
  std::vector<DiagnosticInfo> diagnosticInfos;
};
template <class S>
void Serialize(S& s, WriteResponse& v) {
  s(v.responseHeader);
  s(v.results);
  s(v.diagnosticInfos);
}

// ---- subscriptions -------------------------------------------------------------------------

struct CreateSubscriptionRequest {
  RequestHeader requestHeader;
  double requestedPublishingInterval = 0;
  uint32_t requestedLifetimeCount = 0;
  // Both counts are in publishing intervals, not time: with an interval of 1000 ms, a count of 10
  // gives a keep-alive after 10 seconds without notifications. OPC UA wants the lifetime count to
  // be at least three times this one.
  uint32_t requestedMaxKeepAliveCount = 0;
  // In OPC UA 0 means no limit, but TakeDataChanges takes its maxNotifications literally and would
  // take nothing for 0, so a caller has to translate it.
  uint32_t maxNotificationsPerPublish = 0;
  bool publishingEnabled = true;
  uint8_t priority = 0;
};
template <class S>
void Serialize(S& s, CreateSubscriptionRequest& v) {
  s(v.requestHeader);
  s(v.requestedPublishingInterval);
  s(v.requestedLifetimeCount);
  s(v.requestedMaxKeepAliveCount);
  s(v.maxNotificationsPerPublish);
  s(v.publishingEnabled);
  s(v.priority);
}

struct CreateSubscriptionResponse {
  ResponseHeader responseHeader;
  uint32_t subscriptionId = 0;
  double revisedPublishingInterval = 0;
  uint32_t revisedLifetimeCount = 0;
  uint32_t revisedMaxKeepAliveCount = 0;
};
template <class S>
void Serialize(S& s, CreateSubscriptionResponse& v) {
  s(v.responseHeader);
  s(v.subscriptionId);
  s(v.revisedPublishingInterval);
  s(v.revisedLifetimeCount);
  s(v.revisedMaxKeepAliveCount);
}

// Carries no publishingEnabled, unlike the create request; that flag is changed through
// SetPublishingModeRequest.
struct ModifySubscriptionRequest {
  RequestHeader requestHeader;
  uint32_t subscriptionId = 0;
  double requestedPublishingInterval = 0;
  uint32_t requestedLifetimeCount = 0;
  uint32_t requestedMaxKeepAliveCount = 0;
  uint32_t maxNotificationsPerPublish = 0;
  uint8_t priority = 0;
};
template <class S>
void Serialize(S& s, ModifySubscriptionRequest& v) {
  s(v.requestHeader);
  s(v.subscriptionId);
  s(v.requestedPublishingInterval);
  s(v.requestedLifetimeCount);
  s(v.requestedMaxKeepAliveCount);
  s(v.maxNotificationsPerPublish);
  s(v.priority);
}

struct ModifySubscriptionResponse {
  ResponseHeader responseHeader;
  double revisedPublishingInterval = 0;
  uint32_t revisedLifetimeCount = 0;
  uint32_t revisedMaxKeepAliveCount = 0;
};
template <class S>
void Serialize(S& s, ModifySubscriptionResponse& v) {
  s(v.responseHeader);
  s(v.revisedPublishingInterval);
  s(v.revisedLifetimeCount);
  s(v.revisedMaxKeepAliveCount);
}

struct SetPublishingModeRequest {
  RequestHeader requestHeader;
  // One flag for all the listed subscriptions. While it is off, Subscription::HasNotifications
  // gives false, yet items still collect in the ready list.
  bool publishingEnabled = true;
  std::vector<uint32_t> subscriptionIds;
};
template <class S>
void Serialize(S& s, SetPublishingModeRequest& v) {
  s(v.requestHeader);
  s(v.publishingEnabled);
  s(v.subscriptionIds);
}

// Responses that carry one status per operation.
struct StatusResultsResponse {
  // The encoding id is passed to EncodeMessage separately, so this one layout can serve the set
  // publishing mode, set monitoring mode, delete monitored items and delete subscriptions
  // responses, which have ids above but no structs of their own.
  ResponseHeader responseHeader;
  std::vector<StatusCode> results;
  std::vector<DiagnosticInfo> diagnosticInfos;
};
template <class S>
void Serialize(S& s, StatusResultsResponse& v) {
  s(v.responseHeader);
  s(v.results);
  s(v.diagnosticInfos);
}

struct DataChangeFilter {
  int32_t trigger = 1;  // 0 status, 1 status and value, 2 status, value and timestamp
  uint32_t deadbandType = 0;  // 0 none, 1 absolute, 2 percent
  // PassesFilter compares with a strict greater-than. With an absolute deadband of 0.5 and 10.0 as
  // the last reported value, 10.5 is held back and 10.75 is reported.
  double deadbandValue = 0;
};
template <class S>
void Serialize(S& s, DataChangeFilter& v) {
  s(v.trigger);
  s(v.deadbandType);
  s(v.deadbandValue);
}

struct MonitoringParameters {
  uint32_t clientHandle = 0;
  double samplingInterval = 0;
  // An extension object because the filter type depends on what is monitored; DataChangeFilter is
  // the one for data changes.
  ExtensionObject filter;
  uint32_t queueSize = 1;
  // Decides which value MonitoredItem::Offer drops when the queue is full. With size 2 holding 5
  // and 6, a new 7 leaves 6 and 7 if true, with 6 marked as overflow, or 5 and 7 if false, with 7
  // marked. At size 1 the new value simply replaces the old one, unmarked.
  bool discardOldest = true;
};
template <class S>
void Serialize(S& s, MonitoringParameters& v) {
  s(v.clientHandle);
  s(v.samplingInterval);
  s(v.filter);
  s(v.queueSize);
  s(v.discardOldest);
}

// Unlike the modify request, this also names the item and its mode, which
// ModifyMonitoredItemsRequest cannot change.
struct MonitoredItemCreateRequest {
  ReadValueId itemToMonitor;
  int32_t monitoringMode = 2;  // 0 disabled, 1 sampling, 2 reporting
  MonitoringParameters requestedParameters;
};
template <class S>
void Serialize(S& s, MonitoredItemCreateRequest& v) {
  s(v.itemToMonitor);
  s(v.monitoringMode);
  s(v.requestedParameters);
}

struct MonitoredItemCreateResult {
  StatusCode statusCode = 0;
  uint32_t monitoredItemId = 0;
  double revisedSamplingInterval = 0;
  // What the server granted, which may differ from the queueSize asked for.
  uint32_t revisedQueueSize = 0;
  ExtensionObject filterResult;
};
template <class S>
void Serialize(S& s, MonitoredItemCreateResult& v) {
  s(v.statusCode);
  s(v.monitoredItemId);
  s(v.revisedSamplingInterval);
  s(v.revisedQueueSize);
  s(v.filterResult);
}

struct CreateMonitoredItemsRequest {
  RequestHeader requestHeader;
  uint32_t subscriptionId = 0;
  // One choice for all items in the request. Offer applies it as values are queued, so values
  // already in a queue keep the timestamps they were stored with.
  int32_t timestampsToReturn = 0;
  std::vector<MonitoredItemCreateRequest> itemsToCreate;
};
template <class S>
void Serialize(S& s, CreateMonitoredItemsRequest& v) {
  s(v.requestHeader);
  s(v.subscriptionId);
  s(v.timestampsToReturn);
  s(v.itemsToCreate);
}

struct CreateMonitoredItemsResponse {
  ResponseHeader responseHeader;
  std::vector<MonitoredItemCreateResult> results;
  std::vector<DiagnosticInfo> diagnosticInfos;
};
template <class S>
void Serialize(S& s, CreateMonitoredItemsResponse& v) {
  s(v.responseHeader);
  s(v.results);
  s(v.diagnosticInfos);
}

struct MonitoredItemModifyRequest {
  uint32_t monitoredItemId = 0;
  MonitoringParameters requestedParameters;
};
template <class S>
void Serialize(S& s, MonitoredItemModifyRequest& v) {
  s(v.monitoredItemId);
  s(v.requestedParameters);
}

struct MonitoredItemModifyResult {
  StatusCode statusCode = 0;
  double revisedSamplingInterval = 0;
  uint32_t revisedQueueSize = 0;
  ExtensionObject filterResult;
};
template <class S>
void Serialize(S& s, MonitoredItemModifyResult& v) {
  s(v.statusCode);
  s(v.revisedSamplingInterval);
  s(v.revisedQueueSize);
  s(v.filterResult);
}

struct ModifyMonitoredItemsRequest {
  RequestHeader requestHeader;
  uint32_t subscriptionId = 0;
  int32_t timestampsToReturn = 0;
  std::vector<MonitoredItemModifyRequest> itemsToModify;
};
template <class S>
void Serialize(S& s, ModifyMonitoredItemsRequest& v) {
  s(v.requestHeader);
  s(v.subscriptionId);
  s(v.timestampsToReturn);
  s(v.itemsToModify);
}

struct ModifyMonitoredItemsResponse {
  ResponseHeader responseHeader;
  std::vector<MonitoredItemModifyResult> results;
  std::vector<DiagnosticInfo> diagnosticInfos;
};
template <class S>
void Serialize(S& s, ModifyMonitoredItemsResponse& v) {
  s(v.responseHeader);
  s(v.results);
  s(v.diagnosticInfos);
}

struct SetMonitoringModeRequest {
  RequestHeader requestHeader;
  uint32_t subscriptionId = 0;
  // On disabling, MonitoredItem::SetMode drops the queued values. In sampling mode they stay in
  // the queue, and are listed as ready again once the item reports.
  int32_t monitoringMode = 2;
  std::vector<uint32_t> monitoredItemIds;
};
template <class S>
void Serialize(S& s, SetMonitoringModeRequest& v) {
  s(v.requestHeader);
  s(v.subscriptionId);
  s(v.monitoringMode);
  s(v.monitoredItemIds);
}

struct DeleteMonitoredItemsRequest {
  RequestHeader requestHeader;
  uint32_t subscriptionId = 0;
  // Subscription::EraseItems passes over ids it does not know, so a status for those has to be
  // worked out separately.
  std::vector<uint32_t> monitoredItemIds;
};
template <class S>
void Serialize(S& s, DeleteMonitoredItemsRequest& v) {
  s(v.requestHeader);
  s(v.subscriptionId);
  s(v.monitoredItemIds);
}

// Tells the server that a message has arrived and need not be kept for republishing.
struct SubscriptionAcknowledgement {
  uint32_t subscriptionId = 0;
  uint32_t sequenceNumber = 0;
};
template <class S>
void Serialize(S& s, SubscriptionAcknowledgement& v) {
  s(v.subscriptionId);
  s(v.sequenceNumber);
}

struct PublishRequest {
  RequestHeader requestHeader;
  std::vector<SubscriptionAcknowledgement> subscriptionAcknowledgements;
};
template <class S>
void Serialize(S& s, PublishRequest& v) {
  s(v.requestHeader);
  s(v.subscriptionAcknowledgements);
}

struct NotificationMessage {
  // Subscription::TakeSequenceNumber counts from 1 and goes from 0xFFFFFFFF back to 1, so 0 never
  // numbers a message taken from it.
  uint32_t sequenceNumber = 0;
  DateTime publishTime = 0;
  // Extension objects, since one message can carry different kinds of notification, such as
  // DataChangeNotification and StatusChangeNotification.
  std::vector<ExtensionObject> notificationData;
};
template <class S>
void Serialize(S& s, NotificationMessage& v) {
  s(v.sequenceNumber);
  s(v.publishTime);
  s(v.notificationData);
}

struct PublishResponse {
  ResponseHeader responseHeader;
  uint32_t subscriptionId = 0;
  // The messages still held for RepublishRequest, so a client can see which ones it missed.
  std::vector<uint32_t> availableSequenceNumbers;
  // True when not everything fitted into this message, as when TakeDataChanges stops at a limit
  // and leaves items ready.
  bool moreNotifications = false;
  NotificationMessage notificationMessage;
  // Answers the acknowledgements of the PublishRequest by position, and has nothing to do with the
  // notifications.
  std::vector<StatusCode> results;
  std::vector<DiagnosticInfo> diagnosticInfos;
};
template <class S>
void Serialize(S& s, PublishResponse& v) {
  s(v.responseHeader);
  s(v.subscriptionId);
  s(v.availableSequenceNumbers);
  s(v.moreNotifications);
  s(v.notificationMessage);
  s(v.results);
  s(v.diagnosticInfos);
}

// TakeDataChanges writes this layout by hand, handle first and then the value, without going
// through Serialize. A change here has to be repeated there.
struct MonitoredItemNotification {
  uint32_t clientHandle = 0;
  DataValue value;
};
template <class S>
void Serialize(S& s, MonitoredItemNotification& v) {
  s(v.clientHandle);
  s(v.value);
}

// Also written by hand in TakeDataChanges: an element count that is patched in at the end, the
// items, then 0 as the length of diagnosticInfos.
struct DataChangeNotification {
  std::vector<MonitoredItemNotification> monitoredItems;
  std::vector<DiagnosticInfo> diagnosticInfos;
};
template <class S>
void Serialize(S& s, DataChangeNotification& v) {
  s(v.monitoredItems);
  s(v.diagnosticInfos);
}

struct StatusChangeNotification {
  StatusCode status = 0;
  DiagnosticInfo diagnosticInfo;
};
template <class S>
void Serialize(S& s, StatusChangeNotification& v) {
  s(v.status);
  s(v.diagnosticInfo);
}

struct RepublishRequest {
  RequestHeader requestHeader;
  uint32_t subscriptionId = 0;
  // The sequenceNumber of the missed NotificationMessage, which comes back in RepublishResponse.
  uint32_t retransmitSequenceNumber = 0;
};
template <class S>
void Serialize(S& s, RepublishRequest& v) {
  s(v.requestHeader);
  s(v.subscriptionId);
  s(v.retransmitSequenceNumber);
}

struct RepublishResponse {
  ResponseHeader responseHeader;
  NotificationMessage notificationMessage;
};
template <class S>
void Serialize(S& s, RepublishResponse& v) {
  s(v.responseHeader);
  s(v.notificationMessage);
}

struct DeleteSubscriptionsRequest {
  RequestHeader requestHeader;
  std::vector<uint32_t> subscriptionIds;
};
template <class S>
void Serialize(S& s, DeleteSubscriptionsRequest& v) {
  s(v.requestHeader);
  s(v.subscriptionIds);
}

// ---- structures in variable values ---------------------------------------------------------

struct BuildInfo {
  // SetServerInfo fills this struct by position, so a change in the member order must be made
  // there too, as well as in Serialize.
  std::string productUri;
  std::string manufacturerName;
  std::string productName;
  std::string softwareVersion;
  std::string buildNumber;
  DateTime buildDate = 0;
};
template <class S>
void Serialize(S& s, BuildInfo& v) {
  s(v.productUri);
  s(v.manufacturerName);
  s(v.productName);
  s(v.softwareVersion);
  s(v.buildNumber);
  s(v.buildDate);
}

struct ServerStatusDataType {
  DateTime startTime = 0;
  DateTime currentTime = 0;
  int32_t state = 0;  // 0 running
  // Written in place between state and secondsTillShutdown, with no type id or length of its own,
  // unlike a structure inside an extension object.
  BuildInfo buildInfo;
  uint32_t secondsTillShutdown = 0;
  LocalizedText shutdownReason;
};
template <class S>
void Serialize(S& s, ServerStatusDataType& v) {
  s(v.startTime);
  s(v.currentTime);
  s(v.state);
  s(v.buildInfo);
  s(v.secondsTillShutdown);
  s(v.shutdownReason);
}

// A whole service message body: the encoding id of its type, then its fields.
template <class T>
std::string EncodeMessage(uint32_t encodingId, const T& v) {
  // Nothing ties encodingId to T, so the caller must pass a matching pair. A StatusResultsResponse
  // sent with msg::DeleteSubscriptionsResponse, for example, starts with id 850.
  std::string out;
  Encoder e(out);
  // Must come first: the receiver reads this namespace 0 id to choose the struct to decode.
  e.NodeIdV(NodeId(0, encodingId));
  // The Writer shares the Encoder, so the fields follow directly after the id in out.
  Writer w{e};
  w(v);
  return out;
}

}  // namespace ua
