// The OPC UA server: UA-TCP connections with the None security policy, sessions, the
// services on the address space, subscriptions, and the write callback on a worker thread.
#pragma once
#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "opcua/stack/common/crypto.h"
#include "opcua/stack/common/ua_transport.h"
#include "opcua/stack/server/address_space.h"
#include "opcua/stack/server/server_dispatch.h"
#include "opcua/stack/server/subscriptions.h"

namespace ua {

// Every bound of the server in one place; tests shorten the timers.
struct ServerLimits {
  uint32_t receiveBufferSize = 65535;
  uint32_t sendBufferSize = 65535;
  uint32_t maxMessageSize = 16 * 1024 * 1024;
  uint32_t maxChunkCount = 512;
  size_t maxConnections = 200;
  size_t maxSessions = 100;
  size_t maxSubscriptionsPerSession = 50;
  size_t maxSubscriptions = 500;
  size_t maxMonitoredItemsPerSubscription = 50000;
  size_t maxMonitoredItems = 200000;
  size_t maxPublishRequestsPerSession = 100;
  size_t maxContinuationPointsPerSession = 20;
  uint32_t maxReferencesPerNode = 1000;
  uint32_t maxNodesPerRequest = 50000;
  uint32_t maxQueueSize = 1000;
  size_t maxRetransmissionQueue = 10;
  size_t maxRetransmissionBytes = 8 * 1024 * 1024;  // per subscription
  uint32_t maxNotificationsPerPublish = 20000;
  int maxFailedLogins = 3;  // per channel, then the channel ends
  // Before a session of the channel is activated: one unfinished message of at most this
  // many bytes, at most this much output waiting, at most this many sessions waiting for
  // their activation. One peer address holds at most a quarter of the connections; a full
  // table closes a connection without an activated session to admit a new one (see ShedOne).
  size_t maxUnfinishedBytesBeforeLogin = 64 * 1024;
  size_t maxOutputBytesBeforeLogin = 1024 * 1024;
  size_t maxUnactivatedSessionsPerChannel = 2;
  // An address with this many failed log-ins within the window is refused for a while.
  size_t maxFailedLoginsPerAddress = 10;
  int64_t failedLoginWindowMs = 60000;
  int64_t addressRefusalMs = 60000;
  size_t maxAddressesTracked = 4096;
  int64_t helloTimeoutMs = 10000;
  int64_t sessionlessChannelTimeoutMs = 30000;
  int64_t sessionActivationTimeoutMs = 10000;  // created but never activated
  uint32_t minTokenLifetimeMs = 1000;
  uint32_t maxTokenLifetimeMs = 3600000;
  uint32_t defaultTokenLifetimeMs = 600000;
  double minSessionTimeoutMs = 5000;
  double maxSessionTimeoutMs = 3600000;
  double minPublishingIntervalMs = 20;
  double maxPublishingIntervalMs = 3600000;
  uint32_t maxKeepAliveCount = 10000;
  size_t maxOutputBytes = 64 * 1024 * 1024;
  DecodeLimits decode;
};

// Who may log in.
struct AuthConfig {
  bool anonymous = true;
  std::string userName;
  std::string password;
};

using WriteCallback = void (*)(int32_t index);

// Told of every failed log-in with a user name (refusedSeconds 0, failures: the address's
// failures within the window) and of an address refused from now on for refusedSeconds.
// Called on the server's thread with no lock of the server held.
using LoginAuditCallback = void (*)(const char* peer, const char* user, int32_t userLen, int32_t failures,
                                    int32_t refusedSeconds);
// Asked for every failed log-in with a user name when the answer to it may go out: after that
// many milliseconds (0: at once), or, when negative, never: the channel closes after minus
// that many. Called on the server's thread with the server's lock held: it must not call
// into the server.
using LoginPaceCallback = int32_t (*)(const char* peer);
// Told at most once a minute how many connections without an activated session were closed
// to admit new ones into a full table, and from how many addresses (up to 4096 told apart).
// Called on the server's thread with no lock of the server held.
using ShedReportCallback = void (*)(int32_t shed, int32_t addresses);

// A value a client wrote, read back by the host inside its write callback.
struct WrittenValue {
  int32_t i = 0;
  double d = 0;
  bool b = false;
};

struct Connection {
  enum class State { AwaitHello, AwaitOpen, Open, Closed };
  uint64_t id = 0;
  int fd = -1;
  std::string peer;  // the peer's address as text ("" for test feeds)
  State state = State::AwaitHello;
  std::string in;
  std::string out;
  size_t outPos = 0;
  bool closeAfterFlush = false;
  int64_t createdMs = 0;
  int64_t sessionlessSinceMs = 0;  // since when no session has been bound to it
  uint32_t recvBufferSize = 0;     // largest chunk we accept
  uint32_t sendChunkSize = 0;      // largest chunk the peer accepts
  uint32_t peerMaxMessageSize = 0;
  uint32_t peerMaxChunkCount = 0;
  std::string endpointUrl;
  uint32_t channelId = 0;
  uint32_t tokenId = 0;
  uint32_t previousTokenId = 0;
  int64_t tokenCreatedMs = 0;
  uint32_t tokenLifetimeMs = 0;
  int64_t previousTokenExpiryMs = 0;
  uint32_t sendSequence = 1;
  uint32_t lastReceivedSequence = 0;
  bool haveReceivedSequence = false;
  // A message arriving in several chunks.
  ChunkAssembler assembler;
  int failedLogins = 0;
  // Until then nothing is read from or sent to the peer (a failed log-in's answer waits for its
  // turn); with closeWhenHeld the channel then closes without sending.
  int64_t heldUntilMs = 0;
  bool closeWhenHeld = false;
  size_t sessions = 0;        // sessions bound to this channel
  size_t activeSessions = 0;  // of them, the activated ones: the channel is logged in
};

struct PendingPublish {
  uint64_t connId = 0;
  uint32_t requestId = 0;
  uint32_t requestHandle = 0;
  int64_t deadlineMs = 0;  // 0: none
  std::vector<StatusCode> ackResults;
};

struct ContinuationPoint {
  NodeRef node;
  BrowseDescription desc;
  size_t position = 0;
  uint32_t maxRefs = 0;
};

struct Session {
  NodeId sessionId;
  NodeId authToken;
  std::string name;
  uint64_t connId = 0;
  bool activated = false;
  int64_t createdMs = 0;
  std::string serverNonce;
  std::string identity;  // "" anonymous, else the user name
  double timeoutMs = 0;
  int64_t lastActivityMs = 0;
  uint32_t maxResponseMessageSize = 0;
  std::map<uint32_t, std::unique_ptr<Subscription>> subs;
  std::deque<PendingPublish> publishQueue;
  std::map<std::string, ContinuationPoint> continuationPoints;
  uint32_t continuationCounter = 0;
  std::deque<std::pair<uint32_t, uint32_t>> expired;  // subscription id, sequence number
};

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  ServerLimits& Limits() { return limits_; }

