// Built-in types of the OPC UA binary encoding, status codes and well-known node ids.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace ua {

using StatusCode = uint32_t;
using DateTime = int64_t;  // 100 ns ticks since 1601-01-01 UTC

namespace status {
// Success is 0, so a zero-initialised status reads as good. The top two bits give the severity: 00
// good, 01 uncertain, 10 bad.
constexpr StatusCode Good = 0;
constexpr StatusCode Bad = 0x80000000u;
// The specific codes keep their low 16 bits zero, because a received status may carry info bits
// there. Mask with 0xFFFF0000 before comparing when such bits can be set. The list is not in
// numeric order, so search for a value before adding one.
constexpr StatusCode BadUnexpectedError = 0x80010000u;
constexpr StatusCode BadUnknownResponse = 0x80090000u;
constexpr StatusCode BadRequestCancelledByClient = 0x802C0000u;
constexpr StatusCode BadNoData = 0x809B0000u;
constexpr StatusCode BadConnectionClosed = 0x80AE0000u;
constexpr StatusCode BadInternalError = 0x80020000u;
constexpr StatusCode BadOutOfMemory = 0x80030000u;
constexpr StatusCode BadResourceUnavailable = 0x80040000u;
constexpr StatusCode BadCommunicationError = 0x80050000u;
constexpr StatusCode BadEncodingError = 0x80060000u;
constexpr StatusCode BadDecodingError = 0x80070000u;
constexpr StatusCode BadEncodingLimitsExceeded = 0x80080000u;
constexpr StatusCode BadRequestTooLarge = 0x80B80000u;
constexpr StatusCode BadResponseTooLarge = 0x80B90000u;
constexpr StatusCode BadTimeout = 0x800A0000u;
constexpr StatusCode BadServiceUnsupported = 0x800B0000u;
constexpr StatusCode BadShutdown = 0x800C0000u;
constexpr StatusCode BadServerHalted = 0x800E0000u;
constexpr StatusCode BadNothingToDo = 0x800F0000u;
constexpr StatusCode BadTooManyOperations = 0x80100000u;
constexpr StatusCode BadCertificateInvalid = 0x80120000u;
constexpr StatusCode BadSecurityChecksFailed = 0x80130000u;
constexpr StatusCode BadUserAccessDenied = 0x801F0000u;
constexpr StatusCode BadIdentityTokenInvalid = 0x80200000u;
constexpr StatusCode BadIdentityTokenRejected = 0x80210000u;
constexpr StatusCode BadSecureChannelIdInvalid = 0x80220000u;
constexpr StatusCode BadNonceInvalid = 0x80240000u;
constexpr StatusCode BadSessionIdInvalid = 0x80250000u;
constexpr StatusCode BadSessionClosed = 0x80260000u;
constexpr StatusCode BadSessionNotActivated = 0x80270000u;
constexpr StatusCode BadSubscriptionIdInvalid = 0x80280000u;
constexpr StatusCode BadRequestHeaderInvalid = 0x802A0000u;
constexpr StatusCode BadTimestampsToReturnInvalid = 0x802B0000u;
constexpr StatusCode BadWaitingForInitialData = 0x80320000u;
constexpr StatusCode BadNodeIdInvalid = 0x80330000u;
constexpr StatusCode BadNodeIdUnknown = 0x80340000u;
constexpr StatusCode BadAttributeIdInvalid = 0x80350000u;
// For a range that does not parse or is not allowed, while BadIndexRangeNoData means a correct
// range with no elements in it.
constexpr StatusCode BadIndexRangeInvalid = 0x80360000u;
constexpr StatusCode BadIndexRangeNoData = 0x80370000u;
constexpr StatusCode BadDataEncodingInvalid = 0x80380000u;
constexpr StatusCode BadDataEncodingUnsupported = 0x80390000u;
constexpr StatusCode BadNotReadable = 0x803A0000u;
constexpr StatusCode BadNotWritable = 0x803B0000u;
constexpr StatusCode BadOutOfRange = 0x803C0000u;
constexpr StatusCode BadNotSupported = 0x803D0000u;
constexpr StatusCode BadMonitoringModeInvalid = 0x80410000u;
constexpr StatusCode BadMonitoredItemIdInvalid = 0x80420000u;
constexpr StatusCode BadMonitoredItemFilterInvalid = 0x80430000u;
constexpr StatusCode BadMonitoredItemFilterUnsupported = 0x80440000u;
constexpr StatusCode BadFilterNotAllowed = 0x80450000u;
constexpr StatusCode BadContinuationPointInvalid = 0x804A0000u;
constexpr StatusCode BadNoContinuationPoints = 0x804B0000u;
constexpr StatusCode BadReferenceTypeIdInvalid = 0x804C0000u;
constexpr StatusCode BadBrowseDirectionInvalid = 0x804D0000u;
constexpr StatusCode BadNodeNotInView = 0x804E0000u;
constexpr StatusCode BadViewIdUnknown = 0x806B0000u;
constexpr StatusCode BadRequestTypeInvalid = 0x80530000u;
constexpr StatusCode BadSecurityModeRejected = 0x80540000u;
constexpr StatusCode BadSecurityPolicyRejected = 0x80550000u;
constexpr StatusCode BadTooManySessions = 0x80560000u;
constexpr StatusCode BadBrowseNameInvalid = 0x80600000u;
constexpr StatusCode BadNoMatch = 0x806F0000u;
constexpr StatusCode BadMaxAgeInvalid = 0x80700000u;
constexpr StatusCode BadWriteNotSupported = 0x80730000u;
constexpr StatusCode BadTypeMismatch = 0x80740000u;
constexpr StatusCode BadTooManySubscriptions = 0x80770000u;
constexpr StatusCode BadTooManyPublishRequests = 0x80780000u;
constexpr StatusCode BadNoSubscription = 0x80790000u;
constexpr StatusCode BadSequenceNumberUnknown = 0x807A0000u;
constexpr StatusCode BadMessageNotAvailable = 0x807B0000u;
constexpr StatusCode BadTcpServerTooBusy = 0x807D0000u;
constexpr StatusCode BadTcpMessageTypeInvalid = 0x807E0000u;
constexpr StatusCode BadTcpSecureChannelUnknown = 0x807F0000u;
constexpr StatusCode BadTcpMessageTooLarge = 0x80800000u;
constexpr StatusCode BadTcpNotEnoughResources = 0x80810000u;
constexpr StatusCode BadTcpInternalError = 0x80820000u;
constexpr StatusCode BadTcpEndpointUrlInvalid = 0x80830000u;
constexpr StatusCode BadSecureChannelClosed = 0x80860000u;
constexpr StatusCode BadSecureChannelTokenUnknown = 0x80870000u;
constexpr StatusCode BadSequenceNumberInvalid = 0x80880000u;
constexpr StatusCode BadProtocolVersionUnsupported = 0x80BE0000u;
constexpr StatusCode BadTooManyMonitoredItems = 0x80DB0000u;
constexpr StatusCode BadDeadbandFilterInvalid = 0x808E0000u;
constexpr StatusCode BadInvalidArgument = 0x80AB0000u;
constexpr StatusCode BadIdentityChangeNotSupported = 0x80C60000u;
// Info bits of a data value's status: the value was queued and the queue overflowed.
constexpr StatusCode InfoTypeDataValueOverflow = 0x00000480u;
}  // namespace status

