// Browse, read, write and subscriptions of the server, driven by a raw client.
#include <cmath>
#include <deque>
#include <limits>

#include "opcua/stack/server/subscriptions.h"
#include "tests/opcua/server_fixture.h"

using namespace ua;
using namespace opcuatest;

namespace {

// Describes a browse of a node's children: hierarchical references with their subtypes, in the
// default direction, forward. The mask 0x3F has six bits set, one for each field of a reference
// the server can return, so the tests can compare any of them.
BrowseDescription Children(const NodeId& n) {
  BrowseDescription d;
  d.nodeId = n;
  d.referenceTypeId = NodeId(0, id::HierarchicalReferences);
  d.includeSubtypes = true;
  d.resultMask = 0x3F;
  return d;
}

// Creates a subscription whose defaults suit quick tests: a cycle of 50 ms, a keep-alive after 10
// idle cycles (about half a second) and an end after 1000 cycles without a publish request (about
// 50 seconds).
uint32_t Subscribe(UaTestClient& c, double interval = 50, uint32_t keepAlive = 10, uint32_t lifetime = 1000) {
  CreateSubscriptionRequest req;
  req.requestedPublishingInterval = interval;
  req.requestedMaxKeepAliveCount = keepAlive;
  req.requestedLifetimeCount = lifetime;
  CreateSubscriptionResponse resp;
  // EXPECT instead of ASSERT, because a function that returns a value cannot use ASSERT. After a
  // failure the caller gets the default id and its own checks fail.
  EXPECT_TRUE(c.Call(msg::CreateSubscriptionRequest, req, resp));
  return resp.subscriptionId;
}

// Creates one monitored item for each node, all with the same queue, filter and attribute, and
// returns the results in the order of `nodes`. The node number doubles as client handle, so a
// notification can be traced to its node.
std::vector<MonitoredItemCreateResult> Monitor(UaTestClient& c, uint32_t sub, const std::vector<uint32_t>& nodes,
                                               uint32_t queueSize = 1, ExtensionObject filter = {},
                                               uint32_t attributeId = attr::Value) {
  CreateMonitoredItemsRequest req;
  req.subscriptionId = sub;
  // 2 asks for both the source and the server timestamp.
  req.timestampsToReturn = 2;
  for (uint32_t n : nodes) {
    MonitoredItemCreateRequest item;
    // Numbers from 1000000 up stand for standard nodes: 1000000 + 2258 becomes node 2258 of
    // namespace 0, while 5 becomes node 5 of namespace 1. The client handle keeps the offset, so
    // the two kinds cannot be confused.
    item.itemToMonitor.nodeId = n >= 1000000 ? NodeId(0, n - 1000000) : NodeId(1, n);
    item.itemToMonitor.attributeId = attributeId;
    item.requestedParameters.clientHandle = n;
    item.requestedParameters.queueSize = queueSize;
    item.requestedParameters.filter = filter;
    req.itemsToCreate.push_back(item);
  }
  CreateMonitoredItemsResponse resp;
  EXPECT_TRUE(c.Call(msg::CreateMonitoredItemsRequest, req, resp));
  return resp.results;
}

// The outcome of one publish request, with the notifications sorted by kind. A keep-alive has ok
// set and both lists empty; a refused request has ok false and the reason in `fault`.
struct Publish {
  bool ok = false;
  StatusCode fault = 0;
  PublishResponse resp;
  std::vector<MonitoredItemNotification> changes;
  std::vector<StatusCode> statusChanges;
};

// Sends one publish request and waits for its answer. The server holds the request until it has
// data or a keep-alive is due, so this call also paces the loops that use it.
Publish DoPublish(UaTestClient& c, std::vector<SubscriptionAcknowledgement> acks = {}, int timeoutMs = 10000) {
  PublishRequest req;
  req.subscriptionAcknowledgements = std::move(acks);
  Publish p;
  c.SendRaw(c.Frame(msg::PublishRequest, c.Encode(req)));
  p.ok = c.ReadResponse(p.resp, &p.fault, timeoutMs);
  // One message can carry several notification objects. Data changes are appended in the order
  // they came; kinds other than the two handled here are passed over.
  for (const auto& eo : p.resp.notificationMessage.notificationData) {
    if (eo.typeId.IsNumeric(0, id::DataChangeNotification)) {
      auto dcn = DecodeAs<DataChangeNotification>(eo.body);
      p.changes.insert(p.changes.end(), dcn.monitoredItems.begin(), dcn.monitoredItems.end());
    } else if (eo.typeId.IsNumeric(0, id::StatusChangeNotification)) {
      p.statusChanges.push_back(DecodeAs<StatusChangeNotification>(eo.body).status);
    }
  }
  return p;
}

// Publishes until `want` notifications arrived (keep-alives in between are fine).
std::vector<MonitoredItemNotification> Collect(UaTestClient& c, size_t want) {
  std::vector<MonitoredItemNotification> all;
  // The deadline is looked at between publish requests, so the last one may run past it by its own
  // time-out.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (all.size() < want && std::chrono::steady_clock::now() < end) {
    Publish p = DoPublish(c);
    if (!p.ok) break;
    // Whole messages are appended, so the result can hold more than `want`. Callers that need an
    // exact number compare the size themselves.
    all.insert(all.end(), p.changes.begin(), p.changes.end());
  }
  return all;
}

}  // namespace