  // Host operations: safe from any thread at any time.
  bool CreateTables(int32_t vars, int32_t groups);
  bool AddGroup(int32_t id, std::string name);
  bool AddVariable(int32_t index, std::string name, int32_t type, int32_t group, bool readable, bool writable);
  bool SetValue(int32_t type, int32_t index, int32_t intValue, double d, uint32_t quality, int64_t sourceTs,
                int64_t serverTs);
  bool SetQuality(int32_t index, uint32_t quality, int64_t sourceTs, int64_t serverTs);
  WrittenValue Written(int32_t index);
  void SetLoginAudit(LoginAuditCallback callback);
  void SetLoginPace(LoginPaceCallback callback);
  void SetShedReport(ShedReportCallback callback);

  // Serves on `port` (all interfaces) until Stop(); gives false when it could not start.
  // `keyDir` is where the server's key pair is kept.
  bool Run(uint16_t port, const AuthConfig& auth, WriteCallback callback, const std::string& keyDir);
  // Ends the run in progress, or the next one when none is in progress yet.
  void Stop();
  bool Running() const { return running_.load(); }
  // The port the last run listens on (useful with port 0).
  uint16_t BoundPort() const { return boundPort_.load(); }

  // Feeds bytes into a connection without a socket and gives what it would send (fuzzing,
  // tests). The connection is created on first use with `connId`.
  std::string FeedForTest(uint64_t connId, std::string_view bytes, std::string_view peer = {});
  void ConfigureForTest(const AuthConfig& auth, WriteCallback callback, const ServerKeys* keys);
  // Runs the timers once at the given time (tests).
  void TickForTest(int64_t nowMs);