// Tests only the top severity bit, so info bits do not matter and an uncertain status such as
// 0x40000000 is not bad. A false result therefore does not mean Good.
inline bool IsBad(StatusCode s) { return (s & 0x80000000u) != 0; }

// The numbers are the type ids in an encoded Variant and equal the namespace 0 ids of the matching
// data types, so they must not change. They also decide which payload vector of Variant is used.
enum class BuiltinType : uint8_t {
  Null = 0,
  Boolean = 1,
  SByte = 2,
  Byte = 3,
  Int16 = 4,
  UInt16 = 5,
  Int32 = 6,
  UInt32 = 7,
  Int64 = 8,
  UInt64 = 9,
  Float = 10,
  Double = 11,
  String = 12,
  DateTime = 13,
  Guid = 14,
  ByteString = 15,
  XmlElement = 16,
  NodeId = 17,
  ExpandedNodeId = 18,
  StatusCode = 19,
  QualifiedName = 20,
  LocalizedText = 21,
  ExtensionObject = 22,
  DataValue = 23,
  Variant = 24,
  DiagnosticInfo = 25,
};

struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0, data3 = 0;
  uint8_t data4[8] = {};
  bool operator==(const Guid&) const = default;
};

// A tagged identifier: type says which one of num, str and guid counts, and the others stay at
// their defaults. A default NodeId is numeric 0 in namespace 0, the null id.
struct NodeId {
  // In-memory tags, not wire values: the binary encoding has its own leading byte, with three
  // numeric forms chosen by size, so these must not be written out as they are.
  enum class Type : uint8_t { Numeric, String, Guid, Opaque };
  uint16_t ns = 0;
  Type type = Type::Numeric;
  uint32_t num = 0;
  std::string str;  // string identifier or opaque bytes
  Guid guid;

