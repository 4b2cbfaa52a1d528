// The nodes of namespace 0 that this server offers: the root folders, the type hierarchy
// clients resolve references and data types with, and the Server object.
#include <algorithm>

#include "opcua/stack/server/address_space.h"

namespace ua {

namespace {

// Builds the server's in-memory node table for namespace 0 and later fills in the values that
// depend on configuration. A node is made by Make, appended to std_ by AddStd, which records its
// position in stdIndex_, and tied to others by Link, which writes an entry on both nodes.
// BuildStandardNodes runs these steps in dependency order, since Link can only join nodes already
// added. SetServerInfo comes after it and overwrites the values of existing variables, without
// adding nodes or references.
StdNode Make(uint32_t id, NodeClass cls, const char* name) {
  StdNode n;
  n.id = NodeId(0, id);
  n.cls = cls;
  n.browseName = QualifiedName{0, name};
  n.displayName = LocalizedText(name);
  return n;
}

}  // namespace

// Appends the node and returns its position in std_, the number that a NodeRef of kind Std
// carries. Adding an id twice would leave both nodes in std_ while stdIndex_ points at the later
// one.
uint32_t AddressSpace::AddStd(StdNode n) {
  uint32_t idx = static_cast<uint32_t>(std_.size());
  // The id is read before the move below, after which n should no longer be used.
  stdIndex_[n.id.num] = idx;
  std_.push_back(std::move(n));
  return idx;
}

// Records one reference as two entries, so that it can be followed from either end. For
// Link(RootFolder, Organizes, ObjectsFolder), Root gets a forward entry to Objects, and Objects an
// inverse one to Root. refType is stored as a bare id and is not looked up, so only the two end
// nodes need to exist.
void AddressSpace::Link(uint32_t from, uint32_t refType, uint32_t to) {
  // Both lookups come before either push, so an unknown id throws with no half-made reference left
  // behind.
  uint32_t a = stdIndex_.at(from), b = stdIndex_.at(to);
  // The targets are positions in std_, not node ids, so nodes must not be reordered or removed
  // once they are linked.
  std_[a].refs.push_back(RefEntry{refType, true, NodeRef{NodeRef::Kind::Std, b}});
  std_[b].refs.push_back(RefEntry{refType, false, NodeRef{NodeRef::Kind::Std, a}});
}

// Fills the tables in the order types, folders, encodings, Server object, because later steps rely
// on ids added by earlier ones. It neither clears the tables nor checks for existing entries, so a
// second call would append a second set of nodes. Variables that depend on configuration get
// placeholder values until SetServerInfo runs.
void AddressSpace::BuildStandardNodes() {
  // Reference types first: everything else links with them.
  struct RefTypeDef {
    uint32_t id;
    const char* name;
    // 0 marks the root of the hierarchy, which gets no HasSubtype link.
    uint32_t parent;
    // Null where a type has no separate inverse name, which in this table are the two symmetric
    // types.
    const char* inverse;
    bool abstract;
    bool symmetric;
  };
  const RefTypeDef refTypes[] = {
      {id::References, "References", 0, nullptr, true, true},
      {id::HierarchicalReferences, "HierarchicalReferences", id::References, "InverseHierarchicalReferences", true,
       false},
      {id::NonHierarchicalReferences, "NonHierarchicalReferences", id::References, nullptr, true, true},
      {id::HasChild, "HasChild", id::HierarchicalReferences, "ChildOf", true, false},
      {id::Aggregates, "Aggregates", id::HasChild, "AggregatedBy", true, false},
      {id::HasProperty, "HasProperty", id::Aggregates, "PropertyOf", false, false},
      {id::HasComponent, "HasComponent", id::Aggregates, "ComponentOf", false, false},
      {id::HasOrderedComponent, "HasOrderedComponent", id::HasComponent, "OrderedComponentOf", false, false},
      {id::HasSubtype, "HasSubtype", id::HasChild, "SubtypeOf", false, false},
      {id::Organizes, "Organizes", id::HierarchicalReferences, "OrganizedBy", false, false},
      {id::HasEventSource, "HasEventSource", id::HierarchicalReferences, "EventSourceOf", false, false},
      {id::HasNotifier, "HasNotifier", id::HasEventSource, "NotifierOf", false, false},
      {id::HasModellingRule, "HasModellingRule", id::NonHierarchicalReferences, "ModellingRuleOf", false, false},
      {id::HasEncoding, "HasEncoding", id::NonHierarchicalReferences, "EncodingOf", false, false},
      {id::HasDescription, "HasDescription", id::NonHierarchicalReferences, "DescriptionOf", false, false},
      {id::HasTypeDefinition, "HasTypeDefinition", id::NonHierarchicalReferences, "TypeDefinitionOf", false, false},
      {id::GeneratesEvent, "GeneratesEvent", id::NonHierarchicalReferences, "GeneratedBy", false, false},
  };
  for (const auto& r : refTypes) {
    StdNode n = Make(r.id, NodeClass::ReferenceType, r.name);
    n.isAbstract = r.abstract;
    n.symmetric = r.symmetric;
    if (r.inverse) n.inverseName = LocalizedText(r.inverse);
    AddStd(std::move(n));
  }
  // A second pass, so that both ends exist whatever the row order of the table; Link would throw
  // on a parent not yet added.
  for (const auto& r : refTypes)
    if (r.parent) Link(r.parent, id::HasSubtype, r.id);

  // Object types and variable types.
  auto objType = [&](uint32_t i, const char* name, uint32_t parent, bool abstract = false) {
    StdNode n = Make(i, NodeClass::ObjectType, name);
    n.isAbstract = abstract;
    AddStd(std::move(n));
    // The parent has to come from an earlier call. FolderType, for example, must be added before
    // OperationLimitsType, its subtype.
    if (parent) Link(parent, id::HasSubtype, i);
  };
  objType(id::BaseObjectType, "BaseObjectType", 0);
  objType(id::FolderType, "FolderType", id::BaseObjectType);
  // 76 and 77 are plain numbers here and again below, as the type definitions of the encoding
  // objects and of the modelling rule, so the places must agree.
  objType(76, "DataTypeEncodingType", id::BaseObjectType);
  objType(77, "ModellingRuleType", id::BaseObjectType);
  objType(id::ServerType, "ServerType", id::BaseObjectType);
  objType(id::ServerCapabilitiesType, "ServerCapabilitiesType", id::BaseObjectType);
  objType(id::OperationLimitsType, "OperationLimitsType", id::FolderType);

  auto varType = [&](uint32_t i, const char* name, uint32_t parent, uint32_t dataType, bool abstract = false) {
    StdNode n = Make(i, NodeClass::VariableType, name);
    n.isAbstract = abstract;
    // Only the id is stored, so the data type nodes can be added later than the variable types
    // that name them.
    n.dataType = dataType;
    // In OPC UA a value rank of -2 allows any shape, scalar or array.
    n.valueRank = -2;
    AddStd(std::move(n));
    if (parent) Link(parent, id::HasSubtype, i);
  };
  varType(id::BaseVariableType, "BaseVariableType", 0, id::BaseDataType, true);
  varType(id::BaseDataVariableType, "BaseDataVariableType", id::BaseVariableType, id::BaseDataType);
  varType(id::PropertyType, "PropertyType", id::BaseVariableType, id::BaseDataType);
  varType(id::ServerStatusType, "ServerStatusType", id::BaseDataVariableType, id::ServerStatusDataType);
  varType(id::BuildInfoType, "BuildInfoType", id::BaseDataVariableType, id::BuildInfo);
  // These two types hold exactly one structure, so the -2 set by varType is replaced with -1,
  // scalar. This has to follow the two calls above: operator[] on a missing id would create an
  // entry with index 0, which is the References node.
  std_[stdIndex_[id::ServerStatusType]].valueRank = -1;
  std_[stdIndex_[id::BuildInfoType]].valueRank = -1;

  // Data types.
  struct DataTypeDef {
    uint32_t id;
    const char* name;
    uint32_t parent;
    bool abstract;
  };
  // Unlike the reference types, these rows are added and linked in a single pass, so a parent's
  // row must stand above those of its subtypes: Number before Integer, Integer before Int32,
  // Double before Duration.
  const DataTypeDef dataTypes[] = {
      {id::BaseDataType, "BaseDataType", 0, true},
      {id::Boolean, "Boolean", id::BaseDataType, false},
      {id::Number, "Number", id::BaseDataType, true},
      {id::Integer, "Integer", id::Number, true},
      {id::UInteger, "UInteger", id::Number, true},
      {id::SByte, "SByte", id::Integer, false},
      {id::Int16, "Int16", id::Integer, false},
      {id::Int32, "Int32", id::Integer, false},
      {id::Int64, "Int64", id::Integer, false},
      {id::Byte, "Byte", id::UInteger, false},
      {id::UInt16, "UInt16", id::UInteger, false},
      {id::UInt32, "UInt32", id::UInteger, false},
      {id::UInt64, "UInt64", id::UInteger, false},
      {id::Float, "Float", id::Number, false},
      {id::Double, "Double", id::Number, false},
      {id::Duration, "Duration", id::Double, false},
      {id::String, "String", id::BaseDataType, false},
      {id::LocaleId, "LocaleId", id::String, false},
      {id::DateTime, "DateTime", id::BaseDataType, false},
      {id::UtcTime, "UtcTime", id::DateTime, false},
      {id::Guid, "Guid", id::BaseDataType, false},
      {id::ByteString, "ByteString", id::BaseDataType, false},
      {id::XmlElement, "XmlElement", id::BaseDataType, false},
      {id::NodeIdType, "NodeId", id::BaseDataType, false},
      {id::ExpandedNodeIdType, "ExpandedNodeId", id::BaseDataType, false},
      {id::StatusCodeType, "StatusCode", id::BaseDataType, false},
      {id::QualifiedNameType, "QualifiedName", id::BaseDataType, false},
      {id::LocalizedTextType, "LocalizedText", id::BaseDataType, false},
      {id::Structure, "Structure", id::BaseDataType, true},
      {id::DataValueType, "DataValue", id::BaseDataType, false},
      {id::DiagnosticInfoType, "DiagnosticInfo", id::BaseDataType, false},
      {id::Enumeration, "Enumeration", id::BaseDataType, true},
      {id::ServerState, "ServerState", id::Enumeration, false},
      {id::BuildInfo, "BuildInfo", id::Structure, false},
      {id::ServerStatusDataType, "ServerStatusDataType", id::Structure, false},
  };
  for (const auto& d : dataTypes) {
    StdNode n = Make(d.id, NodeClass::DataType, d.name);
    n.isAbstract = d.abstract;
    AddStd(std::move(n));
    if (d.parent) Link(d.parent, id::HasSubtype, d.id);
  }

  // Folders.
  auto object = [&](uint32_t i, const char* name, uint32_t typeDef) {
    // The type definition must already be in the table. The object gets no parent here, so placing
    // it in the hierarchy takes a separate Link call.
    AddStd(Make(i, NodeClass::Object, name));
    Link(i, id::HasTypeDefinition, typeDef);
  };
  object(id::RootFolder, "Root", id::FolderType);
  object(id::ObjectsFolder, "Objects", id::FolderType);
  object(id::TypesFolder, "Types", id::FolderType);
  object(id::ViewsFolder, "Views", id::FolderType);
  object(id::ObjectTypesFolder, "ObjectTypes", id::FolderType);
  object(id::VariableTypesFolder, "VariableTypes", id::FolderType);
  object(id::DataTypesFolder, "DataTypes", id::FolderType);
  object(id::ReferenceTypesFolder, "ReferenceTypes", id::FolderType);
  // From Root, a client reaches Objects, Types and Views directly through these links, and the
  // four type folders through Types.
  Link(id::RootFolder, id::Organizes, id::ObjectsFolder);
  Link(id::RootFolder, id::Organizes, id::TypesFolder);
  Link(id::RootFolder, id::Organizes, id::ViewsFolder);
  Link(id::TypesFolder, id::Organizes, id::ObjectTypesFolder);
  Link(id::TypesFolder, id::Organizes, id::VariableTypesFolder);
  Link(id::TypesFolder, id::Organizes, id::DataTypesFolder);
  Link(id::TypesFolder, id::Organizes, id::ReferenceTypesFolder);
  // Only the root of each type hierarchy hangs from a folder. The rest is reached over HasSubtype,
  // for example from DataTypes to BaseDataType, Number, Integer and Int32.
  Link(id::ObjectTypesFolder, id::Organizes, id::BaseObjectType);
  Link(id::VariableTypesFolder, id::Organizes, id::BaseVariableType);
  Link(id::DataTypesFolder, id::Organizes, id::BaseDataType);
  Link(id::ReferenceTypesFolder, id::Organizes, id::References);

  // Encodings of the structures the Server object carries.
  object(id::ServerStatusEncoding, "Default Binary", 76);
  Link(id::ServerStatusDataType, id::HasEncoding, id::ServerStatusEncoding);
  object(id::BuildInfoEncoding, "Default Binary", 76);
  // SetServerInfo tags the BuildInfo structure it stores with this encoding id; the inverse entry
  // leads from that id back to the data type.
  Link(id::BuildInfo, id::HasEncoding, id::BuildInfoEncoding);
  object(id::ModellingRuleMandatory, "Mandatory", 77);

  // The Server object.
  object(id::Server, "Server", id::ServerType);
  Link(id::ObjectsFolder, id::Organizes, id::Server);
  // Adds a variable and links it both to its parent and to its type definition; refType also
  // decides the sampling interval and the type. The parent must exist already, so ServerStatus is
  // made before its components, and BuildInfo before its own.
  auto variable = [&](uint32_t parent, uint32_t refType, uint32_t i, const char* name, uint32_t dataType,
                      Variant value, int32_t valueRank = -1) {
    StdNode n = Make(i, NodeClass::Variable, name);
    n.dataType = dataType;
    n.value = std::move(value);
    n.valueRank = valueRank;
    // The attribute is in milliseconds, so components such as CurrentTime announce one second,
    // while properties announce 0.
    n.minimumSamplingInterval = refType == id::HasProperty ? 0 : 1000;
    AddStd(std::move(n));
    Link(parent, refType, i);
    // Data variables all start as BaseDataVariableType; ServerStatus and BuildInfo have the target
    // of this entry switched after the call.
    Link(i, id::HasTypeDefinition, refType == id::HasProperty ? id::PropertyType : id::BaseDataVariableType);
  };
  // The empty array is a placeholder for SetServerInfo. Rank 1 declares a one-dimensional array in
  // place of the scalar default.
  variable(id::Server, id::HasProperty, id::ServerArray, "ServerArray", id::String, Variant::StringArray({}), 1);
  variable(id::Server, id::HasProperty, id::NamespaceArray, "NamespaceArray", id::String, Variant::StringArray({}), 1);
  variable(id::Server, id::HasComponent, id::ServerStatus, "ServerStatus", id::ServerStatusDataType, Variant());
  // The status variable and its build information have their own variable types.
  {
    // The reference is confined to this block, so it is gone before the next variable() call
    // appends to std_.
    StdNode& st = std_[stdIndex_[id::ServerStatus]];
    // The stored Variant of this node stays empty: SetServerInfo fills in only nodes below it, not
    // this one.
    st.dynamic = DynamicValue::ServerStatus;
    for (auto& r : st.refs)
      if (r.refType == id::HasTypeDefinition) r.target = NodeRef{NodeRef::Kind::Std, stdIndex_[id::ServerStatusType]};
  }
  variable(id::ServerStatus, id::HasComponent, id::ServerStatus_StartTime, "StartTime", id::UtcTime,
           Variant::DateTimeV(0));
  variable(id::ServerStatus, id::HasComponent, id::ServerStatus_CurrentTime, "CurrentTime", id::UtcTime, Variant());
  // As with ServerStatus, only the marker is set, and no stored value is ever filled in by
  // SetServerInfo.
  std_[stdIndex_[id::ServerStatus_CurrentTime]].dynamic = DynamicValue::CurrentTime;
  variable(id::ServerStatus, id::HasComponent, id::ServerStatus_State, "State", id::ServerState, Variant::Int32(0));
  // The whole structure as one value, which SetServerInfo stores as an extension object. The six
  // components below hold the same fields singly.
  variable(id::ServerStatus, id::HasComponent, id::ServerStatus_BuildInfo, "BuildInfo", id::BuildInfo, Variant());
  {
    StdNode& bi = std_[stdIndex_[id::ServerStatus_BuildInfo]];
    for (auto& r : bi.refs)
      if (r.refType == id::HasTypeDefinition) r.target = NodeRef{NodeRef::Kind::Std, stdIndex_[id::BuildInfoType]};
  }
  variable(id::ServerStatus_BuildInfo, id::HasComponent, id::BuildInfo_ProductUri, "ProductUri", id::String,
           Variant::StringV(""));
  variable(id::ServerStatus_BuildInfo, id::HasComponent, id::BuildInfo_ManufacturerName, "ManufacturerName",
           id::String, Variant::StringV(""));
  variable(id::ServerStatus_BuildInfo, id::HasComponent, id::BuildInfo_ProductName, "ProductName", id::String,
           Variant::StringV(""));
  variable(id::ServerStatus_BuildInfo, id::HasComponent, id::BuildInfo_SoftwareVersion, "SoftwareVersion",
           id::String, Variant::StringV(""));
  variable(id::ServerStatus_BuildInfo, id::HasComponent, id::BuildInfo_BuildNumber, "BuildNumber", id::String,
           Variant::StringV(""));
  variable(id::ServerStatus_BuildInfo, id::HasComponent, id::BuildInfo_BuildDate, "BuildDate", id::UtcTime,
           Variant::DateTimeV(0));
  // SetServerInfo does not touch SecondsTillShutdown or ShutdownReason, so they keep these initial
  // values through it.
  variable(id::ServerStatus, id::HasComponent, id::SecondsTillShutdown, "SecondsTillShutdown", id::UInt32,
           Variant::UInt32(0));
  variable(id::ServerStatus, id::HasComponent, id::ShutdownReason, "ShutdownReason", id::LocalizedTextType,
           Variant::LocalizedTextV(LocalizedText()));
  // 255 is the top of the Byte range and the best service level in OPC UA.
  variable(id::Server, id::HasProperty, id::ServiceLevel, "ServiceLevel", id::Byte, Variant::Byte(255));
  variable(id::Server, id::HasProperty, id::Auditing, "Auditing", id::Boolean, Variant::Boolean(false));

  object(id::ServerCapabilities, "ServerCapabilities", id::ServerCapabilitiesType);
  Link(id::Server, id::HasComponent, id::ServerCapabilities);
  const uint32_t caps = id::ServerCapabilities;
  // A fixed list that SetServerInfo leaves alone, so a change of the announced profile is made
  // here.
  variable(caps, id::HasProperty, id::ServerProfileArray, "ServerProfileArray", id::String,
           Variant::StringArray({"http://opcfoundation.org/UA-Profile/Server/MicroEmbeddedDevice"}), 1);
  variable(caps, id::HasProperty, id::LocaleIdArray, "LocaleIdArray", id::LocaleId, Variant::StringArray({}), 1);
  variable(caps, id::HasProperty, id::MinSupportedSampleRate, "MinSupportedSampleRate", id::Duration,
           Variant::Double(0));
  // The type is given explicitly so that the value matches the declared UInt16; SetServerInfo
  // keeps to the same type.
  variable(caps, id::HasProperty, id::MaxBrowseContinuationPoints, "MaxBrowseContinuationPoints", id::UInt16,
           Variant::Scalar(BuiltinType::UInt16, 0));
  // The UInt32 zeros from here on are placeholders that SetServerInfo overwrites from the matching
  // ServerInfo fields. A new configurable limit therefore needs a line in both methods.
  variable(caps, id::HasProperty, id::MaxArrayLength, "MaxArrayLength", id::UInt32, Variant::UInt32(0));
  variable(caps, id::HasProperty, id::MaxStringLength, "MaxStringLength", id::UInt32, Variant::UInt32(0));
  variable(caps, id::HasProperty, id::MaxSessions, "MaxSessions", id::UInt32, Variant::UInt32(0));
  variable(caps, id::HasProperty, id::MaxSubscriptions, "MaxSubscriptions", id::UInt32, Variant::UInt32(0));
  variable(caps, id::HasProperty, id::MaxMonitoredItems, "MaxMonitoredItems", id::UInt32, Variant::UInt32(0));
  object(id::OperationLimits, "OperationLimits", id::OperationLimitsType);
  Link(caps, id::HasComponent, id::OperationLimits);
  const uint32_t lim = id::OperationLimits;
  variable(lim, id::HasProperty, id::MaxNodesPerRead, "MaxNodesPerRead", id::UInt32, Variant::UInt32(0));
  variable(lim, id::HasProperty, id::MaxNodesPerWrite, "MaxNodesPerWrite", id::UInt32, Variant::UInt32(0));
  variable(lim, id::HasProperty, id::MaxNodesPerBrowse, "MaxNodesPerBrowse", id::UInt32, Variant::UInt32(0));
  variable(lim, id::HasProperty, id::MaxNodesPerTranslateBrowsePathsToNodeIds,
           "MaxNodesPerTranslateBrowsePathsToNodeIds", id::UInt32, Variant::UInt32(0));
  variable(lim, id::HasProperty, id::MaxMonitoredItemsPerCall, "MaxMonitoredItemsPerCall", id::UInt32,
           Variant::UInt32(0));

  // A position rather than an id, which stays right because nodes are only appended.
  objectsIndex_ = stdIndex_.at(id::ObjectsFolder);
}

// Must run after BuildStandardNodes: without the nodes the first set would throw, with info_
// already replaced. It can be repeated, since values are assigned, not added. In NamespaceArray
// the position is the namespace index, so info.namespaceUri is namespace 1. The continuation point
// limit is capped to fit its UInt16 node: 70000 is published as 65535.
void AddressSpace::SetServerInfo(const ServerInfo& info) {
  info_ = info;
  // Replaces only the value. Data type, rank and references stay as built, so the new Variant must
  // match what the node declares.
  auto set = [&](uint32_t i, Variant v) { std_[stdIndex_.at(i)].value = std::move(v); };
  set(id::ServerArray, Variant::StringArray({info.applicationUri}));
  set(id::NamespaceArray, Variant::StringArray({"http://opcfoundation.org/UA/", info.namespaceUri}));
  set(id::ServerStatus_StartTime, Variant::DateTimeV(info.startTime));
  set(id::BuildInfo_ProductUri, Variant::StringV(info.productUri));
  set(id::BuildInfo_ManufacturerName, Variant::StringV(info.manufacturerName));
  set(id::BuildInfo_ProductName, Variant::StringV(info.productName));
  set(id::BuildInfo_SoftwareVersion, Variant::StringV(info.softwareVersion));
  set(id::BuildInfo_BuildNumber, Variant::StringV(info.buildNumber));
  set(id::BuildInfo_BuildDate, Variant::DateTimeV(info.buildDate));
  // Initialised by position, and five of the six members are strings, so a swap here would compile
  // unnoticed. The structure repeats what the single variables above received, and the two must be
  // kept in step.
  BuildInfo bi{info.productUri, info.manufacturerName, info.productName, info.softwareVersion, info.buildNumber,
               info.buildDate};
  set(id::ServerStatus_BuildInfo, Variant::ExtensionObjectV(MakeExtensionObject(id::BuildInfoEncoding, bi)));
  set(id::MaxBrowseContinuationPoints,
      Variant::Scalar(BuiltinType::UInt16, std::min<uint32_t>(info.maxBrowseContinuationPoints, 0xFFFF)));
  set(id::MaxArrayLength, Variant::UInt32(info.maxArrayLength));
  set(id::MaxStringLength, Variant::UInt32(info.maxStringLength));
  set(id::MaxSessions, Variant::UInt32(info.maxSessions));
  set(id::MaxSubscriptions, Variant::UInt32(info.maxSubscriptions));
  set(id::MaxMonitoredItems, Variant::UInt32(info.maxMonitoredItems));
  set(id::MaxNodesPerRead, Variant::UInt32(info.maxNodesPerRead));
  set(id::MaxNodesPerWrite, Variant::UInt32(info.maxNodesPerWrite));
  set(id::MaxNodesPerBrowse, Variant::UInt32(info.maxNodesPerBrowse));
  set(id::MaxNodesPerTranslateBrowsePathsToNodeIds, Variant::UInt32(info.maxNodesPerTranslate));
  set(id::MaxMonitoredItemsPerCall, Variant::UInt32(info.maxMonitoredItemsPerCall));
}

}  // namespace ua