  // The services answered (server_dispatch.cpp).
  static const std::vector<ServiceRow>& Services();

 private:
  friend struct ServerTestAccess;
  // network (server.cpp)
  void Loop(int listenFd);
  // One turn of the loop after poll, under the lock.
  void Turn(const std::vector<pollfd>& fds, const std::vector<uint64_t>& ids, int listenFd);
  void AcceptAll(int listenFd);
  void ReadFrom(Connection& c);
  void WriteTo(Connection& c);
  void CloseConnection(uint64_t id);
  void OnBytes(Connection& c);
  void HandleChunk(Connection& c, std::string_view chunk);
  void HandleHello(Connection& c, std::string_view chunk);
  void HandleOpen(Connection& c, std::string_view chunk);
  void HandleSecureMessage(Connection& c, std::string_view chunk);
  void Fail(Connection& c, StatusCode code, const char* reason);
  void SendBody(Connection& c, uint32_t requestId, uint32_t requestHandle, std::string body);
  template <class T>
  void SendResponse(Connection& c, uint32_t requestId, uint32_t encodingId, T& response);
  void SendFault(Connection& c, uint32_t requestId, uint32_t requestHandle, StatusCode code);
  void RunTimers(int64_t nowMs);
  int NextTimeoutMs(int64_t nowMs);
  void DrainCompletions();
  void Wake();
  void WorkerLoop();
  Connection* FindConnection(uint64_t id);
  // Pre-login bounds and the failed log-ins of each peer address (server_peers.cpp).
  bool AdmitPeer(const std::string& peer);
  // A full table, a newcomer from `peer`: closes a connection without an activated session,
  // the oldest of the address that has most of them, when `peer` has none such or at least
  // two fewer; false (nothing closed) otherwise.
  bool ShedOne(const std::string& peer);
  bool AddressRefused(const std::string& peer);
  bool MaySessionWait(const Connection& c) const;
  void NoteFailedLogin(Connection& c, const std::string& user);
  // Holds the answer to a failed log-in on `c` until the host's pace allows it.
  void PaceFailedLogin(Connection& c);
  bool Held(const Connection& c) const { return nowMs_ < c.heldUntilMs; }
  // Ends the holds that are over and reports shed connections once a minute (timers).
  void PeerTimers(int64_t nowMs);
  void ForgetIdleAddresses(int64_t nowMs);
  void AfterUnlock();

  // dispatch (server_dispatch.cpp)
  void Dispatch(Connection& c, uint32_t requestId, std::string_view body);
  template <class Req>
  static ServiceRow Row(uint32_t requestType, uint32_t responseType, void (Server::*handler)(ServiceCall&, Req&),
                        std::type_identity_t<ServiceChecks<Req>> checks);
  template <class Req>
  void Serve(const ServiceChecks<Req>& checks, void (Server::*handler)(ServiceCall&, Req&), uint32_t responseType,
             Connection& c, uint32_t requestId, Decoder& d);
  Session* RequireSession(Connection& c, uint32_t reqId, const RequestHeader& h, bool mustBeActive);
  template <class T>
  void Reply(const ServiceCall& call, T& response);
  void Fault(const ServiceCall& call, StatusCode code);