// Pages through a large folder, then tests the life of continuation points and the filters of a
// browse. With 1000 references to a page, the 2500 variables come as 1000, 1000 and 500.
TEST_F(ServerTest, BrowseWalksFoldersWithContinuationPoints) {
  Build(2500);
  server.Limits().maxReferencesPerNode = 1000;
  server.Limits().maxContinuationPointsPerSession = 2;
  Start();
  UaTestClient c;
  Connect(c);

  // Objects organizes the Server object and our folder.
  BrowseRequest root;
  root.nodesToBrowse = {Children(NodeId(0, id::ObjectsFolder))};
  BrowseResponse rr;
  ASSERT_TRUE(c.Call(msg::BrowseRequest, root, rr));
  std::vector<std::string> names;
  for (const auto& r : rr.results[0].references) names.push_back(r.browseName.name);
  // An exact, ordered comparison: an additional child or a parent reported by mistake would fail
  // it.
  EXPECT_EQ(names, (std::vector<std::string>{"Server", "varevazad"}));

  // 2500 variables in pages of 1000.
  BrowseRequest req;
  req.nodesToBrowse = {Children(NodeId(1, 80000))};
  BrowseResponse resp;
  ASSERT_TRUE(c.Call(msg::BrowseRequest, req, resp));
  std::vector<ReferenceDescription> all = resp.results[0].references;
  // Kept apart from resp, which still holds the first point; that point is tried again later, once
  // it has been used.
  std::string cp = resp.results[0].continuationPoint;
  EXPECT_EQ(all.size(), 1000u);
  int pages = 1;
  // An empty point means the last page. Each page brings the point for the next one, so it has to
  // be taken over on every round.
  while (!cp.empty()) {
    BrowseNextRequest next;
    next.continuationPoints = {cp};
    BrowseNextResponse nr;
    ASSERT_TRUE(c.Call(msg::BrowseNextRequest, next, nr));
    ASSERT_EQ(nr.results[0].statusCode, status::Good);
    all.insert(all.end(), nr.results[0].references.begin(), nr.results[0].references.end());
    cp = nr.results[0].continuationPoint;
    ++pages;
  }
  EXPECT_EQ(pages, 3);
  ASSERT_EQ(all.size(), 2500u);
  // References come in the order of the variables' indexes across the page borders, so the first
  // and the last entry show that no page was lost or repeated.
  EXPECT_EQ(all[0].nodeId.id, NodeId(1, 1));
  EXPECT_EQ(all[0].browseName, (QualifiedName{1, "Tag1"}));
  EXPECT_EQ(all[0].nodeClass, static_cast<int32_t>(NodeClass::Variable));
  EXPECT_EQ(all[0].typeDefinition.id, NodeId(0, id::BaseDataVariableType));
  EXPECT_EQ(all[2499].nodeId.id, NodeId(1, 2500));

  // Used, released and unknown continuation points; their number is bounded.
  BrowseNextRequest stale;
  // The first point was used up by the loop above and the second was never handed out. Both get
  // the same code in their own result, and the call succeeds.
  stale.continuationPoints = {resp.results[0].continuationPoint, "bogus"};
  BrowseNextResponse sr;
  ASSERT_TRUE(c.Call(msg::BrowseNextRequest, stale, sr));
  EXPECT_EQ(sr.results[0].statusCode, status::BadContinuationPointInvalid);
  EXPECT_EQ(sr.results[1].statusCode, status::BadContinuationPointInvalid);
  BrowseRequest three;
  // Each of the three browses has more than one page and needs a point, but the session may hold
  // two, so the third is refused.
  three.nodesToBrowse = {Children(NodeId(1, 80000)), Children(NodeId(1, 80000)), Children(NodeId(1, 80000))};
  ASSERT_TRUE(c.Call(msg::BrowseRequest, three, resp));
  EXPECT_EQ(resp.results[2].statusCode, status::BadNoContinuationPoints);
  BrowseNextRequest release;
  // Releasing gives up the point without fetching its page, hence Good and an empty list.
  release.releaseContinuationPoints = true;
  release.continuationPoints = {resp.results[0].continuationPoint};
  ASSERT_TRUE(c.Call(msg::BrowseNextRequest, release, sr));
  EXPECT_EQ(sr.results[0].statusCode, status::Good);
  EXPECT_TRUE(sr.results[0].references.empty());

  // Filters: inverse references of a variable, node class mask, bad arguments.
  BrowseDescription up;
  up.nodeId = NodeId(1, 7);
  // 1 means inverse. No reference type is given, so references of all types qualify; the one that
  // leads back from a variable is that from its folder.
  up.browseDirection = 1;
  BrowseDescription classes = Children(NodeId(0, id::Server));
  // Most of what the Server object holds are variables, and the mask filters them out.
  classes.nodeClassMask = static_cast<uint32_t>(NodeClass::Object);
  BrowseDescription badType = Children(NodeId(1, 1));
  // Double is an existing node, but a data type, so it cannot serve as a reference type.
  badType.referenceTypeId = NodeId(0, id::Double);
  BrowseDescription badDir = Children(NodeId(1, 1));
  // The directions end at 2, for both ways.
  badDir.browseDirection = 3;
  BrowseRequest filters;
  // Five unlike browses in one request: a bad one gets its code in its own result and does not
  // spoil the others. The good ones fit in one page and need no continuation point.
  filters.nodesToBrowse = {up, classes, badType, badDir, Children(NodeId(1, 99999))};
  ASSERT_TRUE(c.Call(msg::BrowseRequest, filters, resp));
  ASSERT_EQ(resp.results[0].references.size(), 1u);
  EXPECT_EQ(resp.results[0].references[0].nodeId.id, NodeId(1, 80000));
  EXPECT_FALSE(resp.results[0].references[0].isForward);
  ASSERT_EQ(resp.results[1].references.size(), 1u);
  EXPECT_EQ(resp.results[1].references[0].browseName.name, "ServerCapabilities");
  EXPECT_EQ(resp.results[2].statusCode, status::BadReferenceTypeIdInvalid);
  EXPECT_EQ(resp.results[3].statusCode, status::BadBrowseDirectionInvalid);
  EXPECT_EQ(resp.results[4].statusCode, status::BadNodeIdUnknown);
}

