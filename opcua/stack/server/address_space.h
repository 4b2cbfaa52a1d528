// The server's address space: the standard nodes of namespace 0 that clients need, and the
// folders and tag variables of namespace 1 that the host application adds.
#pragma once
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "opcua/stack/common/ua_messages.h"

namespace ua {

struct MonitoredItem;

struct NodeRef {
  enum class Kind : uint8_t { None, Std, Group, Tag };
  Kind kind = Kind::None;
  uint32_t index = 0;
  bool Valid() const { return kind != Kind::None; }
  bool operator==(const NodeRef&) const = default;
};

struct RefEntry {
  uint32_t refType = 0;  // a reference type of namespace 0
  bool forward = true;
  NodeRef target;
};

// Values computed at read time.
enum class DynamicValue : uint8_t { None, CurrentTime, ServerStatus };

struct StdNode {
  NodeId id;
  NodeClass cls = NodeClass::Object;
  QualifiedName browseName;
  LocalizedText displayName;
  std::vector<RefEntry> refs;
  bool isAbstract = false, symmetric = false;
  LocalizedText inverseName;
  uint8_t eventNotifier = 0;
  Variant value;
  DynamicValue dynamic = DynamicValue::None;
  uint32_t dataType = 0;
  int32_t valueRank = -1;
  uint8_t accessLevel = 1;
  double minimumSamplingInterval = 0;
};

// A tag variable (ns=1;i=index). Its value is what the host last pushed.
struct TagVar {
  bool exists = false;
  uint8_t type = 10;  // 0 Boolean, 5 Int32, 10 Double (built-in type id minus one)
  bool readable = true, writable = false;
  int32_t group = 0;
  std::string name;  // UTF-8
  bool hasValue = false;
  bool b = false;
  int32_t i = 0;
  double d = 0;
  StatusCode status = status::BadWaitingForInitialData;
  DateTime sourceTimestamp = 0, serverTimestamp = 0;
  std::vector<MonitoredItem*> watchers;
};

struct TagGroup {
  int32_t id = 0;
  std::string name;
  std::vector<uint32_t> members;
};

// What the Server object shows of the server itself.
struct ServerInfo {
  std::string applicationUri = "urn:dedirar:opcua";
  std::string productUri = "urn:dedirar";
  std::string productName = "dedirar OPC UA server";
  std::string manufacturerName = "dedirar";
  std::string softwareVersion = "1.0";
  std::string buildNumber = "1";
  std::string namespaceUri = "urn:dedirar:varevazad";
  DateTime buildDate = 0;
  DateTime startTime = 0;
  uint32_t maxNodesPerRead = 0, maxNodesPerWrite = 0, maxNodesPerBrowse = 0, maxNodesPerTranslate = 0,
           maxMonitoredItemsPerCall = 0, maxBrowseContinuationPoints = 0, maxArrayLength = 0, maxStringLength = 0,
           maxSessions = 0, maxSubscriptions = 0, maxMonitoredItems = 0;
};

class AddressSpace {
 public:
  AddressSpace();

  // Fills the Server object's values.
  void SetServerInfo(const ServerInfo& info);
  const ServerInfo& Info() const { return info_; }

  // Host tables. Indexes run 0..vars-1; at most `groups` folders.
  void Resize(int32_t vars, int32_t groups);
  bool AddGroup(int32_t id, std::string name);
  bool AddVariable(int32_t index, std::string name, int32_t type, int32_t group, bool readable, bool writable);
  TagVar* Tag(int32_t index);
  int32_t TagCapacity() const { return static_cast<int32_t>(tags_.size()); }
  const std::vector<TagGroup>& Groups() const { return groups_; }

  NodeRef Find(const NodeId& id) const;
  NodeRef FindStd(uint32_t id) const;
  NodeId IdOf(NodeRef n) const;
  NodeClass ClassOf(NodeRef n) const;
  QualifiedName BrowseNameOf(NodeRef n) const;
  LocalizedText DisplayNameOf(NodeRef n) const;
  size_t RefCount(NodeRef n) const;
  RefEntry RefAt(NodeRef n, size_t i) const;
  NodeRef TypeDefinitionOf(NodeRef n) const;

  // Reference types: whether `id` names one, and whether `type` is `base` or below it.
  bool IsReferenceType(const NodeId& id) const;
  bool IsSubtypeOf(uint32_t type, uint32_t base) const;

  // One attribute of a node; the Value attribute with the timestamps asked for
  // (0 source, 1 server, 2 both, 3 neither).
  DataValue Read(NodeRef n, uint32_t attributeId, int32_t timestampsToReturn, const std::string& indexRange,
                 DateTime now) const;
  // The value of a tag variable as a data value with both timestamps.
  static DataValue TagValue(const TagVar& t);
  // The same into `d`, reusing the storage it holds (no allocation once it held a number).
  static void TagValueInto(const TagVar& t, DataValue& d);

 private:
  uint32_t AddStd(StdNode n);
  void Link(uint32_t from, uint32_t refType, uint32_t to);
  void BuildStandardNodes();
  Variant DynamicVariant(const StdNode& n, DateTime now) const;

  std::vector<StdNode> std_;
  std::unordered_map<uint32_t, uint32_t> stdIndex_;
  std::vector<TagVar> tags_;
  std::vector<TagGroup> groups_;
  int32_t maxGroups_ = 0;
  ServerInfo info_;
  uint32_t objectsIndex_ = 0;
};

// Applies a one-dimensional index range ("5" or "2:7") to an array value.
StatusCode ApplyIndexRange(const std::string& range, Variant& v);

}  // namespace ua