  // services (server_session.cpp, server_services.cpp, server_subscriptions.cpp)
  std::vector<EndpointDescription> Endpoints(const std::string& url) const;
  void OnGetEndpoints(ServiceCall& call, GetEndpointsRequest& req);
  void OnFindServers(ServiceCall& call, FindServersRequest& req);
  void OnCreateSession(ServiceCall& call, CreateSessionRequest& req);
  void OnActivateSession(ServiceCall& call, ActivateSessionRequest& req);
  void OnCloseSession(ServiceCall& call, CloseSessionRequest& req);
  // `tried` gets the user name of a user-name token (empty for other tokens).
  StatusCode CheckIdentity(Session& s, const ExtensionObject& token, std::string& identity, std::string* tried);
  void DeleteSession(const NodeId& authToken);
  void OnBrowse(ServiceCall& call, BrowseRequest& req);
  void OnBrowseNext(ServiceCall& call, BrowseNextRequest& req);
  BrowseResult BrowseFrom(Session& s, NodeRef node, const BrowseDescription& desc, size_t position,
                          uint32_t maxRefs);
  void OnTranslate(ServiceCall& call, TranslateBrowsePathsToNodeIdsRequest& req);
  void OnRead(ServiceCall& call, ReadRequest& req);
  void OnWrite(ServiceCall& call, WriteRequest& req);
  void OnCreateSubscription(ServiceCall& call, CreateSubscriptionRequest& req);
  void OnModifySubscription(ServiceCall& call, ModifySubscriptionRequest& req);
  void OnSetPublishingMode(ServiceCall& call, SetPublishingModeRequest& req);
  void OnDeleteSubscriptions(ServiceCall& call, DeleteSubscriptionsRequest& req);
  void OnCreateMonitoredItems(ServiceCall& call, CreateMonitoredItemsRequest& req);
  void OnModifyMonitoredItems(ServiceCall& call, ModifyMonitoredItemsRequest& req);
  void OnSetMonitoringMode(ServiceCall& call, SetMonitoringModeRequest& req);
  void OnDeleteMonitoredItems(ServiceCall& call, DeleteMonitoredItemsRequest& req);
  void OnPublish(ServiceCall& call, PublishRequest& req);
  void OnRepublish(ServiceCall& call, RepublishRequest& req);
  StatusCode ApplyParameters(MonitoredItem& m, const MonitoringParameters& p, double publishingInterval,
                             ExtensionObject& filterResult);
  void UnlinkItem(MonitoredItem& m);
  void DeleteSubscription(Session& s, uint32_t subId);
  void TickSubscription(Session& s, Subscription& sub, int64_t nowMs);
  bool SendNotification(Session& s, Subscription& sub, bool keepAliveOnly);
  void ServeLatePublish(Session& s);
  bool PopPublish(Session& s, PendingPublish& out);
  void SampleItem(MonitoredItem& m, DateTime now);
  size_t MaxResponseBytes(const Session& s, const Connection& c) const;
  void ReviseSubscription(Subscription& sub, double interval, uint32_t lifetime, uint32_t keepAlive,
                          uint32_t maxNotifications);

  ServerLimits limits_;
  std::mutex mu_;  // address space, subscriptions, sessions, connections

