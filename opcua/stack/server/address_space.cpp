/*
 * Keeps the server's nodes in three tables, for standard nodes, tag variables and folders, and
 * answers lookups, browsing and attribute reads over them. A lookup turns a NodeId into a NodeRef,
 * a table kind plus a position, and the other methods switch on that kind. Folders and tags have
 * no stored references: RefCount and RefAt derive them from the tables on each call. The host side
 * has an order: Resize first, then AddGroup, then AddVariable, which needs its folder to exist.
 * The methods take no lock themselves; the server calls them while holding its own mutex.
 */
#include "opcua/stack/server/address_space.h"

#include <algorithm>
#include <cmath>

namespace ua {

AddressSpace::AddressSpace() { BuildStandardNodes(); }

void AddressSpace::Resize(int32_t vars, int32_t groups) {
  // Clearing before resizing makes each slot a fresh TagVar. A bare resize would keep old entries
  // with `exists` still set, and AddVariable would then refuse their indexes. Pointers from Tag
  // and NodeRefs to tags or folders taken earlier are stale after this.
  tags_.clear();
  tags_.resize(static_cast<size_t>(std::max(vars, 0)));
  groups_.clear();
  maxGroups_ = std::max(groups, 0);
}

bool AddressSpace::AddGroup(int32_t gid, std::string name) {
  // Until Resize has run, maxGroups_ is 0 and every folder is refused here.
  if (static_cast<int32_t>(groups_.size()) >= maxGroups_) return false;
  // A folder id may not be a tag index or another folder's id.
  if (gid >= 0 && gid < TagCapacity()) return false;
  for (const auto& g : groups_)
    if (g.id == gid) return false;
  groups_.push_back(TagGroup{gid, std::move(name), {}});
  return true;
}

bool AddressSpace::AddVariable(int32_t index, std::string name, int32_t type, int32_t group, bool readable,
                               bool writable) {
  // All checks come before the first change to the tag, so a refused call leaves both tables as
  // they were.
  if (index < 0 || index >= TagCapacity()) return false;
  if (type != 0 && type != 5 && type != 10) return false;
  TagGroup* g = nullptr;
  // Scanning on after a match does no harm, because AddGroup keeps folder ids unique and at most
  // one can match.
  for (auto& x : groups_)
    if (x.id == group) g = &x;
  if (!g) return false;
  TagVar& t = tags_[static_cast<size_t>(index)];
  // An index can be defined once; changing a tag's type or folder takes a new Resize. The value
  // fields keep their defaults here: no value, and the status that tells clients to wait for
  // initial data.
  if (t.exists) return false;
  t.exists = true;
  t.type = static_cast<uint8_t>(type);
  t.readable = readable;
  t.writable = writable;
  t.group = group;
  t.name = std::move(name);
  // The folder lists its members in the order they were added, and RefAt hands them to browsing
  // clients in that same order.
  g->members.push_back(static_cast<uint32_t>(index));
  return true;
}

TagVar* AddressSpace::Tag(int32_t index) {
  // The pointer returned below leads into tags_, so it holds until the next Resize. An index in
  // range whose slot was not defined gives null as well.
  if (index < 0 || index >= TagCapacity()) return nullptr;
  TagVar& t = tags_[static_cast<size_t>(index)];
  return t.exists ? &t : nullptr;
}

NodeRef AddressSpace::FindStd(uint32_t i) const {
  auto it = stdIndex_.find(i);
  if (it == stdIndex_.end()) return {};
  return NodeRef{NodeRef::Kind::Std, it->second};
}

NodeRef AddressSpace::Find(const NodeId& id) const {
  // String, GUID and opaque ids match nothing, since each node here is found by a number.
  if (id.type != NodeId::Type::Numeric) return {};
  if (id.ns == 0) return FindStd(id.num);
  if (id.ns != 1) return {};
  // The index is compared before the slot is read, so a large id cannot reach past the table. A
  // slot inside the range that was not defined falls through to the folder search.
  if (id.num < tags_.size() && tags_[id.num].exists) return NodeRef{NodeRef::Kind::Tag, id.num};
  // Folder ids are compared as unsigned, the way IdOf hands them out, so a folder with id -1 is
  // found under 4294967295 and the round trip holds.
  for (size_t g = 0; g < groups_.size(); ++g)
    if (static_cast<uint32_t>(groups_[g].id) == id.num) return NodeRef{NodeRef::Kind::Group, static_cast<uint32_t>(g)};
  return {};
}

NodeId AddressSpace::IdOf(NodeRef n) const {
  // The reverse of Find. The position is not checked against the table, so the NodeRef has to come
  // from the current tables; an empty one gives a null id.
  switch (n.kind) {
    case NodeRef::Kind::Std:
      return std_[n.index].id;
    case NodeRef::Kind::Group:
      return NodeId(1, static_cast<uint32_t>(groups_[n.index].id));
    case NodeRef::Kind::Tag:
      return NodeId(1, n.index);
    default:
      return {};
  }
}

NodeClass AddressSpace::ClassOf(NodeRef n) const {
  switch (n.kind) {
    case NodeRef::Kind::Std:
      return std_[n.index].cls;
    case NodeRef::Kind::Group:
      return NodeClass::Object;
    case NodeRef::Kind::Tag:
      return NodeClass::Variable;
    default:
      return NodeClass::Unspecified;
  }
}

QualifiedName AddressSpace::BrowseNameOf(NodeRef n) const {
  switch (n.kind) {
    case NodeRef::Kind::Std:
      return std_[n.index].browseName;
    case NodeRef::Kind::Group:
      return QualifiedName{1, groups_[n.index].name};
    case NodeRef::Kind::Tag:
      return QualifiedName{1, tags_[n.index].name};
    default:
      return {};
  }
}

LocalizedText AddressSpace::DisplayNameOf(NodeRef n) const {
  switch (n.kind) {
    case NodeRef::Kind::Std:
      return std_[n.index].displayName;
    case NodeRef::Kind::Group:
      return LocalizedText(groups_[n.index].name);
    case NodeRef::Kind::Tag:
      return LocalizedText(tags_[n.index].name);
    default:
      return {};
  }
}

// Folders list: their type, the Objects folder above them, then their variables. Variables:
// their type, then their folder. The Objects folder also organizes every folder.
size_t AddressSpace::RefCount(NodeRef n) const {
  switch (n.kind) {
    case NodeRef::Kind::Std:
      // The Objects folder's links to the host's folders are counted here and not stored, so a
      // folder shows up as soon as it is added. RefAt must stay in step: with 4 stored references
      // and 3 folders the count is 7, and positions 4 to 6 are the folders.
      return std_[n.index].refs.size() + (n.index == objectsIndex_ ? groups_.size() : 0);
    case NodeRef::Kind::Group:
      return 2 + groups_[n.index].members.size();
    case NodeRef::Kind::Tag:
      return 2;
    default:
      return 0;
  }
}

RefEntry AddressSpace::RefAt(NodeRef n, size_t i) const {
  switch (n.kind) {
    case NodeRef::Kind::Std: {
      const auto& refs = std_[n.index].refs;
      if (i < refs.size()) return refs[i];
      // Past the stored references the position selects a folder. There is no bounds check, so
      // callers must keep `i` below RefCount; for a standard node other than Objects this line is
      // then not reached.
      return RefEntry{id::Organizes, true, NodeRef{NodeRef::Kind::Group, static_cast<uint32_t>(i - refs.size())}};
    }
    case NodeRef::Kind::Group:
      if (i == 0) return RefEntry{id::HasTypeDefinition, true, FindStd(id::FolderType)};
      if (i == 1) return RefEntry{id::Organizes, false, NodeRef{NodeRef::Kind::Std, objectsIndex_}};
      // Positions 0 and 1 are the type and the parent, so position 2 is the folder's first member.
      return RefEntry{id::Organizes, true, NodeRef{NodeRef::Kind::Tag, groups_[n.index].members[i - 2]}};
    case NodeRef::Kind::Tag: {
      if (i == 0) return RefEntry{id::HasTypeDefinition, true, FindStd(id::BaseDataVariableType)};
      const TagVar& t = tags_[n.index];
      // A tag stores its folder's id and not its position, so the position is searched for on each
      // call.
      for (size_t g = 0; g < groups_.size(); ++g)
        if (groups_[g].id == t.group) return RefEntry{id::Organizes, false, NodeRef{NodeRef::Kind::Group, static_cast<uint32_t>(g)}};
      return RefEntry{id::Organizes, false, NodeRef{NodeRef::Kind::Std, objectsIndex_}};
    }
    default:
      return {};
  }
}

NodeRef AddressSpace::TypeDefinitionOf(NodeRef n) const {
  NodeClass c = ClassOf(n);
  if (c != NodeClass::Object && c != NodeClass::Variable) return {};
  // Relies on RefAt giving the type definition at position 0 for folders and tags. Changing that
  // order would break this method.
  if (n.kind != NodeRef::Kind::Std) return RefAt(n, 0).target;
  for (const auto& r : std_[n.index].refs)
    if (r.refType == id::HasTypeDefinition && r.forward) return r.target;
  return {};
}

bool AddressSpace::IsReferenceType(const NodeId& rid) const {
  NodeRef n = Find(rid);
  return n.kind == NodeRef::Kind::Std && std_[n.index].cls == NodeClass::ReferenceType;
}

bool AddressSpace::IsSubtypeOf(uint32_t type, uint32_t base) const {
  // Climbs from `type` through its inverse HasSubtype references until `base` turns up; a type
  // counts as a subtype of itself. Sixteen passes compare the type and up to 15 ancestors, which
  // also ends the climb if the references form a loop.
  for (int guard = 0; guard < 16; ++guard) {
    if (type == base) return true;
    auto it = stdIndex_.find(type);
    if (it == stdIndex_.end()) return false;
    uint32_t parent = 0;
    for (const auto& r : std_[it->second].refs)
      if (r.refType == id::HasSubtype && !r.forward) parent = std_[r.target.index].id.num;
    // Zero stands for no parent found: the top of the hierarchy is reached without meeting `base`.
    if (!parent) return false;
    type = parent;
  }
  return false;
}

namespace {
// A number scalar put into `v` in place: the vectors keep their storage.
void SetNumber(Variant& v, BuiltinType type, int64_t i, double d) {
  v.type = type;
  v.isArray = false;
  v.dims.clear();
  v.strs.clear();
  v.others.clear();
  if (type == BuiltinType::Double) {
    // A variant reused from an Int32 tag still holds an old integer, so the vector not in use is
    // emptied. Both clear and assign keep the capacity, which spares an allocation for each value.
    v.ints.clear();
    v.reals.assign(1, d);
  } else {
    v.reals.clear();
    v.ints.assign(1, i);
  }
}
}  // namespace

DataValue AddressSpace::TagValue(const TagVar& t) {
  DataValue d;
  TagValueInto(t, d);
  return d;
}

void AddressSpace::TagValueInto(const TagVar& t, DataValue& d) {
  // `d` may still carry the previous tag's data, so each flag and field is written here, including
  // those that end up false or zero.
  d.hasValue = t.hasValue;
  if (t.hasValue) {
    switch (t.type) {
      case 0:
        SetNumber(d.value, BuiltinType::Boolean, t.b ? 1 : 0, 0);
        break;
      case 5:
        SetNumber(d.value, BuiltinType::Int32, t.i, 0);
        break;
      // Covers Double: AddVariable lets in no types but 0, 5 and 10.
      default:
        SetNumber(d.value, BuiltinType::Double, 0, t.d);
        break;
    }
  } else {
    d.value = Variant{};
  }
  // Status 0 is Good, and in OPC UA a data value without a status means Good, so it is left out.
  d.hasStatus = t.status != 0;
  d.status = t.status;
  d.hasSourceTimestamp = d.hasServerTimestamp = true;
  d.sourceTimestamp = t.sourceTimestamp;
  d.serverTimestamp = t.serverTimestamp;
  d.hasSourcePicoseconds = d.hasServerPicoseconds = false;
  d.sourcePicoseconds = d.serverPicoseconds = 0;
}

Variant AddressSpace::DynamicVariant(const StdNode& n, DateTime now) const {
  switch (n.dynamic) {
    case DynamicValue::CurrentTime:
      return Variant::DateTimeV(now);
    case DynamicValue::ServerStatus: {
      ServerStatusDataType s;
      s.startTime = info_.startTime;
      s.currentTime = now;
      // State 0 is Running in the standard's ServerState enumeration.
      s.state = 0;
      s.buildInfo = BuildInfo{info_.productUri, info_.manufacturerName, info_.productName, info_.softwareVersion,
                              info_.buildNumber, info_.buildDate};
      return Variant::ExtensionObjectV(MakeExtensionObject(id::ServerStatusEncoding, s));
    }
    default:
      return n.value;
  }
}

namespace {

bool ParseIndex(const std::string& s, size_t& pos, uint32_t& out) {
  // Reads decimal digits from `pos` and leaves `pos` on the first character that is not one, so
  // the caller can look for a colon or the end. No digits at all is a failure.
  size_t start = pos;
  uint64_t v = 0;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
    v = v * 10 + static_cast<uint64_t>(s[pos] - '0');
    // Tested after each digit, so a long run of digits cannot overflow the 64-bit sum. 2147483647
    // passes and 2147483648 fails.
    if (v > 0x7FFFFFFF) return false;
    ++pos;
  }
  out = static_cast<uint32_t>(v);
  return pos > start;
}

template <class T>
void Slice(std::vector<T>& v, size_t a, size_t b) {
  v = std::vector<T>(v.begin() + static_cast<std::ptrdiff_t>(a), v.begin() + static_cast<std::ptrdiff_t>(b));
}

}  // namespace