  NodeId() = default;
  NodeId(uint16_t n, uint32_t i) : ns(n), num(i) {}
  static NodeId Numeric(uint16_t n, uint32_t i) { return NodeId(n, i); }
  static NodeId String(uint16_t n, std::string s) {
    NodeId id;
    id.ns = n;
    id.type = Type::String;
    id.str = std::move(s);
    return id;
  }
  // String and opaque ids both live in str, so type is all that tells them apart.
  static NodeId Opaque(uint16_t n, std::string s) {
    NodeId id = String(n, std::move(s));
    id.type = Type::Opaque;
    return id;
  }
  bool IsNull() const;
  // The type test matters: a string id leaves num at 0, so without it IsNumeric(0, 0) would match
  // a string id in namespace 0.
  bool IsNumeric(uint16_t n, uint32_t i) const { return type == Type::Numeric && ns == n && num == i; }
  bool operator==(const NodeId& o) const;
  std::string ToString() const;  // "ns=1;i=5" form, for tests and messages
};

// For NodeId as the key of an unordered container. Ids that compare equal must hash alike, so a
// change to operator== or to the fields it compares needs a matching change to the hash.
struct NodeIdHash {
  size_t operator()(const NodeId& id) const;
};

// An id that may point outside this server. A non-empty namespaceUri takes the place of the
// namespace index in id, and serverIndex 0 means the local server.
struct ExpandedNodeId {
  NodeId id;
  std::string namespaceUri;
  uint32_t serverIndex = 0;
  ExpandedNodeId() = default;
  ExpandedNodeId(NodeId i) : id(std::move(i)) {}  // NOLINT: implicit on purpose
  bool operator==(const ExpandedNodeId&) const = default;
};

struct QualifiedName {
  uint16_t ns = 0;
  std::string name;
  bool operator==(const QualifiedName&) const = default;
};

struct LocalizedText {
  std::string locale;
  std::string text;
  // The flags keep an absent part apart from an empty one and take part in equality:
  // LocalizedText() and LocalizedText("") are different. Code that sets text or locale directly
  // must set the flag as well.
  bool hasLocale = false;
  bool hasText = false;
  LocalizedText() = default;
  explicit LocalizedText(std::string t) : text(std::move(t)), hasText(true) {}
  bool operator==(const LocalizedText&) const = default;
};

// An extension object keeps its body as encoded bytes; services decode the bodies they know.
struct ExtensionObject {
  // For a binary body this is the id of the encoding node, not of the data type: 321 for an
  // anonymous identity token.
  NodeId typeId;
  uint8_t encoding = 0;  // 0 no body, 1 binary body, 2 XML body
  std::string body;
  bool operator==(const ExtensionObject&) const = default;
};

struct DiagnosticInfo {
  uint8_t mask = 0;
  // Indexes into the string table of the response header, not the strings themselves; mask tells
  // which fields are present, as 0 is a valid index.
  int32_t symbolicId = 0, namespaceUri = 0, locale = 0, localizedText = 0;
  std::string additionalInfo;
  StatusCode innerStatusCode = 0;
  std::shared_ptr<DiagnosticInfo> inner;
};

// Declared ahead because ComplexScalar names both before they are complete. A Variant can hold
// DataValues that hold Variants, and shared_ptr breaks this cycle; copies of a Variant share such
// nested objects rather than duplicate them.
struct DataValue;
struct Variant;
using ComplexScalar = std::variant<Guid, NodeId, ExpandedNodeId, QualifiedName, LocalizedText, ExtensionObject,
                                   std::shared_ptr<DataValue>, std::shared_ptr<Variant>,
                                   std::shared_ptr<DiagnosticInfo>>;