  // Values and qualities the host sets while the loop runs wait here, in the order they were
  // set (their timestamps taken then), until the loop's next turn applies them under mu_
  // before it serves a request or ticks a subscription. So a setter never waits for mu_,
  // which a turn holds while it encodes and sends, and never pays for the monitored items.
  struct StagedValue {
    int32_t index = 0;
    int32_t type = 0;  // 0, 5 or 10 as given; -1 for a quality alone
    int32_t intValue = 0;
    double d = 0;
    uint32_t quality = 0;
    DateTime sourceTs = 0, serverTs = 0;
  };
  static constexpr size_t kStagedWake = 16384;  // past this many the loop is woken to apply them
  static constexpr size_t kStagedMax = 65536;   // beyond, a setter waits for mu_ and applies itself
  bool Stage(const StagedValue& v);   // false for an index that holds no variable
  void ApplyStaged();                  // under mu_
  void Apply(const StagedValue& v);    // under mu_
  std::mutex stageMu_;
  std::vector<StagedValue> staged_;    // under stageMu_
  std::vector<StagedValue> applying_;  // under mu_: the batch being applied, kept for its capacity
  std::atomic<bool> turning_{false};   // the loop runs and applies staged values at each turn
  // Which indexes hold a variable, read by setters without mu_. A new table leaves the old
  // ones in place (a setter may still look at one); tables are made once or a few times.
  struct DefinedTags {
    int32_t capacity = 0;
    std::unique_ptr<std::atomic<bool>[]> flags;
  };
  bool Defined(int32_t index) const;
  std::atomic<const DefinedTags*> defined_{nullptr};
  std::vector<std::unique_ptr<DefinedTags>> definedTables_;  // under mu_
  DataValue scratch_;  // under mu_: a tag's value on its way to the monitored items
  AddressSpace space_;
  std::vector<WrittenValue> written_;
  AuthConfig auth_;
  WriteCallback callback_ = nullptr;
  const ServerKeys* keys_ = nullptr;
  ServerKeys ownKeys_;

  std::atomic<bool> running_{false};
  std::atomic<bool> stopRequested_{false};
  std::atomic<uint16_t> boundPort_{0};
  int wakeFd_ = -1;

  std::map<uint64_t, std::unique_ptr<Connection>> connections_;
  uint64_t nextConnId_ = 1;
  uint32_t nextChannelId_ = 1;
  uint32_t nextTokenId_ = 1;
  std::unordered_map<NodeId, std::unique_ptr<Session>, NodeIdHash> sessions_;
  uint32_t nextSessionNumber_ = 1;
  uint32_t nextSubscriptionId_ = 1;
  uint32_t nextItemId_ = 1;
  size_t totalSubscriptions_ = 0;
  size_t totalItems_ = 0;
  int64_t nowMs_ = 0;  // time of the event being handled

  // Failed log-ins of each peer address: their times within the window, and until when
  // the address is refused.
  struct AddressLogins {
    std::deque<int64_t> failures;
    int64_t refusedUntilMs = 0;
  };
  std::map<std::string, AddressLogins> addresses_;
  struct AuditEvent {
    std::string peer, user;
    int32_t failures = 0;
    int32_t refusedSeconds = 0;
  };
  LoginAuditCallback audit_ = nullptr;
  std::vector<AuditEvent> auditQueue_;  // told once mu_ is released
  LoginPaceCallback pace_ = nullptr;
  ShedReportCallback shedReport_ = nullptr;
  // Connections shed since the last report; a report waiting for mu_ to be released.
  int32_t shed_ = 0;
  std::set<std::string> shedFrom_;
  int64_t nextShedReportMs_ = 0;
  std::pair<int32_t, int32_t> shedToReport_{0, 0};
  // Large buffers of closed connections go back to the system (at most once a second).
  bool trimDue_ = false;
  int64_t lastTrimMs_ = 0;
  int64_t lastAddressSweepMs_ = 0;

  // Client writes: handed to the worker, answered once their callbacks have run.
  struct WriteJob {
    uint64_t connId = 0;
    uint32_t requestId = 0;
    uint32_t requestHandle = 0;
    std::string response;
    std::vector<std::pair<int32_t, WrittenValue>> writes;
  };
  // Stores each written value and calls the host back for it (the worker's step).
  void RunWriteCallbacks(WriteJob& job);
  std::mutex jobMu_;
  std::condition_variable jobCv_;
  std::deque<WriteJob> jobs_;
  bool workerStop_ = false;
  std::deque<WriteJob> completions_;  // guarded by jobMu_
};

}  // namespace ua