TEST_F(ServerTest, TranslatesBrowsePaths) {
  Build(5);
  Start();
  UaTestClient c;
  Connect(c);
  // Builds a path that follows one hierarchical reference for each name. A name matches together
  // with its namespace index, so "Objects" needs 0 and "Tag3" needs 1.
  auto path = [](NodeId start, std::vector<QualifiedName> names) {
    BrowsePath p;
    p.startingNode = start;
    for (auto& n : names) {
      RelativePathElement e;
      e.referenceTypeId = NodeId(0, id::HierarchicalReferences);
      e.targetName = n;
      p.relativePath.elements.push_back(e);
    }
    return p;
  };
  TranslateBrowsePathsToNodeIdsRequest req;
  // In order: a path down to a variable, one through standard nodes, a name that does not exist, a
  // path without elements, and a start node in an unknown namespace. Each failure has a code of
  // its own.
  req.browsePaths = {path(NodeId(0, id::RootFolder), {{0, "Objects"}, {1, "varevazad"}, {1, "Tag3"}}),
                     path(NodeId(0, id::ObjectsFolder), {{0, "Server"}, {0, "ServerStatus"}, {0, "State"}}),
                     path(NodeId(0, id::ObjectsFolder), {{1, "nothing"}}),
                     path(NodeId(0, id::ObjectsFolder), {}), path(NodeId(7, 1), {{0, "x"}})};
  TranslateBrowsePathsToNodeIdsResponse resp;
  ASSERT_TRUE(c.Call(msg::TranslateBrowsePathsToNodeIdsRequest, req, resp));
  ASSERT_EQ(resp.results.size(), 5u);
  ASSERT_EQ(resp.results[0].targets.size(), 1u);
  EXPECT_EQ(resp.results[0].targets[0].targetId.id, NodeId(1, 3));
  ASSERT_EQ(resp.results[1].targets.size(), 1u);
  EXPECT_EQ(resp.results[1].targets[0].targetId.id, NodeId(0, id::ServerStatus_State));
  EXPECT_EQ(resp.results[2].statusCode, status::BadNoMatch);
  EXPECT_EQ(resp.results[3].statusCode, status::BadNothingToDo);
  EXPECT_EQ(resp.results[4].statusCode, status::BadNodeIdUnknown);
}

TEST_F(ServerTest, ReadsEveryAttributeOfOurNodes) {
  // Variable 2 is the Boolean one and variable 1 stays a Double; the false makes both read-only,
  // which the access levels below rely on.
  Build(2, false, [](int i) { return i == 2; });
  Start();
  UaTestClient c;
  Connect(c);
  // Type 0 is Boolean and takes its value from the third argument; a Double takes it from the
  // fourth.
  server.SetValue(0, 2, 1, 0, 0, 0, 0);
  struct Case {
    NodeId node;
    uint32_t attribute;
    std::function<void(const DataValue&)> check;
  };
  // Wraps a check of the value with the demand that no status came along, since a Good result is
  // sent without one.
  auto good = [](std::function<void(const Variant&)> f) {
    return [f](const DataValue& d) {
      EXPECT_FALSE(d.hasStatus) << std::hex << d.status;
      f(d.value);
    };
  };
  auto bad = [](StatusCode s) { return [s](const DataValue& d) { EXPECT_EQ(d.status, s); }; };
  const NodeId tag(1, 2), folder(1, 80000);
  // Each row checks one attribute of one node. Attributes that belong to another node class, such
  // as EventNotifier on a variable or Value on a folder, must give BadAttributeIdInvalid, while an
  // unknown node gives BadNodeIdUnknown.
  const Case cases[] = {
      {tag, attr::NodeId, good([&](const Variant& v) { EXPECT_EQ(std::get<NodeId>(v.others[0]), tag); })},
      {tag, attr::NodeClass, good([](const Variant& v) { EXPECT_EQ(v.ints[0], 2); })},
      {tag, attr::BrowseName,
       good([](const Variant& v) { EXPECT_EQ(std::get<QualifiedName>(v.others[0]), (QualifiedName{1, "Tag2"})); })},
      {tag, attr::DisplayName,
       good([](const Variant& v) { EXPECT_EQ(std::get<LocalizedText>(v.others[0]).text, "Tag2"); })},
      {tag, attr::Description, good([](const Variant& v) { EXPECT_EQ(v.type, BuiltinType::LocalizedText); })},
      {tag, attr::WriteMask, good([](const Variant& v) { EXPECT_EQ(v.ints[0], 0); })},
      {tag, attr::Value, good([](const Variant& v) { EXPECT_EQ(v.ints, std::vector<int64_t>{1}); })},
      {tag, attr::DataType,
       good([](const Variant& v) { EXPECT_EQ(std::get<NodeId>(v.others[0]), NodeId(0, id::Boolean)); })},
      {NodeId(1, 1), attr::DataType,
       good([](const Variant& v) { EXPECT_EQ(std::get<NodeId>(v.others[0]), NodeId(0, id::Double)); })},
      {tag, attr::ValueRank, good([](const Variant& v) { EXPECT_EQ(v.ints[0], -1); })},
      {tag, attr::ArrayDimensions, good([](const Variant& v) { EXPECT_TRUE(v.IsNull()); })},
      {tag, attr::AccessLevel, good([](const Variant& v) { EXPECT_EQ(v.ints[0], 1); })},  // read-only here
      {tag, attr::UserAccessLevel, good([](const Variant& v) { EXPECT_EQ(v.ints[0], 1); })},
      {tag, attr::MinimumSamplingInterval, good([](const Variant& v) { EXPECT_EQ(v.reals[0], 0); })},
      {tag, attr::Historizing, good([](const Variant& v) { EXPECT_EQ(v.ints[0], 0); })},
      {tag, attr::AccessLevelEx, good([](const Variant& v) { EXPECT_EQ(v.ints[0], 1); })},
      {tag, attr::EventNotifier, bad(status::BadAttributeIdInvalid)},
      {tag, attr::IsAbstract, bad(status::BadAttributeIdInvalid)},
      {tag, 99, bad(status::BadAttributeIdInvalid)},
      {folder, attr::NodeClass, good([](const Variant& v) { EXPECT_EQ(v.ints[0], 1); })},
      {folder, attr::EventNotifier, good([](const Variant& v) { EXPECT_EQ(v.ints[0], 0); })},
      {folder, attr::Value, bad(status::BadAttributeIdInvalid)},
      {NodeId(0, id::HasComponent), attr::InverseName,
       good([](const Variant& v) { EXPECT_EQ(std::get<LocalizedText>(v.others[0]).text, "ComponentOf"); })},
      {NodeId(0, id::BaseDataType), attr::IsAbstract, good([](const Variant& v) { EXPECT_EQ(v.ints[0], 1); })},
      {NodeId(0, id::NamespaceArray), attr::Value,
       good([](const Variant& v) {
         // The position in this array is the namespace index of a node id: 0 for the standard
         // nodes, 1 for the server's own.
         EXPECT_EQ(v.strs, (std::vector<std::string>{"http://opcfoundation.org/UA/", "urn:dedirar:varevazad"}));
       })},
      {NodeId(0, id::ServerStatus), attr::Value,
       good([](const Variant& v) {
         // A structure travels as an extension object, so its type id is checked before the body
         // is decoded as that type.
         auto eo = std::get<ExtensionObject>(v.others[0]);
         EXPECT_EQ(eo.typeId, NodeId(0, id::ServerStatusEncoding));
         auto st = DecodeAs<ServerStatusDataType>(eo.body);
         EXPECT_EQ(st.state, 0);
         // The 1 taken off lets the current time equal the start time, as it may when the read
         // comes right after the start.
         EXPECT_GT(st.currentTime, st.startTime - 1);
       })},
      {NodeId(0, id::MaxNodesPerRead), attr::Value, good([](const Variant& v) { EXPECT_GT(v.ints[0], 15000); })},
      {NodeId(1, 77777), attr::Value, bad(status::BadNodeIdUnknown)},
  };
  ReadRequest req;
  req.timestampsToReturn = 2;
  for (const auto& k : cases) req.nodesToRead.push_back(ReadValueId{k.node, k.attribute, "", {}});
  ReadResponse resp;
  ASSERT_TRUE(c.Call(msg::ReadRequest, req, resp));
  // Results are matched to cases by position, so the sizes must agree before the loop indexes
  // both.
  ASSERT_EQ(resp.results.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].node.ToString() + " attribute " + std::to_string(cases[i].attribute));
    cases[i].check(resp.results[i]);
  }

  // Index ranges on arrays, and the request's own arguments.
  ReadRequest ranged;
  // "1" picks the second element. "1:" lacks its end and cannot be parsed, while "0" is a valid
  // range that finds nothing to index in a scalar value, hence the two different codes.
  ranged.nodesToRead = {ReadValueId{NodeId(0, id::NamespaceArray), attr::Value, "1", {}},
                        ReadValueId{NodeId(0, id::NamespaceArray), attr::Value, "1:", {}},
                        ReadValueId{tag, attr::Value, "0", {}}};
  ASSERT_TRUE(c.Call(msg::ReadRequest, ranged, resp));
  EXPECT_EQ(resp.results[0].value.strs, std::vector<std::string>{"urn:dedirar:varevazad"});
  EXPECT_EQ(resp.results[1].status, status::BadIndexRangeInvalid);
  EXPECT_EQ(resp.results[2].status, status::BadIndexRangeNoData);
  // These errors concern the request and not one node, so the whole call ends in a fault. Each
  // step mends the argument just tested and breaks the next: a negative age, then a timestamp
  // choice of 9, then an empty list.
  ReadRequest wrong;
  wrong.maxAge = -1;
  wrong.nodesToRead = {ReadValueId{tag, attr::Value, "", {}}};
  StatusCode fault = 0;
  EXPECT_FALSE(c.Call(msg::ReadRequest, wrong, resp, &fault));
  EXPECT_EQ(fault, status::BadMaxAgeInvalid);
  wrong.maxAge = 0;
  wrong.timestampsToReturn = 9;
  EXPECT_FALSE(c.Call(msg::ReadRequest, wrong, resp, &fault));
  EXPECT_EQ(fault, status::BadTimestampsToReturnInvalid);
  wrong.nodesToRead.clear();
  wrong.timestampsToReturn = 0;
  EXPECT_FALSE(c.Call(msg::ReadRequest, wrong, resp, &fault));
  EXPECT_EQ(fault, status::BadNothingToDo);
}