// A scalar or array of one built-in type. A scalar is held as an array of one element;
// the payload lives in the vector that fits the type.
struct Variant {
  BuiltinType type = BuiltinType::Null;
  // The only difference between a scalar and an array of length 1, as both keep one element in the
  // payload vector.
  bool isArray = false;
  // The elements themselves stay in one flat vector: a 2 by 3 matrix has dims {2, 3} and six
  // elements, with the last index running fastest.
  std::vector<int32_t> dims;       // array dimensions, when encoded
  // Cast to the type's own width before use: a UInt64 of 18446744073709551615 is held as -1 here,
  // so comparing the stored numbers gives the wrong order for large values.
  std::vector<int64_t> ints;       // Boolean .. UInt64 (bit pattern), DateTime, StatusCode
  std::vector<double> reals;       // Float, Double
  std::vector<std::string> strs;   // String, ByteString, XmlElement
  std::vector<ComplexScalar> others;

  bool IsNull() const { return type == BuiltinType::Null; }
  // A null value has isArray false too, so the second test keeps it from counting as a scalar.
  bool IsScalar() const { return !isArray && type != BuiltinType::Null; }
  size_t Length() const;

  static Variant Boolean(bool v);
  static Variant Int32(int32_t v);
  static Variant UInt32(uint32_t v);
  static Variant Byte(uint8_t v);
  static Variant Double(double v);
  static Variant DateTimeV(int64_t v);
  static Variant StringV(std::string v);
  static Variant ByteStringV(std::string v);
  static Variant StringArray(std::vector<std::string> v);
  static Variant UInt32Array(std::vector<uint32_t> v);
  static Variant NodeIdV(NodeId v);
  static Variant QualifiedNameV(QualifiedName v);
  static Variant LocalizedTextV(LocalizedText v);
  static Variant ExtensionObjectV(ExtensionObject v);
  static Variant StatusCodeV(StatusCode v);
  static Variant Int64(int64_t v);
  static Variant Scalar(BuiltinType t, int64_t v);  // integer types
};

// The number a numeric scalar (integer or floating point, not Boolean) holds; false for any
// other value.
bool NumericValue(const Variant& v, double& d);

struct DataValue {
  // Each flag guards the field of the same name and matches a bit in the encoding mask. A field
  // whose flag is clear should not be relied on; an omitted status means Good in the standard,
  // which agrees with the default of 0.
  bool hasValue = false, hasStatus = false, hasSourceTimestamp = false, hasServerTimestamp = false;
  bool hasSourcePicoseconds = false, hasServerPicoseconds = false;
  Variant value;
  StatusCode status = 0;
  DateTime sourceTimestamp = 0, serverTimestamp = 0;
  uint16_t sourcePicoseconds = 0, serverPicoseconds = 0;

  static DataValue Of(Variant v) {
    DataValue d;
    d.hasValue = true;
    d.value = std::move(v);
    return d;
  }
  // Reports an outcome for one node without a value: hasValue stays false, so value is the Null
  // variant.
  static DataValue Status(StatusCode s) {
    DataValue d;
    d.hasStatus = true;
    d.status = s;
    return d;
  }
};

// Node classes (bit values, as in browse masks).
enum class NodeClass : int32_t {
  Unspecified = 0,
  Object = 1,
  Variable = 2,
  Method = 4,
  ObjectType = 8,
  VariableType = 16,
  ReferenceType = 32,
  DataType = 64,
  View = 128,
};

// Attribute ids.
namespace attr {
// These ids are fixed by the standard and go on the wire. Inside this namespace NodeId and
// NodeClass name numbers and hide the types in ua.
constexpr uint32_t NodeId = 1, NodeClass = 2, BrowseName = 3, DisplayName = 4, Description = 5, WriteMask = 6,
                   UserWriteMask = 7, IsAbstract = 8, Symmetric = 9, InverseName = 10, ContainsNoLoops = 11,
                   EventNotifier = 12, Value = 13, DataType = 14, ValueRank = 15, ArrayDimensions = 16,
                   AccessLevel = 17, UserAccessLevel = 18, MinimumSamplingInterval = 19, Historizing = 20,
                   Executable = 21, UserExecutable = 22, DataTypeDefinition = 23, RolePermissions = 24,
                   UserRolePermissions = 25, AccessRestrictions = 26, AccessLevelEx = 27;
}

