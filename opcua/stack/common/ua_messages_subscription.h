// Subscription and monitored item messages, and the structures of variable values.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "opcua/stack/common/ua_messages_base.h"
#include "opcua/stack/common/ua_messages_view.h"

namespace ua {

// ---- subscriptions -------------------------------------------------------------------------

struct CreateSubscriptionRequest {
  RequestHeader requestHeader;
  // In milliseconds, and the unit of the two counts below. With 1000, a keep-alive count of 10 and
  // a lifetime count of 30, an idle subscription sends a keep-alive after 10 s and expires after
  // 30 s without a publish request.
  double requestedPublishingInterval = 0;
  uint32_t requestedLifetimeCount = 0;
  uint32_t requestedMaxKeepAliveCount = 0;
  // 0 sets no limit. Otherwise the surplus waits for a later response, and moreNotifications in
  // PublishResponse announces it.
  uint32_t maxNotificationsPerPublish = 0;
  bool publishingEnabled = true;
  uint8_t priority = 0;
};
// After the header come 22 bytes: 8 + 4 + 4 + 4 + 1 + 1. The field types choose the Reader and
// Writer overloads, so widening priority to uint32_t would change the layout although this
// function stays the same.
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
  // The server may grant other values than requested, so a client has to time keep-alives by the
  // revised ones.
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

// Unlike the create request it has no publishingEnabled, which is changed through
// SetPublishingModeRequest instead; copying that field here would shift priority by a byte.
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
  ResponseHeader responseHeader;
  // Entry i answers operation i of the request, so the list keeps the request's order and length,
  // with failed operations included.
  std::vector<StatusCode> results;
  // Can stay empty when no diagnostics are returned; Writer still sends a length of 0 for it.
  std::vector<DiagnosticInfo> diagnosticInfos;
};
// One layout serves several responses, and the value does not tell which one it is. The caller
// settles that with the id given to EncodeMessage, for example 802 for SetPublishingModeResponse
// or 850 for DeleteSubscriptionsResponse.
template <class S>
void Serialize(S& s, StatusResultsResponse& v) {
  s(v.responseHeader);
  s(v.results);
  s(v.diagnosticInfos);
}

struct DataChangeFilter {
  int32_t trigger = 1;  // 0 status, 1 status and value, 2 status, value and timestamp
  uint32_t deadbandType = 0;  // 0 none, 1 absolute, 2 percent
  double deadbandValue = 0;
};
template <class S>
void Serialize(S& s, DataChangeFilter& v) {
  s(v.trigger);
  s(v.deadbandType);
  s(v.deadbandValue);
}

struct MonitoringParameters {
  // Chosen by the client and returned in MonitoredItemNotification, so it must be unique among the
  // items the client wants to tell apart.
  uint32_t clientHandle = 0;
  // In milliseconds; 0 asks for the fastest rate and a negative value for the publishing interval
  // of the subscription.
  double samplingInterval = 0;
  ExtensionObject filter;
  uint32_t queueSize = 1;
  // Decides what an overflowing queue loses. If a queue of 3 holds 1, 2, 3 and 4 arrives, true
  // leaves 2, 3, 4 and false leaves 1, 2, 4.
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
  // Judges this item alone: one bad entry leaves the others valid, and the ids and revised values
  // count only when the status is good.
  StatusCode statusCode = 0;
  uint32_t monitoredItemId = 0;
  double revisedSamplingInterval = 0;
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
  // 0 source, 1 server, 2 both, 3 neither. It applies to all items of the request.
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

// Carries no monitoredItemId, unlike the create result, so a client can match it to its request
// only by position in the list.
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
  std::vector<uint32_t> monitoredItemIds;
};
template <class S>
void Serialize(S& s, DeleteMonitoredItemsRequest& v) {
  s(v.requestHeader);
  s(v.subscriptionId);
  s(v.monitoredItemIds);
}

struct SubscriptionAcknowledgement {
  uint32_t subscriptionId = 0;
  uint32_t sequenceNumber = 0;
};
// Fixed at 8 bytes, so two acknowledgements in a PublishRequest take 4 + 2 * 8 = 20 bytes with the
// count.
template <class S>
void Serialize(S& s, SubscriptionAcknowledgement& v) {
  s(v.subscriptionId);
  s(v.sequenceNumber);
}

// Names no subscription to publish for: the server picks one with something to send and tells
// which in PublishResponse.subscriptionId. The acknowledgements may concern several subscriptions.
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
  uint32_t sequenceNumber = 0;
  DateTime publishTime = 0;
  // Each entry wraps a structure such as DataChangeNotification or StatusChangeNotification, told
  // apart by typeId. An empty list marks a keep-alive, whose sequenceNumber is the one the next
  // real notification will use.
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
  // Messages the server still keeps for a republish; acknowledging a number lets the server drop
  // it.
  std::vector<uint32_t> availableSequenceNumbers;
  bool moreNotifications = false;
  NotificationMessage notificationMessage;
  // These answer the acknowledgements of the PublishRequest by position; they say nothing about
  // the notifications in this response.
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

struct MonitoredItemNotification {
  // Repeats the handle from MonitoringParameters, not the monitoredItemId that the server
  // assigned.
  uint32_t clientHandle = 0;
  DataValue value;
};
template <class S>
void Serialize(S& s, MonitoredItemNotification& v) {
  s(v.clientHandle);
  s(v.value);
}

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
  // Should be a number the server still holds, as listed in availableSequenceNumbers; the message
  // then comes back in RepublishResponse with its original sequence number.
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

// As a variable value this structure sits in an ExtensionObject inside a Variant, and
// MakeExtensionObject can build that wrapper from it.
struct ServerStatusDataType {
  DateTime startTime = 0;
  DateTime currentTime = 0;
  int32_t state = 0;  // 0 running
  BuildInfo buildInfo;
  uint32_t secondsTillShutdown = 0;
  LocalizedText shutdownReason;
};
template <class S>
void Serialize(S& s, ServerStatusDataType& v) {
  s(v.startTime);
  s(v.currentTime);
  s(v.state);
  // Written inline with no length or type id, so adding a field to BuildInfo would also shift
  // secondsTillShutdown and shutdownReason here.
  s(v.buildInfo);
  s(v.secondsTillShutdown);
  s(v.shutdownReason);
}

}  // namespace ua