// Sends good and bad writes in one request and compares each result, then checks that just the
// accepted ones reached the callback.
TEST_F(ServerTest, WritesAreCheckedBeforeTheCallback) {
  ASSERT_TRUE(server.CreateTables(10, 3));
  ASSERT_TRUE(server.AddGroup(80000, "varevazad"));
  ASSERT_TRUE(server.AddVariable(1, "A", 10, 80000, true, true));
  ASSERT_TRUE(server.AddVariable(2, "B", 0, 80000, true, true));
  // The last argument is what makes a variable writable; "C" is the read-only one. "B" has type 0,
  // Boolean, and the others type 10, Double.
  ASSERT_TRUE(server.AddVariable(3, "C", 10, 80000, true, false));
  Start();
  UaTestClient c;
  Connect(c);
  Variant arr = Variant::StringArray({"x"});
  // Past the largest int32, 2147483647, but exact as a double, so the int32 reading below has to
  // be limited.
  Variant i64 = Variant::Int64(5000000000LL);
  struct Case {
    const char* what;
    WriteValue w;
    StatusCode expected;
  };
  // A number of another type is converted to the variable's type. Values that are not finite,
  // strings, arrays and nulls are refused, and so is a write to an attribute other than the value.
  const Case cases[] = {
      {"double", WriteOf(NodeId(1, 1), Variant::Double(3.75)), status::Good},
      {"boolean true", WriteOf(NodeId(1, 2), Variant::Boolean(true)), status::Good},
      {"int32 to a double variable", WriteOf(NodeId(1, 1), Variant::Int32(-7)), status::Good},
      {"int64 past int32", WriteOf(NodeId(1, 1), i64), status::Good},
      {"NaN", WriteOf(NodeId(1, 1), Variant::Double(std::nan(""))), status::BadOutOfRange},
      {"infinity", WriteOf(NodeId(1, 1), Variant::Double(std::numeric_limits<double>::infinity())),
       status::BadOutOfRange},
      {"minus infinity", WriteOf(NodeId(1, 1), Variant::Double(-std::numeric_limits<double>::infinity())),
       status::BadOutOfRange},
      {"read-only variable", WriteOf(NodeId(1, 3), Variant::Double(1)), status::BadNotWritable},
      {"string value", WriteOf(NodeId(1, 1), Variant::StringV("5")), status::BadTypeMismatch},
      {"array value", WriteOf(NodeId(1, 1), arr), status::BadTypeMismatch},
      {"null value", WriteOf(NodeId(1, 1), Variant()), status::BadTypeMismatch},
      {"display name", WriteOf(NodeId(1, 1), Variant::Double(1), attr::DisplayName), status::BadNotWritable},
      {"standard node", WriteOf(NodeId(0, id::ServiceLevel), Variant::Byte(1)), status::BadNotWritable},
      {"unknown node", WriteOf(NodeId(1, 9), Variant::Double(1)), status::BadNodeIdUnknown},
  };
  WriteRequest req;
  for (const auto& k : cases) req.nodesToWrite.push_back(k.w);
  WriteResponse resp;
  ASSERT_TRUE(c.Call(msg::WriteRequest, req, resp));
  ASSERT_EQ(resp.results.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(resp.results[i], cases[i].expected) << cases[i].what;
  // The answer came after every accepted write was called back, in order; the three
  // readings agree with the value.
  auto w = Writes();
  // Four rows of the table expect Good, so four calls are recorded; the refused writes in between
  // leave no trace.
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[0].index, 1);
  // One write is read in three ways: 3.75 as a double, 3 as an integer with the fraction cut off,
  // and true because it is not zero.
  EXPECT_EQ(w[0].d, 3.75);
  EXPECT_EQ(w[0].i, 3);
  EXPECT_TRUE(w[0].b);
  EXPECT_EQ(w[1].index, 2);
  EXPECT_EQ(w[1].d, 1);
  EXPECT_EQ(w[1].i, 1);
  EXPECT_TRUE(w[1].b);
  EXPECT_EQ(w[2].d, -7);
  EXPECT_EQ(w[2].i, -7);
  EXPECT_EQ(w[3].d, 5000000000.0);
  // 5000000000 does not fit an int32, so the integer reading stops at the largest value instead of
  // wrapping round.
  EXPECT_EQ(w[3].i, 2147483647);
  // A client write changes nothing by itself: the value is what the host pushes.
  EXPECT_EQ(ReadOne(c, NodeId(1, 1)).status, status::BadWaitingForInitialData);
}