StatusCode ApplyIndexRange(const std::string& range, Variant& v) {
  size_t pos = 0;
  uint32_t lo = 0, hi = 0;
  if (!ParseIndex(range, pos, lo)) return status::BadIndexRangeInvalid;
  // A single index is a range of one element, so "5" yields an array of length one and not a
  // scalar.
  hi = lo;
  if (pos < range.size()) {
    if (range[pos] != ':') return status::BadIndexRangeInvalid;
    ++pos;
    // The upper bound must be above the lower one: "2:7" passes, "3:3" and "7:2" do not.
    if (!ParseIndex(range, pos, hi) || hi <= lo) return status::BadIndexRangeInvalid;
  }
  if (pos != range.size()) return status::BadIndexRangeInvalid;
  if (!v.isArray || !v.dims.empty()) return status::BadIndexRangeNoData;
  size_t n = v.Length();
  if (lo >= n) return status::BadIndexRangeNoData;
  // Turns the inclusive upper bound into an exclusive end and cuts it to the array. "2:7" on 5
  // elements gives an end of min(8, 5) = 5, so elements 2, 3 and 4 remain. A range that starts
  // inside the array is thus shortened and not refused.
  size_t end = std::min<size_t>(hi + 1ull, n);
  // Each storage vector is cut with both ends limited to its own size, so an empty one stays empty
  // and the iterators stay in bounds.
  Slice(v.ints, std::min(lo, static_cast<uint32_t>(v.ints.size())), std::min(end, v.ints.size()));
  Slice(v.reals, std::min(lo, static_cast<uint32_t>(v.reals.size())), std::min(end, v.reals.size()));
  Slice(v.strs, std::min(lo, static_cast<uint32_t>(v.strs.size())), std::min(end, v.strs.size()));
  Slice(v.others, std::min(lo, static_cast<uint32_t>(v.others.size())), std::min(end, v.others.size()));
  return status::Good;
}