// Well-known node ids of namespace 0.
namespace id {
// Ids 1 to 25 match BuiltinType number for number, so a built-in type converts to its data type
// node by a cast. Duration, UtcTime and LocaleId are subtypes with no encoding of their own; their
// values travel as Double, DateTime and String.
constexpr uint32_t Boolean = 1, SByte = 2, Byte = 3, Int16 = 4, UInt16 = 5, Int32 = 6, UInt32 = 7, Int64 = 8,
                   UInt64 = 9, Float = 10, Double = 11, String = 12, DateTime = 13, Guid = 14, ByteString = 15,
                   XmlElement = 16, NodeIdType = 17, ExpandedNodeIdType = 18, StatusCodeType = 19,
                   QualifiedNameType = 20, LocalizedTextType = 21, Structure = 22, DataValueType = 23,
                   BaseDataType = 24, DiagnosticInfoType = 25, Number = 26, Integer = 27, UInteger = 28,
                   Enumeration = 29, Duration = 290, UtcTime = 294, LocaleId = 295, BuildInfo = 338,
                   ServerState = 852, ServerStatusDataType = 862;
// Reference types form a tree under References. A browse for HierarchicalReferences with
// includeSubtypes set also finds Organizes, HasComponent and HasProperty references; with it
// clear, it finds none of these.
constexpr uint32_t References = 31, NonHierarchicalReferences = 32, HierarchicalReferences = 33, HasChild = 34,
                   Organizes = 35, HasEventSource = 36, HasModellingRule = 37, HasEncoding = 38,
                   HasDescription = 39, HasTypeDefinition = 40, GeneratesEvent = 41, Aggregates = 44,
                   HasSubtype = 45, HasProperty = 46, HasComponent = 47, HasNotifier = 48,
                   HasOrderedComponent = 49;
constexpr uint32_t BaseObjectType = 58, FolderType = 61, BaseVariableType = 62, BaseDataVariableType = 63,
                   PropertyType = 68, ModellingRuleMandatory = 78, RootFolder = 84, ObjectsFolder = 85,
                   TypesFolder = 86, ViewsFolder = 87, ObjectTypesFolder = 88, VariableTypesFolder = 89,
                   DataTypesFolder = 90, ReferenceTypesFolder = 91, ServerType = 2004,
                   ServerCapabilitiesType = 2013, ServerStatusType = 2138, BuildInfoType = 3051,
                   OperationLimitsType = 11564;
// Nodes of the Server object. An underscore joins a parent and its child, and the BuildInfo_ nodes
// lie under ServerStatus_BuildInfo. The MaxNodesPer limits belong to OperationLimits.
constexpr uint32_t Server = 2253, ServerArray = 2254, NamespaceArray = 2255, ServerStatus = 2256,
                   ServerStatus_StartTime = 2257, ServerStatus_CurrentTime = 2258, ServerStatus_State = 2259,
                   ServerStatus_BuildInfo = 2260, BuildInfo_ProductName = 2261, BuildInfo_ProductUri = 2262,
                   BuildInfo_ManufacturerName = 2263, BuildInfo_SoftwareVersion = 2264,
                   BuildInfo_BuildNumber = 2265, BuildInfo_BuildDate = 2266, ServiceLevel = 2267,
                   ServerCapabilities = 2268, ServerProfileArray = 2269, LocaleIdArray = 2271,
                   MinSupportedSampleRate = 2272, MaxBrowseContinuationPoints = 2735,
                   SecondsTillShutdown = 2992, ShutdownReason = 2993, Auditing = 2994, MaxArrayLength = 11702,
                   MaxStringLength = 11703, OperationLimits = 11704, MaxNodesPerRead = 11705,
                   MaxNodesPerWrite = 11707, MaxNodesPerBrowse = 11710,
                   MaxNodesPerTranslateBrowsePathsToNodeIds = 11712, MaxMonitoredItemsPerCall = 11714,
                   MaxSessions = 24095, MaxSubscriptions = 24096, MaxMonitoredItems = 24097;
// Binary encodings of structures carried in extension objects.
constexpr uint32_t AnonymousIdentityToken = 321, UserNameIdentityToken = 324, X509IdentityToken = 327,
                   IssuedIdentityToken = 940, BuildInfoEncoding = 340, ServerStatusEncoding = 864,
                   DataChangeFilter = 724, EventFilter = 727, AggregateFilter = 730,
                   DataChangeNotification = 811, StatusChangeNotification = 820, EventNotificationList = 916;
}  // namespace id

// Clock: the current time as an OPC UA DateTime.
DateTime Now();
// Monotonic milliseconds, for time-outs and timers.
int64_t SteadyMs();
// Unix time in milliseconds to OPC UA DateTime and back.
DateTime FromUnixMs(int64_t ms);
// One millisecond is 10,000 ticks, and Unix time 0 is DateTime 116444736000000000. The part below
// a millisecond has no place in the result, so going there and back does not restore it.
int64_t ToUnixMs(DateTime t);

}  // namespace ua