TEST_F(ServerTest, CallbackMayPushFromInsideWithoutDeadlock) {
  Build(3);
  // The callback reads the written value and pushes twice as much from within the server's call.
  // If a lock needed by SetValue were held during the callback, the write would never be answered.
  onCallback = [this](int32_t i) {
    WrittenValue w = server.Written(i);
    server.SetValue(10, i, 0, w.d * 2, 0, 0, 0);
  };
  Start();
  UaTestClient c;
  Connect(c);
  WriteRequest req;
  req.nodesToWrite = {WriteOf(NodeId(1, 2), Variant::Double(21))};
  WriteResponse resp;
  ASSERT_TRUE(c.Call(msg::WriteRequest, req, resp));
  EXPECT_EQ(resp.results, std::vector<StatusCode>{status::Good});
  // The write was answered after the callback returned, so a read sent next already finds 21 * 2 =
  // 42.
  EXPECT_EQ(ReadOne(c, NodeId(1, 2)).value.reals, std::vector<double>{42});
}

TEST_F(ServerTest, SubscriptionDeliversPushedChanges) {
  Build(20, true, [](int i) { return i == 2; });
  Start();
  // Values are pushed before the items exist, so the first report of each item carries data.
  // Variable 2 is Boolean and takes the third argument, 0, so it starts as false.
  for (int i = 1; i <= 20; ++i) server.SetValue(i == 2 ? 0 : 10, i, 0, i, 0, 0, 0);
  UaTestClient c;
  Connect(c);
  const uint32_t sub = Subscribe(c);
  std::vector<uint32_t> nodes;
  for (uint32_t i = 1; i <= 20; ++i) nodes.push_back(i);
  auto results = Monitor(c, sub, nodes);
  ASSERT_EQ(results.size(), 20u);
  for (auto& r : results) EXPECT_EQ(r.statusCode, status::Good);
  // The first values of all items, then only what changes.
  auto first = Collect(c, 20);
  ASSERT_EQ(first.size(), 20u);
  // The first reports come in the order in which the items were created.
  EXPECT_EQ(first[0].clientHandle, 1u);
  EXPECT_EQ(first[0].value.value.reals, std::vector<double>{1});

  // Four pushes, of which three count as changes. The reports keep the order of the pushes, 5, 2,
  // 7, and not that of the indexes.
  server.SetValue(10, 5, 0, 55.5, 0, 0, 0);
  server.SetValue(10, 6, 0, 6, 0, 0, 0);         // same value: no change
  server.SetValue(0, 2, 1, 0, 0, 0, 0);          // Boolean true
  server.SetQuality(7, 0x80000000u, 0, 0);        // status change
  auto next = Collect(c, 3);
  ASSERT_EQ(next.size(), 3u);
  EXPECT_EQ(next[0].clientHandle, 5u);
  EXPECT_EQ(next[0].value.value.reals, std::vector<double>{55.5});
  EXPECT_TRUE(next[0].value.hasSourceTimestamp && next[0].value.sourceTimestamp > FromUnixMs(1600000000000));
  EXPECT_EQ(next[1].clientHandle, 2u);
  EXPECT_EQ(next[1].value.value.ints, std::vector<int64_t>{1});
  EXPECT_EQ(next[2].clientHandle, 7u);
  // The value of variable 7 stayed the same; a new status alone is enough for a report.
  EXPECT_EQ(next[2].value.status, 0x80000000u);

  // Nothing new: a keep-alive with the next sequence number and no data.
  Publish idle = DoPublish(c);
  ASSERT_TRUE(idle.ok);
  EXPECT_TRUE(idle.changes.empty());
  EXPECT_TRUE(idle.resp.notificationMessage.notificationData.empty());
}