DataValue AddressSpace::Read(NodeRef n, uint32_t attributeId, int32_t ttr, const std::string& indexRange,
                             DateTime now) const {
  if (!n.Valid()) return DataValue::Status(status::BadNodeIdUnknown);
  const NodeClass cls = ClassOf(n);
  // For a folder both pointers are null. The cases below may use `sn` without a test where their
  // class check has ruled folders out and `tv` has been handled, because folders are Objects and
  // tags are Variables.
  const StdNode* sn = n.kind == NodeRef::Kind::Std ? &std_[n.index] : nullptr;
  const TagVar* tv = n.kind == NodeRef::Kind::Tag ? &tags_[n.index] : nullptr;
  const bool isType = cls == NodeClass::ObjectType || cls == NodeClass::VariableType ||
                      cls == NodeClass::ReferenceType || cls == NodeClass::DataType;
  const bool isVar = cls == NodeClass::Variable;
  auto bad = [] { return DataValue::Status(status::BadAttributeIdInvalid); };
  // An index range makes sense for the Value attribute alone, so it is refused for other
  // attributes before their ids are even looked at.
  if (!indexRange.empty() && attributeId != attr::Value) return DataValue::Status(status::BadIndexRangeNoData);

  switch (attributeId) {
    case attr::NodeId:
      return DataValue::Of(Variant::NodeIdV(IdOf(n)));
    case attr::NodeClass:
      return DataValue::Of(Variant::Int32(static_cast<int32_t>(cls)));
    case attr::BrowseName:
      return DataValue::Of(Variant::QualifiedNameV(BrowseNameOf(n)));
    case attr::DisplayName:
      return DataValue::Of(Variant::LocalizedTextV(DisplayNameOf(n)));
    case attr::Description:
      return DataValue::Of(Variant::LocalizedTextV(LocalizedText()));
    case attr::WriteMask:
    case attr::UserWriteMask:
      return DataValue::Of(Variant::UInt32(0));
    case attr::IsAbstract:
      if (!isType) return bad();
      return DataValue::Of(Variant::Boolean(sn->isAbstract));
    case attr::Symmetric:
      if (cls != NodeClass::ReferenceType) return bad();
      return DataValue::Of(Variant::Boolean(sn->symmetric));
    case attr::InverseName:
      if (cls != NodeClass::ReferenceType) return bad();
      return DataValue::Of(Variant::LocalizedTextV(sn->inverseName));
    case attr::EventNotifier:
      if (cls != NodeClass::Object) return bad();
      // Object is the one class checked here that includes folders, hence the test for a null
      // `sn`.
      return DataValue::Of(Variant::Byte(sn ? sn->eventNotifier : 0));
    case attr::DataType:
      if (!isVar && cls != NodeClass::VariableType) return bad();
      // Adding one turns the host's type code into the built-in type id of namespace 0: 0 becomes
      // 1 (Boolean), 5 becomes 6 (Int32) and 10 becomes 11 (Double).
      if (tv) return DataValue::Of(Variant::NodeIdV(NodeId(0, tv->type + 1u)));
      return DataValue::Of(Variant::NodeIdV(NodeId(0, sn->dataType)));
    case attr::ValueRank:
      if (!isVar && cls != NodeClass::VariableType) return bad();
      return DataValue::Of(Variant::Int32(tv ? -1 : sn->valueRank));
    case attr::ArrayDimensions: {
      if (!isVar && cls != NodeClass::VariableType) return bad();
      int32_t rank = tv ? -1 : sn->valueRank;
      // One dimension of length 0 tells the client that the array's length is not fixed.
      if (rank == 1) return DataValue::Of(Variant::UInt32Array({0}));
      DataValue d;
      d.hasValue = true;  // a scalar has no dimensions: a null value
      return d;
    }
    case attr::AccessLevel:
    case attr::UserAccessLevel:
    case attr::AccessLevelEx: {
      if (!isVar) return bad();
      // Bit 0 is the right to read and bit 1 the right to write, so a tag with both reports 3.
      uint8_t level = tv ? static_cast<uint8_t>((tv->readable ? 1 : 0) | (tv->writable ? 2 : 0)) : sn->accessLevel;
      if (attributeId == attr::AccessLevelEx) return DataValue::Of(Variant::UInt32(level));
      return DataValue::Of(Variant::Byte(level));
    }
    case attr::MinimumSamplingInterval:
      if (!isVar) return bad();
      return DataValue::Of(Variant::Double(tv ? 0.0 : sn->minimumSamplingInterval));
    case attr::Historizing:
      if (!isVar) return bad();
      return DataValue::Of(Variant::Boolean(false));
    case attr::Value:
      break;
    default:
      return bad();
  }

  // The Value attribute.
  if (!isVar) return bad();
  DataValue d;
  if (tv) {
    if (!tv->readable) return DataValue::Status(status::BadNotReadable);
    d = TagValue(*tv);
  } else {
    d.hasValue = true;
    d.value = DynamicVariant(*sn, now);
    d.hasSourceTimestamp = d.hasServerTimestamp = true;
    // A stored value has not changed since the server started, so it carries the start time; a
    // computed one is as new as this read.
    d.sourceTimestamp = sn->dynamic != DynamicValue::None ? now : info_.startTime;
    d.serverTimestamp = now;
  }
  // A tag without a value skips the range, so the client gets the tag's own status and not a range
  // error.
  if (!indexRange.empty() && d.hasValue) {
    StatusCode s = ApplyIndexRange(indexRange, d.value);
    if (s != status::Good) return DataValue::Status(s);
  }
  // Clears the flag of each timestamp that was not asked for. With `ttr` 0 the source flag
  // survives, with 1 the server flag, with 2 both and with 3 neither.
  d.hasSourceTimestamp = d.hasSourceTimestamp && (ttr == 0 || ttr == 2);
  d.hasServerTimestamp = d.hasServerTimestamp && (ttr == 1 || ttr == 2);
  return d;
}

}  // namespace ua
