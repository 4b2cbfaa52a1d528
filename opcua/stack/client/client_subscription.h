// A subscribed client: one connection and session to a server, the data types of its tags
// read at connect, one subscription with the tags as monitored items (made in batches within
// the server's limits), the publish turn that takes in the changes and tells whether the
// server is still there, and writes by the node's data type.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "opcua/stack/client/client_session.h"

namespace ua {

// Type codes the system reads values by: the built-in type id minus one, with the integer
// types widened into Int32 (5) or Double (10) as their range fits.
constexpr int32_t kTypeBoolean = 0, kTypeInt32 = 5, kTypeDouble = 10;

// The built-in type a node's DataType stands for; Null for an abstract or unknown one (its
// values are then read as numbers, whatever they are).
BuiltinType BuiltinOfDataType(const NodeId& dataType);
int32_t TypeCodeOf(BuiltinType t);

// One tag of a client: the node it names and what the server reported of it last.
struct ClientTag {
  bool registered = false;
  NodeId node;
  uint32_t monitoredItemId = 0;
  BuiltinType nodeType = BuiltinType::Null;
  int32_t typeCode = kTypeDouble;
  BuiltinType lastValueType = BuiltinType::Null;  // of the last value (writes to abstract nodes)
  bool changed = false;
  StatusCode status = status::BadWaitingForInitialData;
  bool b = false;
  int32_t i = 0;
  double d = 0;
  int64_t sourceTs = 0, serverTs = 0;

  void Forget();  // back to "no value" (a new connection)
};

// A value the server reported, into the tag by its type code; a value the tag cannot hold
// becomes a bad status.
void ApplyValue(ClientTag& t, const DataValue& dv);

// What a write sends: the value from the argument of the tag's type code (of `tagType` while
// the node's type is not known), in the node's data type; or why nothing can be sent: the
// number is beyond the range of the node's type, or the type holds no number (texts, dates,
// structures; an unknown type code).
enum class WriteFit { Fits, OutOfRange, NoNumber };
WriteFit WriteValueOf(const ClientTag& t, int32_t tagType, double d, int32_t n, bool b, Variant& out);

struct ClientSettings {
  std::string url;
  ClientIdentity identity;
  double publishingIntervalMs = 250;
};

// Results of Connect.
namespace connect_result {
constexpr int32_t Connected = 0, Unreachable = 1, NoSession = 2, LoginRefused = 3, NotSubscribed = 5, Stopped = 6;
}
// Client states of Publish: below 2 alive.
namespace client_state {
constexpr int32_t Alive = 0, Broken = 2, Silent = 3, NotConnected = 4;
}

class SubscribedClient {
 public:
  SubscribedClient(const ClientLimits& limits, CancelSignal& cancel, std::vector<ClientTag>& tags);
  ~SubscribedClient();
  SubscribedClient(const SubscribedClient&) = delete;
  SubscribedClient& operator=(const SubscribedClient&) = delete;

  // Connects, logs in, reads the registered tags' data types and subscribes to them; on
  // failure everything made is freed again. A connect_result, the reason in `error`.
  int32_t Connect(const ClientSettings& s, std::string& error);
  // Takes in what arrived, keeps publish requests in flight; a client_state.
  int32_t Publish();
  // Writes tag k; without `waitForAnswer` it only sends (0 = sent), else it gives the status
  // the server answered. Negative: not sent (-1 not connected, -2 no such node, -3 the value
  // is beyond the range of the node's type, -4 the node's type holds no number).
  int32_t Write(size_t k, int32_t tagType, double d, int32_t n, bool b, bool waitForAnswer);
  int32_t DeleteSubscription();
  // Closes the session (waiting briefly for its answer), the channel and the socket.
  void Close();
  const std::string& Failure() const;

  // Fuzzing, tests: a client taken as subscribed (subscription `subscriptionId`, channel and
  // token 1) whose replies are fed in as bytes; gives the state after them.
  void AdoptForTest(uint32_t subscriptionId);
  int32_t FeedForTest(std::string_view bytes);

 private:
  enum class Kind { Publish, Write, Other };
  void OnMessage(const ServiceMessage& m);
  void OnPublishResponse(const ServiceMessage& m);
  void OnPublishFault(StatusCode st);
  void ApplyDataChanges(std::string_view body);
  bool SendPublish();
  void Track(uint32_t requestId, Kind kind);
  bool ReadServerLimits(uint32_t& itemsPerCall, uint32_t& nodesPerRead);
  template <class Req, class Resp, class Entry, class Add, class Take>
  bool InBatches(uint32_t reqType, uint32_t respType, Req base, std::vector<Entry> Resp::*entries, uint32_t perCall,
                 Add&& add, Take&& take, const char* what, std::string& error);
  bool ReadDataTypes(uint32_t perCall, std::string& error);
  bool Subscribe(const ClientSettings& s, uint32_t perCall, std::string& error);

  const ClientLimits& limits_;
  CancelSignal& cancel_;
  std::vector<ClientTag>& tags_;
  std::unique_ptr<ClientConnection> conn_;
  std::unique_ptr<ClientSession> session_;
  MessageSink sink_;
  uint32_t subscriptionId_ = 0;
  int64_t silenceMs_ = 10000;
  int64_t lastAliveMs_ = 0;
  size_t inFlight_ = 0;
  size_t publishTarget_ = 1;
  int32_t lost_ = 0;
  std::vector<SubscriptionAcknowledgement> acks_;
  std::map<uint32_t, Kind> outstanding_;
};

}  // namespace ua