TEST_F(ServerTest, AcknowledgeRepublishAndQueueOverflow) {
  Build(3);
  Start();
  server.SetValue(10, 1, 0, 0, 0, 0, 0);
  UaTestClient c;
  Connect(c);
  // The cycle of 200 ms is long enough for the three pushes below to fall into one cycle, so that
  // they meet in the queue.
  const uint32_t sub = Subscribe(c, 200, 5);
  Monitor(c, sub, {1}, 2);
  Publish p = DoPublish(c);
  ASSERT_EQ(p.changes.size(), 1u);
  const uint32_t seq = p.resp.notificationMessage.sequenceNumber;
  // A message stays available for a repeat until it is acknowledged, so its number is listed right
  // away.
  EXPECT_EQ(p.resp.availableSequenceNumbers, std::vector<uint32_t>{seq});

  // Three changes into a queue of two: the oldest is dropped and the next one says so.
  for (double v : {1.0, 2.0, 3.0}) server.SetValue(10, 1, 0, v, 0, 0, 0);
  // The queue goes from 1, 2 to 2, 3 when the third value arrives. The acknowledgement of the
  // first message travels with this request and gets its own result.
  Publish q = DoPublish(c, {{sub, seq}});
  ASSERT_EQ(q.changes.size(), 2u);
  EXPECT_EQ(q.resp.results, std::vector<StatusCode>{status::Good});
  EXPECT_EQ(q.changes[0].value.value.reals, std::vector<double>{2});
  // The overflow mark consists of several bits, so the status is masked and compared with the
  // whole pattern.
  EXPECT_EQ(q.changes[0].value.status & status::InfoTypeDataValueOverflow, status::InfoTypeDataValueOverflow);
  EXPECT_EQ(q.changes[1].value.value.reals, std::vector<double>{3});
  const uint32_t seq2 = q.resp.notificationMessage.sequenceNumber;
  EXPECT_EQ(seq2, seq + 1);
  // The acknowledged number has left the list and the new one has taken its place.
  EXPECT_EQ(q.resp.availableSequenceNumbers, std::vector<uint32_t>{seq2});

  RepublishRequest rp;
  rp.subscriptionId = sub;
  rp.retransmitSequenceNumber = seq2;
  RepublishResponse rr;
  // The second message has not been acknowledged, so it can still be fetched again under its old
  // number.
  ASSERT_TRUE(c.Call(msg::RepublishRequest, rp, rr));
  EXPECT_EQ(rr.notificationMessage.sequenceNumber, seq2);
  rp.retransmitSequenceNumber = seq;  // acknowledged: gone
  StatusCode fault = 0;
  EXPECT_FALSE(c.Call(msg::RepublishRequest, rp, rr, &fault));
  EXPECT_EQ(fault, status::BadMessageNotAvailable);
  // 999 was never sent on this subscription, and the other subscription does not exist. The
  // request is still served and reports both, in the order they were given.
  Publish unknown = DoPublish(c, {{sub, 999}, {sub + 100, 1}});
  EXPECT_EQ(unknown.resp.results,
            (std::vector<StatusCode>{status::BadSequenceNumberUnknown, status::BadSubscriptionIdInvalid}));
}

TEST_F(ServerTest, FiltersModesAndItemChanges) {
  Build(4);
  Start();
  for (int i = 1; i <= 4; ++i) server.SetValue(10, i, 0, 10, 0, 0, 0);
  UaTestClient c;
  Connect(c);
  const uint32_t sub = Subscribe(c);
  // The fields are the trigger (1: status or value), the kind of dead band (1: absolute, 2:
  // percent) and its size.
  DataChangeFilter deadband{1, 1, 0.5};
  DataChangeFilter percent{1, 2, 5};
  auto r1 = Monitor(c, sub, {1}, 1, MakeExtensionObject(id::DataChangeFilter, deadband));
  auto r2 = Monitor(c, sub, {2, 3});
  auto r3 = Monitor(c, sub, {4}, 1, MakeExtensionObject(id::DataChangeFilter, percent));
  // Variable 1 again with the filter that was just accepted, but on its name: a data change filter
  // goes with the Value attribute.
  auto r4 = Monitor(c, sub, {1}, 1, MakeExtensionObject(id::DataChangeFilter, deadband), attr::BrowseName);
  ExtensionObject junk;
  junk.typeId = NodeId(0, id::EventFilter);
  junk.encoding = 1;
  auto r5 = Monitor(c, sub, {1}, 1, junk);
  // 77 is no variable. The current time is added because it keeps changing, so publish requests
  // are answered during the waiting loop below.
  auto r6 = Monitor(c, sub, {77, 1000000 + id::ServerStatus_CurrentTime});
  EXPECT_EQ(r1[0].statusCode, status::Good);
  EXPECT_EQ(r3[0].statusCode, status::BadMonitoredItemFilterUnsupported);
  EXPECT_EQ(r4[0].statusCode, status::BadFilterNotAllowed);
  EXPECT_EQ(r5[0].statusCode, status::BadMonitoredItemFilterUnsupported);
  EXPECT_EQ(r6[0].statusCode, status::BadNodeIdUnknown);
  EXPECT_EQ(r6[1].statusCode, status::Good);
  // Takes the first values off, so that the handles gathered below come from the pushes that
  // follow.
  Collect(c, 3);

  // Within the dead band: nothing; beyond it: reported.
  server.SetValue(10, 1, 0, 10.4, 0, 0, 0);
  server.SetValue(10, 1, 0, 10.3, 0, 0, 0);
  server.SetValue(10, 1, 0, 11, 0, 0, 0);
  // Item 3 disabled: its changes are not sampled; item 2 removed.
  SetMonitoringModeRequest mode;
  mode.subscriptionId = sub;
  // 0 switches sampling off. Mode and removal are in force before the two pushes of 99, since both
  // calls were answered first.
  mode.monitoringMode = 0;
  mode.monitoredItemIds = {r2[1].monitoredItemId};
  StatusResultsResponse mr;
  ASSERT_TRUE(c.Call(msg::SetMonitoringModeRequest, mode, mr));
  DeleteMonitoredItemsRequest del;
  del.subscriptionId = sub;
  del.monitoredItemIds = {r2[0].monitoredItemId, 12345};
  ASSERT_TRUE(c.Call(msg::DeleteMonitoredItemsRequest, del, mr));
  EXPECT_EQ(mr.results, (std::vector<StatusCode>{status::Good, status::BadMonitoredItemIdInvalid}));
  server.SetValue(10, 2, 0, 99, 0, 0, 0);
  server.SetValue(10, 3, 0, 99, 0, 0, 0);
  std::vector<uint32_t> handles;
  // Looks for the full two seconds, so a report that should not come has time to show up.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < end) {
    for (auto& n : DoPublish(c).changes)
      if (n.clientHandle != 1000000 + id::ServerStatus_CurrentTime) handles.push_back(n.clientHandle);
  }
  // Exactly one entry: one report for item 1, none for the disabled item 3 or the removed item 2.
  EXPECT_EQ(handles, std::vector<uint32_t>{1});

  // Enabled again: the current value is reported at once.
  mode.monitoringMode = 2;
  ASSERT_TRUE(c.Call(msg::SetMonitoringModeRequest, mode, mr));
  bool seen = false;
  // Up to 20 tries, because messages with just the current time may arrive first.
  for (int k = 0; k < 20 && !seen; ++k)
    for (auto& n : DoPublish(c).changes) seen = seen || (n.clientHandle == 3 && n.value.value.reals[0] == 99);
  EXPECT_TRUE(seen);

  // A deleted subscription ends the waiting publish requests.
  DeleteSubscriptionsRequest ds;
  ds.subscriptionIds = {sub, 4242};
  ASSERT_TRUE(c.Call(msg::DeleteSubscriptionsRequest, ds, mr));
  EXPECT_EQ(mr.results, (std::vector<StatusCode>{status::Good, status::BadSubscriptionIdInvalid}));
  Publish none = DoPublish(c);
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.fault, status::BadNoSubscription);
}

