// Message headers, the secure channel, discovery and session messages of the OPC UA binary
// protocol, each described once by its fields (Serialize) so that the same description
// decodes and encodes it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "opcua/stack/common/ua_binary.h"

namespace ua {

// Binary encoding ids of the messages.
namespace msg {
// Turns message structures into OPC UA bytes and back. EncodeMessage writes one of these ids as a
// NodeId in namespace 0, then a Writer visits the fields through Serialize; on the way in the id
// has to be consumed first, because the Serialize functions start at the header. Requests open
// with a RequestHeader and responses with a ResponseHeader, and nested structures are visited in
// place without a length of their own. The ids name binary encodings, not data types, and are
// fixed by the standard, so a changed number makes a peer decode a different message.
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

struct RequestHeader {
  // Takes the authenticationToken from CreateSessionResponse, not the sessionId. It is a null
  // NodeId while no session exists, as when a channel is being opened.
  NodeId authenticationToken;
  DateTime timestamp = 0;
  // The response repeats this value, which lets a client match answers that arrive out of order.
  uint32_t requestHandle = 0;
  uint32_t returnDiagnostics = 0;
  std::string auditEntryId;
  // In milliseconds; 0 means the client states no timeout.
  uint32_t timeoutHint = 0;
  ExtensionObject additionalHeader;
};
// The order of the calls is the wire format: nothing in the bytes names a field, so a swapped,
// added or dropped line shifts all that follows. Reader and Writer instantiate the same template,
// and Writer casts const away to call it, so the body must not change v itself. If a decode throws
// partway, the fields already visited hold new values and the rest keep their old ones.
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

struct ResponseHeader {
  DateTime timestamp = 0;
  uint32_t requestHandle = 0;
  // A bad status here fails the whole call; the outcome of single operations goes in the results
  // list of the response concerned.
  StatusCode serviceResult = 0;
  DiagnosticInfo serviceDiagnostics;
  // DiagnosticInfo refers to these texts by index, so the order of the entries must be kept.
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

// Sent in place of the normal response when a service fails: the client recognises it by its
// encoding id and finds the reason in serviceResult.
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
  // Enumerations travel as Int32, and Reader has an overload for int32_t but none for enum types.
  // Decoding keeps whatever number arrives, so 7 would be stored as 7.
  int32_t requestType = 0;   // 0 issue, 1 renew
  int32_t securityMode = 1;  // 1 none, 2 sign, 3 sign and encrypt
  // Raw bytes that can contain zeros, so take the length from size() and not from a terminator. An
  // empty nonce is written as length -1, four bytes of 0xFF, and reads back as empty.
  std::string clientNonce;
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

// Takes 20 bytes on the wire: 4 + 4 + 8 + 4. Renewing a channel keeps channelId and brings a new
// tokenId; revisedLifetime is in milliseconds.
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
  int32_t applicationType = 0;  // 0 server, 1 client, 2 client and server, 3 discovery server
  std::string gatewayServerUri;
  std::string discoveryProfileUri;
  std::vector<std::string> discoveryUrls;
};
// Nested inline in EndpointDescription, FindServersResponse and CreateSessionRequest, so a change
// to this list alters the layout of those messages too.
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

struct UserTokenPolicy {
  // The client repeats this id as policyId in its identity token, which tells the server which
  // policy the token follows.
  std::string policyId;
  int32_t tokenType = 0;  // 0 anonymous, 1 user name, 2 certificate, 3 issued token
  std::string issuedTokenType;
  std::string issuerEndpointUrl;
  // When empty, the securityPolicyUri of the enclosing endpoint applies to the token.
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

struct EndpointDescription {
  std::string endpointUrl;
  ApplicationDescription server;
  std::string serverCertificate;
  int32_t securityMode = 1;
  std::string securityPolicyUri;
  std::vector<UserTokenPolicy> userIdentityTokens;
  std::string transportProfileUri;
  uint8_t securityLevel = 0;
};
template <class S>
void Serialize(S& s, EndpointDescription& v) {
  s(v.endpointUrl);
  s(v.server);
  s(v.serverCertificate);
  s(v.securityMode);
  s(v.securityPolicyUri);
  // The list is an Int32 count followed by the policies inline: two policies go out as the number
  // 2 and then two sets of five fields. A count of -1 or 0 reads as an empty list.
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
  std::string algorithm;
  std::string signature;
};
// With no security in use both strings are empty and the pair takes 8 bytes, since each is written
// as just the length -1.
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
  std::string clientNonce;
  std::string clientCertificate;
  // A duration in milliseconds, as a double; the server answers with the one it grants in
  // revisedSessionTimeout.
  double requestedSessionTimeout = 0;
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
  // Has the same type as sessionId, so mixing the two up still compiles. This one is the secret
  // that later request headers carry, while sessionId merely identifies the session.
  NodeId authenticationToken;
  double revisedSessionTimeout = 0;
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
  // Computed over the server certificate followed by the latest serverNonce, which ties it to this
  // server and to one activation.
  SignatureData clientSignature;
  std::vector<SignedSoftwareCertificate> clientSoftwareCertificates;
  std::vector<std::string> localeIds;
  // An envelope whose typeId selects the structure in its body, such as AnonymousIdentityToken or
  // UserNameIdentityToken. Serialize leaves that body as bytes; it takes a second step, such as
  // DecodeAs, to read it.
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
  // Replaces the earlier nonce: the next activation has to sign this one.
  std::string serverNonce;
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
  std::string policyId;
};
template <class S>
void Serialize(S& s, AnonymousIdentityToken& v) {
  s(v.policyId);
}

struct UserNameIdentityToken {
  std::string policyId;
  std::string userName;
  // Holds the plain UTF-8 password when encryptionAlgorithm is empty and ciphertext otherwise, so
  // the two fields must be read together.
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
  // With false, the subscriptions outlive the session until their own lifetime runs out.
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

}  // namespace ua