// Four threads push while one client subscribes, to bring out races between pushing and
// publishing.
TEST_F(ServerTest, PushesFromManyThreadsWhileClientsRead) {
  Build(500);
  Start();
  UaTestClient c;
  Connect(c);
  const uint32_t sub = Subscribe(c, 20);
  std::vector<uint32_t> nodes;
  for (uint32_t i = 1; i <= 500; ++i) nodes.push_back(i);
  Monitor(c, sub, nodes);
  std::atomic<bool> stop{false};
  std::vector<std::thread> pushers;
  for (int t = 0; t < 4; ++t)
    pushers.emplace_back([&, t] {
      // Thread t takes the indexes 1 + t, 5 + t and so on, so the threads cover 1 to 500 and no
      // two push to the same variable. The round number is the value, so each round is a change.
      for (int round = 0; !stop; ++round)
        for (int i = 1 + t; i <= 500; i += 4) server.SetValue(10, i, 0, round, 0, 0, 0);
    });
  size_t got = 0;
  for (int k = 0; k < 30; ++k) got += DoPublish(c).changes.size();
  // Set before the joins, since the threads run until they see it.
  stop = true;
  for (auto& th : pushers) th.join();
  // There are 500 items, so more than 500 reports mean that at least one item was reported again
  // after its first value.
  EXPECT_GT(got, 500u);
}

TEST_F(ServerTest, ValuesPushedFasterThanPublishedArriveWholeAndInOrder) {
  // Values set while the server's loop is busy wait for its next turn: none may be lost,
  // reordered or seen by a read before the ones set earlier.
  Build(3);
  Start();
  // -1 differs from the first value of the loop, so the push of 0 below counts as a change too.
  server.SetValue(10, 1, 0, -1, 0, 0, 0);
  UaTestClient c;
  Connect(c);
  const uint32_t sub = Subscribe(c, 20);
  // A queue of 1000 holds all 900 values even if none is published in between, so a missing value
  // cannot be put down to overflow.
  Monitor(c, sub, {1}, 1000);
  ASSERT_EQ(Collect(c, 1).size(), 1u);
  constexpr int kValues = 900;
  for (int v = 0; v < kValues; ++v) server.SetValue(10, 1, 0, v, 0, 0, 0);
  // Pushed last, to another variable; the read that follows at once has to find it even when it is
  // still waiting behind the 900.
  server.SetValue(10, 2, 0, 7, 0, 0, 0);
  ReadRequest rr;
  ReadValueId id;
  id.nodeId = NodeId(1, 2);
  rr.nodesToRead.push_back(id);
  ReadResponse got;
  ASSERT_TRUE(c.Call(msg::ReadRequest, rr, got));
  ASSERT_EQ(got.results.size(), 1u);
  EXPECT_EQ(got.results[0].value.reals, std::vector<double>{7});
  const auto changes = Collect(c, kValues);
  ASSERT_EQ(changes.size(), static_cast<size_t>(kValues));
  // The values count up from 0, so the position gives the expected value and a lost or swapped one
  // shows at its place.
  for (int v = 0; v < kValues; ++v) ASSERT_EQ(changes[v].value.value.reals, std::vector<double>{double(v)}) << v;
}

TEST(ValueQueue, KeepsOrderAcrossWrapsAndGrowth) {
  // Pushes and pops in a pattern that wraps the ring and grows it while it is wrapped.
  ValueQueue q;
  // A std::deque goes through the same steps and serves as the expected state after each round.
  std::deque<double> model;
  double next = 0;
  const auto push = [&] {
    // push_slot gives the new last element to be filled in place, so the value is assigned to it
    // right away.
    q.push_slot() = DataValue::Of(Variant::Double(next));
    model.push_back(next++);
  };
  for (int round = 0; round < 40; ++round) {
    // A round pushes 1 to 7 values and takes off up to 4, so the front moves on while the content
    // grows. Over the 40 rounds 155 values go in, 80 leave at the front and 4 at the back, and 71
    // remain.
    for (int k = 0; k < round % 7 + 1; ++k) push();
    for (int k = 0; k < round % 5 && !model.empty(); ++k) {
      ASSERT_EQ(q.front().value.reals, std::vector<double>{model.front()});
      q.pop_front();
      model.pop_front();
    }
    // Removing the newest element is rarer, in 4 of the 40 rounds; the pushes after it must go on
    // at the right place.
    if (round % 9 == 8 && !model.empty()) {
      q.pop_back();
      model.pop_back();
    }
    ASSERT_EQ(q.size(), model.size());
    if (!model.empty()) {
      ASSERT_EQ(q.back().value.reals, std::vector<double>{model.back()});
    }
  }
  // Checks the elements between front and back as well, which the rounds above did not look at.
  for (; !model.empty(); model.pop_front(), q.pop_front()) {
    ASSERT_EQ(q.front().value.reals, std::vector<double>{model.front()});
  }
  EXPECT_TRUE(q.empty());
}

TEST_F(ServerTest, SessionsMoveBetweenChannelsAndClose) {
  Build(2);
  Start();
  server.SetValue(10, 1, 0, 5, 0, 0, 0);
  UaTestClient first;
  Connect(first);
  FindServersRequest fs;
  FindServersResponse fsr;
  // Finding servers works before or without a session; here it also gives the server's
  // description: 0 for the type "server" and a URI that starts with "urn:".
  ASSERT_TRUE(first.Call(msg::FindServersRequest, fs, fsr));
  ASSERT_EQ(fsr.servers.size(), 1u);
  EXPECT_EQ(fsr.servers[0].applicationType, 0);
  EXPECT_EQ(fsr.servers[0].applicationUri.rfind("urn:", 0), 0u);

  // The client closes its channel: the server closes the connection, the session stays and
  // is taken up on a new channel.
  CloseSecureChannelRequest clo;
  // The close request is framed with the message type "CLO" instead of "MSG". No response is
  // awaited, just the end of the connection.
  first.SendRaw(first.Frame(msg::CloseSecureChannelRequest, first.Encode(clo), 65535, "CLO"));
  EXPECT_TRUE(first.PeerClosed());

  UaTestClient second;
  ASSERT_TRUE(second.Connect(port));
  ASSERT_TRUE(second.Hello());
  ASSERT_TRUE(second.Open());
  // The token names the session, so a new client can ask for it without creating one.
  second.authToken = first.authToken;
  // Not yet activated here: the old channel's session is not served on this one.
  EXPECT_EQ(ReadOne(second, NodeId(1, 1)).status, status::BadSecureChannelIdInvalid);
  // Activation ties the session to this channel; from here on the same token is accepted.
  ASSERT_EQ(second.ActivateAnonymous(), status::Good);
  EXPECT_EQ(ReadOne(second, NodeId(1, 1)).value.reals, std::vector<double>{5});

  CloseSessionRequest cs;
  CloseSessionResponse csr;
  ASSERT_TRUE(second.Call(msg::CloseSessionRequest, cs, csr));
  // The session no longer exists, so the token is unknown, as opposed to known but tied to another
  // channel.
  EXPECT_EQ(ReadOne(second, NodeId(1, 1)).status, status::BadSessionIdInvalid);
}

// Changes a running subscription and then pauses it, checking which values the server revises and
// that a change made during the pause is not lost.
TEST_F(ServerTest, ModifiedAndPausedSubscriptions) {
  Build(2);
  Start();
  server.SetValue(10, 1, 0, 1, 0, 0, 0);
  UaTestClient c;
  Connect(c);
  const uint32_t sub = Subscribe(c, 1000, 10);
  ModifySubscriptionRequest mod;
  mod.subscriptionId = sub;
  mod.requestedPublishingInterval = 5;  // below the floor
  mod.requestedMaxKeepAliveCount = 2;
  // The lifetime must be at least three times the keep-alive count: with 2 keep-alive cycles the
  // requested 1 becomes 6.
  mod.requestedLifetimeCount = 1;  // raised to three keep-alive periods
  ModifySubscriptionResponse mr;
  ASSERT_TRUE(c.Call(msg::ModifySubscriptionRequest, mod, mr));
  EXPECT_EQ(mr.revisedPublishingInterval, server.Limits().minPublishingIntervalMs);
  EXPECT_EQ(mr.revisedMaxKeepAliveCount, 2u);
  EXPECT_EQ(mr.revisedLifetimeCount, 6u);
  // The same request for a subscription that does not exist ends in a fault, since it has no
  // results for single entries.
  mod.subscriptionId = sub + 50;
  StatusCode fault = 0;
  EXPECT_FALSE(c.Call(msg::ModifySubscriptionRequest, mod, mr, &fault));
  EXPECT_EQ(fault, status::BadSubscriptionIdInvalid);

  Monitor(c, sub, {1});
  // Takes the first value, 1, so that the value 2 pushed during the pause is the next change.
  Collect(c, 1);
  SetPublishingModeRequest pm;
  pm.publishingEnabled = false;
  pm.subscriptionIds = {sub, 999};
  StatusResultsResponse pr;
  ASSERT_TRUE(c.Call(msg::SetPublishingModeRequest, pm, pr));
  EXPECT_EQ(pr.results, (std::vector<StatusCode>{status::Good, status::BadSubscriptionIdInvalid}));
  server.SetValue(10, 1, 0, 2, 0, 0, 0);
  // Paused: keep-alives only.
  for (int k = 0; k < 3; ++k) {
    // Each of these is answered after two idle cycles, the keep-alive count set above. The item
    // goes on sampling and keeps the 2 in its queue.
    Publish p = DoPublish(c);
    ASSERT_TRUE(p.ok);
    EXPECT_TRUE(p.changes.empty());
  }
  pm.publishingEnabled = true;
  pm.subscriptionIds = {sub};
  ASSERT_TRUE(c.Call(msg::SetPublishingModeRequest, pm, pr));
  auto got = Collect(c, 1);
  ASSERT_EQ(got.size(), 1u);
  // The value from the pause is delivered without a new push.
  EXPECT_EQ(got[0].value.value.reals, std::vector<double>{2});
}

TEST_F(ServerTest, UnservedSubscriptionExpiresAndPublishRequestsTimeOut) {
  Build(1);
  Start();
  UaTestClient c;
  Connect(c);
  // Nobody publishes for three keep-alive periods: the subscription ends, and the next
  // publish request hears why.
  const uint32_t sub = Subscribe(c, 50, 1, 3);
  // Three cycles of 50 ms are 150 ms, so the lifetime is over long before this ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  Publish p = DoPublish(c);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.resp.subscriptionId, sub);
  // The end is reported in a normal publish response as a status change, once; the next request
  // finds no subscription left.
  EXPECT_EQ(p.statusChanges, std::vector<StatusCode>{status::BadTimeout});
  Publish after = DoPublish(c);
  EXPECT_EQ(after.fault, status::BadNoSubscription);

  // A publish request waits no longer than its time-out hint (the first cycle is 5 s away).
  Subscribe(c, 5000, 100);
  PublishRequest req;
  // Called for what it fills into the header of req; the encoded bytes are dropped. The time-out
  // is set afterwards and the request encoded again with EncodeAs, so that the hint is in the
  // bytes sent.
  c.Encode(req);
  req.requestHeader.timeoutHint = 300;
  c.SendRaw(c.Frame(msg::PublishRequest, EncodeAs(req)));
  PublishResponse resp;
  StatusCode fault = 0;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.ReadResponse(resp, &fault, 4000));
  EXPECT_EQ(fault, status::BadTimeout);
  // Less than the 5 seconds to the first cycle, so it was the hint of 300 ms that ended the wait
  // and not the subscription.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}
