/*
 * Turns OPC UA values into their little-endian binary form and back, with the clock, node id,
 * variant and hex helpers around that. The decoder walks one byte range with a moving position,
 * checks the bytes left before it reads, and throws DecodeError on malformed or oversized input.
 * The encoder appends to a string and handles fields in the same order as the decoder. A variant
 * keeps its elements in one of four vectors chosen by its type, so Length, ReadScalarInto and
 * WriteScalar have to agree on that choice.
 */
#include "opcua/stack/common/ua_binary.h"

#include <chrono>

namespace ua {

// ---- clock -----------------------------------------------------------------------------

namespace {
constexpr int64_t kUnixEpochTicks = 116444736000000000LL;  // 1970-01-01 in 100 ns since 1601
}

// A tick is 100 ns, so a millisecond is 10,000 ticks; 1 ms after the Unix epoch is
// 116444736000010000.
DateTime FromUnixMs(int64_t ms) { return kUnixEpochTicks + ms * 10000; }
// The division truncates toward zero: ticks below a millisecond are dropped, and a time 5,000
// ticks before 1970 gives 0.
int64_t ToUnixMs(DateTime t) { return (t - kUnixEpochTicks) / 10000; }

// Counts from an arbitrary start and does not jump when the system clock is set, so it suits
// intervals and must not be mixed with DateTime values.
int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

DateTime Now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return kUnixEpochTicks + ns / 100;
}

// ---- node ids and variants ---------------------------------------------------------------

bool NodeId::IsNull() const {
  // An id outside namespace 0 is not null, even when its identifier is zero or empty.
  if (ns != 0) return false;
  switch (type) {
    case Type::Numeric:
      return num == 0;
    case Type::String:
    case Type::Opaque:
      return str.empty();
    case Type::Guid:
      return guid == ua::Guid{};
  }
  return false;
}

// Compares only the field that the type selects, so leftover content in an unused field does not
// make two ids differ.
bool NodeId::operator==(const NodeId& o) const {
  if (ns != o.ns || type != o.type) return false;
  switch (type) {
    case Type::Numeric:
      return num == o.num;
    case Type::String:
    case Type::Opaque:
      return str == o.str;
    case Type::Guid:
      return guid == o.guid;
  }
  return false;
}

// Uses only fields that equality compares, so equal ids share a hash. A Guid contributes just
// data1; Guids that differ elsewhere collide and are told apart by equality.
size_t NodeIdHash::operator()(const NodeId& id) const {
  size_t h = std::hash<uint32_t>()(id.ns * 31u + static_cast<uint32_t>(id.type));
  switch (id.type) {
    case NodeId::Type::Numeric:
      return h ^ (std::hash<uint32_t>()(id.num) * 0x9E3779B1u);
    case NodeId::Type::String:
    case NodeId::Type::Opaque:
      return h ^ std::hash<std::string>()(id.str);
    case NodeId::Type::Guid:
      return h ^ std::hash<uint32_t>()(id.guid.data1);
  }
  return h;
}

std::string NodeId::ToString() const {
  // Namespace 0 gets no prefix: numeric 85 gives "i=85" there and "ns=2;i=85" in namespace 2.
  std::string s = ns ? "ns=" + std::to_string(ns) + ";" : "";
  switch (type) {
    case Type::Numeric:
      return s + "i=" + std::to_string(num);
    case Type::String:
      return s + "s=" + str;
    case Type::Opaque:
      return s + "b=" + ToHex(str);
    case Type::Guid:
      return s + "g=" + std::to_string(guid.data1);
  }
  return s;
}

// Counts the elements in the vector that holds values of this type. The default branch serves
// Boolean, the integers, StatusCode and DateTime, so a new type stored elsewhere needs its own
// case.
size_t Variant::Length() const {
  switch (type) {
    case BuiltinType::Null:
      return 0;
    case BuiltinType::Float:
    case BuiltinType::Double:
      return reals.size();
    case BuiltinType::String:
    case BuiltinType::ByteString:
    case BuiltinType::XmlElement:
      return strs.size();
    case BuiltinType::Guid:
    case BuiltinType::NodeId:
    case BuiltinType::ExpandedNodeId:
    case BuiltinType::QualifiedName:
    case BuiltinType::LocalizedText:
    case BuiltinType::ExtensionObject:
    case BuiltinType::DataValue:
    case BuiltinType::Variant:
    case BuiltinType::DiagnosticInfo:
      return others.size();
    default:
      return ints.size();
  }
}

// Integer-like types share the int64 vector, and the type tag alone decides how many bytes the
// encoder writes. Pass only types stored in ints: with Double, Length would look in reals and find
// nothing.
Variant Variant::Scalar(BuiltinType t, int64_t v) {
  Variant x;
  x.type = t;
  x.ints.push_back(v);
  return x;
}
Variant Variant::Boolean(bool v) { return Scalar(BuiltinType::Boolean, v ? 1 : 0); }
Variant Variant::Int32(int32_t v) { return Scalar(BuiltinType::Int32, v); }
Variant Variant::UInt32(uint32_t v) { return Scalar(BuiltinType::UInt32, v); }
Variant Variant::Byte(uint8_t v) { return Scalar(BuiltinType::Byte, v); }
Variant Variant::Int64(int64_t v) { return Scalar(BuiltinType::Int64, v); }
Variant Variant::DateTimeV(int64_t v) { return Scalar(BuiltinType::DateTime, v); }
Variant Variant::StatusCodeV(StatusCode v) { return Scalar(BuiltinType::StatusCode, v); }
Variant Variant::Double(double v) {
  Variant x;
  x.type = BuiltinType::Double;
  x.reals.push_back(v);
  return x;
}
Variant Variant::StringV(std::string v) {
  Variant x;
  x.type = BuiltinType::String;
  x.strs.push_back(std::move(v));
  return x;
}
Variant Variant::ByteStringV(std::string v) {
  // Both types keep their bytes in strs, so only the tag has to change.
  Variant x = StringV(std::move(v));
  x.type = BuiltinType::ByteString;
  return x;
}
Variant Variant::StringArray(std::vector<std::string> v) {
  Variant x;
  x.type = BuiltinType::String;
  // Set even for an empty vector, so that it is encoded as an array of length 0 and not as a
  // scalar.
  x.isArray = true;
  x.strs = std::move(v);
  return x;
}
Variant Variant::UInt32Array(std::vector<uint32_t> v) {
  Variant x;
  x.type = BuiltinType::UInt32;
  x.isArray = true;
  for (uint32_t u : v) x.ints.push_back(u);
  return x;
}
Variant Variant::NodeIdV(NodeId v) {
  Variant x;
  x.type = BuiltinType::NodeId;
  x.others.emplace_back(std::move(v));
  return x;
}
Variant Variant::QualifiedNameV(QualifiedName v) {
  Variant x;
  x.type = BuiltinType::QualifiedName;
  x.others.emplace_back(std::move(v));
  return x;
}
Variant Variant::LocalizedTextV(LocalizedText v) {
  Variant x;
  x.type = BuiltinType::LocalizedText;
  x.others.emplace_back(std::move(v));
  return x;
}
Variant Variant::ExtensionObjectV(ExtensionObject v) {
  Variant x;
  x.type = BuiltinType::ExtensionObject;
  x.others.emplace_back(std::move(v));
  return x;
}

// Leaves d untouched when it gives false. Boolean, StatusCode and DateTime are refused although
// they are stored as integers, and 64-bit integers beyond 2^53 may be rounded by the double.
bool NumericValue(const Variant& v, double& d) {
  if (!v.IsScalar()) return false;
  switch (v.type) {
    case BuiltinType::Float:
    case BuiltinType::Double:
      d = v.reals[0];
      return true;
    case BuiltinType::SByte:
    case BuiltinType::Byte:
    case BuiltinType::Int16:
    case BuiltinType::UInt16:
    case BuiltinType::Int32:
    case BuiltinType::UInt32:
    case BuiltinType::Int64:
      d = static_cast<double>(v.ints[0]);
      return true;
    case BuiltinType::UInt64:
      // UInt64 values are kept as int64 bit patterns, so the cast back is needed: a stored -1
      // stands for 18446744073709551615.
      d = static_cast<double>(static_cast<uint64_t>(v.ints[0]));
      return true;
    default:
      return false;
  }
}

// ---- decoder ---------------------------------------------------------------------------

void Decoder::Need(size_t k) const {
  // Written as a subtraction because pos_ + k could overflow for a huge k. The difference cannot
  // wrap as long as every advance of pos_ is preceded by this check.
  if (k > n_ - pos_) throw DecodeError(status::BadDecodingError, "message ends early");
}

void Decoder::Skip(size_t k) {
  Need(k);
  pos_ += k;
}

// Counts the nesting of variants, data values and diagnostic infos, which can contain one another,
// so that a deeply nested message ends in an error and not in a stack overflow.
Decoder::DepthGuard::DepthGuard(Decoder& dd) : d(dd) {
  if (++d.depth_ > d.lim_.maxDepth) {
    // The destructor does not run when a constructor throws, so the count is put back here.
    --d.depth_;
    throw DecodeError(status::BadEncodingLimitsExceeded, "nesting too deep");
  }
}

uint8_t Decoder::Byte() {
  Need(1);
  return p_[pos_++];
}

uint16_t Decoder::UInt16() {
  Need(2);
  uint16_t v = static_cast<uint16_t>(p_[pos_] | (p_[pos_ + 1] << 8));
  pos_ += 2;
  return v;
}

uint32_t Decoder::UInt32() {
  Need(4);
  // Each byte is widened before its shift, since a promoted int shifted by 24 would run into the
  // sign bit. Bytes 01 02 00 00 give 513.
  uint32_t v = static_cast<uint32_t>(p_[pos_]) | (static_cast<uint32_t>(p_[pos_ + 1]) << 8) |
               (static_cast<uint32_t>(p_[pos_ + 2]) << 16) | (static_cast<uint32_t>(p_[pos_ + 3]) << 24);
  pos_ += 4;
  return v;
}

uint64_t Decoder::UInt64() {
  // The halves are read in separate statements because the low word comes first on the wire, and
  // two calls within one expression would have no fixed order.
  uint64_t lo = UInt32();
  uint64_t hi = UInt32();
  return lo | (hi << 32);
}

float Decoder::Float() {
  uint32_t u = UInt32();
  float f;
  // Copies the bit pattern; a cast would convert the integer's value instead.
  std::memcpy(&f, &u, 4);
  return f;
}

double Decoder::Double() {
  uint64_t u = UInt64();
  double d;
  std::memcpy(&d, &u, 8);
  return d;
}

// Length -1 is the null string and length 0 the empty one. Both give empty text, so a caller that
// passes no isNull cannot tell them apart.
std::string Decoder::String(bool* isNull) {
  int32_t len = Int32();
  if (isNull) *isNull = len < 0;
  if (len < 0) {
    if (len != -1) throw DecodeError(status::BadDecodingError, "bad string length");
    return {};
  }
  // The limit and the bytes left are both checked before the string is built, so a false length
  // cannot cause a large allocation.
  if (len > lim_.maxStringLength) throw DecodeError(status::BadEncodingLimitsExceeded, "string too long");
  Need(static_cast<size_t>(len));
  std::string s(reinterpret_cast<const char*>(p_ + pos_), static_cast<size_t>(len));
  pos_ += static_cast<size_t>(len);
  return s;
}

// Gives -1 for a null array; loops that count up from 0 then simply do not run.
int32_t Decoder::ArrayLength() {
  int32_t n = Int32();
  if (n < -1) throw DecodeError(status::BadDecodingError, "bad array length");
  if (n > lim_.maxArrayLength) throw DecodeError(status::BadEncodingLimitsExceeded, "array too long");
  // Takes each element to need at least one byte, so a count of 1,000 with 10 bytes left is
  // refused before a loop starts filling memory.
  if (n > 0 && static_cast<size_t>(n) > Remaining())
    throw DecodeError(status::BadDecodingError, "array longer than message");
  return n;
}

Guid Decoder::GuidV() {
  Guid g;
  g.data1 = UInt32();
  g.data2 = UInt16();
  g.data3 = UInt16();
  Need(8);
  std::memcpy(g.data4, p_ + pos_, 8);
  pos_ += 8;
  return g;
}

// Encodings 0 to 2 are numeric ids of growing width and rely on a new NodeId being numeric;
// encoding 0 also relies on its namespace being 0.
NodeId Decoder::NodeIdBody(uint8_t enc) {
  NodeId id;
  switch (enc) {
    case 0:
      id.num = Byte();
      break;
    case 1:
      id.ns = Byte();
      id.num = UInt16();
      break;
    case 2:
      id.ns = UInt16();
      id.num = UInt32();
      break;
    case 3:
      id.ns = UInt16();
      id.type = NodeId::Type::String;
      id.str = String();
      break;
    case 4:
      id.ns = UInt16();
      id.type = NodeId::Type::Guid;
      id.guid = GuidV();
      break;
    case 5:
      id.ns = UInt16();
      id.type = NodeId::Type::Opaque;
      id.str = ByteString();
      break;
    default:
      throw DecodeError(status::BadDecodingError, "unknown node id encoding");
  }
  return id;
}

NodeId Decoder::NodeIdV() {
  uint8_t enc = Byte();
  // These two bits announce a namespace URI and a server index, which only expanded ids carry.
  // Ignoring them would leave those fields unread and shift everything after.
  if (enc & 0xC0) throw DecodeError(status::BadDecodingError, "expanded flags in a node id");
  return NodeIdBody(enc);
}

ExpandedNodeId Decoder::ExpandedNodeIdV() {
  uint8_t enc = Byte();
  ExpandedNodeId x;
  // The flags are masked off to pick the layout, and their fields follow the body, URI before
  // index: 0xC1 is layout 1 with both behind it.
  x.id = NodeIdBody(enc & 0x3F);
  if (enc & 0x80) x.namespaceUri = String();
  if (enc & 0x40) x.serverIndex = UInt32();
  return x;
}

QualifiedName Decoder::QualifiedNameV() {
  QualifiedName q;
  q.ns = UInt16();
  q.name = String();
  return q;
}

LocalizedText Decoder::LocalizedTextV() {
  uint8_t mask = Byte();
  // Any other bit has no known field behind it, so the position of what follows would be
  // uncertain.
  if (mask & ~0x03) throw DecodeError(status::BadDecodingError, "bad localized text mask");
  LocalizedText t;
  if (mask & 1) {
    t.hasLocale = true;
    t.locale = String();
  }
  if (mask & 2) {
    t.hasText = true;
    t.text = String();
  }
  return t;
}

ExtensionObject Decoder::ExtensionObjectV() {
  ExtensionObject e;
  e.typeId = NodeIdV();
  e.encoding = Byte();
  if (e.encoding > 2) throw DecodeError(status::BadDecodingError, "bad extension object encoding");
  // The body stays as raw bytes for the caller to decode by typeId. Encoding 0 has no body, not
  // even a length.
  if (e.encoding != 0) e.body = ByteString();
  return e;
}

// Appends one element and leaves the type and array flag alone, so VariantV can call it once for a
// scalar or repeatedly for an array.
void Decoder::ReadScalarInto(Variant& v, BuiltinType t) {
  switch (t) {
    case BuiltinType::Boolean:
      // Any nonzero byte counts as true and is normalised to 1.
      v.ints.push_back(Byte() ? 1 : 0);
      break;
    case BuiltinType::SByte:
      v.ints.push_back(SByte());
      break;
    case BuiltinType::Byte:
      v.ints.push_back(Byte());
      break;
    case BuiltinType::Int16:
      v.ints.push_back(Int16());
      break;
    case BuiltinType::UInt16:
      v.ints.push_back(UInt16());
      break;
    case BuiltinType::Int32:
      v.ints.push_back(Int32());
      break;
    case BuiltinType::UInt32:
    case BuiltinType::StatusCode:
      v.ints.push_back(UInt32());
      break;
    case BuiltinType::Int64:
    case BuiltinType::DateTime:
      v.ints.push_back(Int64());
      break;
    case BuiltinType::UInt64:
      v.ints.push_back(static_cast<int64_t>(UInt64()));
      break;
    case BuiltinType::Float:
      v.reals.push_back(Float());
      break;
    case BuiltinType::Double:
      v.reals.push_back(Double());
      break;
    case BuiltinType::String:
    case BuiltinType::ByteString:
    case BuiltinType::XmlElement:
      // A null element is stored as an empty string; the difference is not kept.
      v.strs.push_back(String());
      break;
    case BuiltinType::Guid:
      v.others.emplace_back(GuidV());
      break;
    case BuiltinType::NodeId:
      v.others.emplace_back(NodeIdV());
      break;
    case BuiltinType::ExpandedNodeId:
      v.others.emplace_back(ExpandedNodeIdV());
      break;
    case BuiltinType::QualifiedName:
      v.others.emplace_back(QualifiedNameV());
      break;
    case BuiltinType::LocalizedText:
      v.others.emplace_back(LocalizedTextV());
      break;
    case BuiltinType::ExtensionObject:
      v.others.emplace_back(ExtensionObjectV());
      break;
    case BuiltinType::DataValue:
      // Held by pointer, because a Variant cannot contain by value a type that itself contains a
      // Variant.
      v.others.emplace_back(std::make_shared<DataValue>(DataValueV()));
      break;
    case BuiltinType::Variant:
      v.others.emplace_back(std::make_shared<Variant>(VariantV()));
      break;
    case BuiltinType::DiagnosticInfo:
      v.others.emplace_back(std::make_shared<DiagnosticInfo>(DiagnosticInfoV()));
      break;
    case BuiltinType::Null:
      break;
  }
}

// The low six bits of the first byte name the type, 0x80 marks an array, and 0x40 says that
// dimensions follow the elements. So 0x06 is an Int32 scalar, 0x86 an array and 0xC6 an array with
// dimensions.
Variant Decoder::VariantV() {
  DepthGuard guard(*this);
  uint8_t mask = Byte();
  uint8_t t = mask & 0x3F;
  if (t > static_cast<uint8_t>(BuiltinType::DiagnosticInfo))
    throw DecodeError(status::BadDecodingError, "unknown variant type");
  Variant v;
  v.type = static_cast<BuiltinType>(t);
  if (mask & 0x80) {
    v.isArray = true;
    int32_t n = ArrayLength();
    // A variant array holds variants only inside an array, never a variant scalar.
    for (int32_t i = 0; i < n; ++i) ReadScalarInto(v, v.type);
    if (mask & 0x40) {
      int32_t nd = ArrayLength();
      int64_t product = 1;
      for (int32_t i = 0; i < nd; ++i) {
        int32_t dim = Int32();
        if (dim < 0) throw DecodeError(status::BadDecodingError, "negative array dimension");
        v.dims.push_back(dim);
        product *= dim;
        // Checked after each factor, so the product is back under the limit before the next 31-bit
        // multiplication and cannot overflow 64 bits.
        if (product > lim_.maxArrayLength) throw DecodeError(status::BadEncodingLimitsExceeded, "too many elements");
      }
      // Dimensions 2 and 3 need exactly 6 elements. A null array counts as 0, and an empty
      // dimension list is not compared.
      if (nd > 0 && product != (n < 0 ? 0 : n)) throw DecodeError(status::BadDecodingError, "dimensions mismatch");
    }
  } else {
    if (mask & 0x40) throw DecodeError(status::BadDecodingError, "dimensions on a scalar");
    if (v.type == BuiltinType::Variant) throw DecodeError(status::BadDecodingError, "variant in a variant scalar");
    ReadScalarInto(v, v.type);
  }
  return v;
}

DataValue Decoder::DataValueV() {
  DepthGuard guard(*this);
  uint8_t mask = Byte();
  if (mask & 0xC0) throw DecodeError(status::BadDecodingError, "bad data value mask");
  DataValue d;
  if (mask & 0x01) {
    d.hasValue = true;
    d.value = VariantV();
  }
  if (mask & 0x02) {
    d.hasStatus = true;
    d.status = UInt32();
  }
  if (mask & 0x04) {
    d.hasSourceTimestamp = true;
    d.sourceTimestamp = Int64();
  }
  // Wire order differs from bit order here: the source picoseconds (0x10) come before the server
  // timestamp (0x08). Sorting these blocks by bit would misread both.
  if (mask & 0x10) {
    d.hasSourcePicoseconds = true;
    d.sourcePicoseconds = UInt16();
  }
  if (mask & 0x08) {
    d.hasServerTimestamp = true;
    d.serverTimestamp = Int64();
  }
  if (mask & 0x20) {
    d.hasServerPicoseconds = true;
    d.serverPicoseconds = UInt16();
  }
  return d;
}

DiagnosticInfo Decoder::DiagnosticInfoV() {
  DepthGuard guard(*this);
  DiagnosticInfo d;
  d.mask = Byte();
  if (d.mask & 0x80) throw DecodeError(status::BadDecodingError, "bad diagnostic info mask");
  if (d.mask & 0x01) d.symbolicId = Int32();
  if (d.mask & 0x02) d.namespaceUri = Int32();
  // The locale (0x08) precedes the localized text (0x04) on the wire, so these two lines must not
  // be swapped into bit order.
  if (d.mask & 0x08) d.locale = Int32();
  if (d.mask & 0x04) d.localizedText = Int32();
  if (d.mask & 0x10) d.additionalInfo = String();
  if (d.mask & 0x20) d.innerStatusCode = UInt32();
  // Each inner level takes its own DepthGuard, which bounds this recursion.
  if (d.mask & 0x40) d.inner = std::make_shared<DiagnosticInfo>(DiagnosticInfoV());
  return d;
}

// ---- encoder ---------------------------------------------------------------------------

void Encoder::UInt16(uint16_t v) {
  // Shifting fixes the byte order whatever the host's own: 0x0102 is written as 02 01.
  char b[2] = {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
  out_.append(b, 2);
}

void Encoder::UInt32(uint32_t v) {
  char b[4] = {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF), static_cast<char>((v >> 16) & 0xFF),
               static_cast<char>(v >> 24)};
  out_.append(b, 4);
}

void Encoder::UInt64(uint64_t v) {
  UInt32(static_cast<uint32_t>(v));
  UInt32(static_cast<uint32_t>(v >> 32));
}

void Encoder::Float(float v) {
  uint32_t u;
  std::memcpy(&u, &v, 4);
  UInt32(u);
}

void Encoder::Double(double v) {
  uint64_t u;
  std::memcpy(&u, &v, 8);
  UInt64(u);
}

// Writes empty text as null (-1). Where an empty value must stay distinct from null, StringNotNull
// writes length 0 instead.
void Encoder::String(std::string_view s) {
  if (s.empty()) {
    Int32(-1);
    return;
  }
  StringNotNull(s);
}

void Encoder::StringNotNull(std::string_view s) {
  Int32(static_cast<int32_t>(s.size()));
  out_.append(s.data(), s.size());
}

// Holds the place of a value not known yet, such as a length, for Patch32 to fill in later. The
// result is an offset, so it stays valid when the buffer reallocates.
size_t Encoder::Reserve32() {
  size_t at = out_.size();
  UInt32(0);
  return at;
}

// Overwrites four bytes without a range check, so `at` should come from Reserve32 on this same
// buffer.
void Encoder::Patch32(size_t at, uint32_t v) {
  out_[at] = static_cast<char>(v & 0xFF);
  out_[at + 1] = static_cast<char>((v >> 8) & 0xFF);
  out_[at + 2] = static_cast<char>((v >> 16) & 0xFF);
  out_[at + 3] = static_cast<char>(v >> 24);
}

void Encoder::GuidV(const Guid& g) {
  UInt32(g.data1);
  UInt16(g.data2);
  UInt16(g.data3);
  out_.append(reinterpret_cast<const char*>(g.data4), 8);
}

namespace {
// Picks the shortest numeric layout that fits: id 85 in namespace 0 takes 2 bytes, id 1000 in
// namespace 2 takes 4, and id 70000 there takes 7. The expanded-id flags share the first byte with
// the layout number.
void WriteNodeIdBody(Encoder& e, const NodeId& id, uint8_t flags) {
  switch (id.type) {
    case NodeId::Type::Numeric:
      if (id.ns == 0 && id.num <= 0xFF) {
        e.Byte(0x00 | flags);
        e.Byte(static_cast<uint8_t>(id.num));
      } else if (id.ns <= 0xFF && id.num <= 0xFFFF) {
        e.Byte(0x01 | flags);
        e.Byte(static_cast<uint8_t>(id.ns));
        e.UInt16(static_cast<uint16_t>(id.num));
      } else {
        e.Byte(0x02 | flags);
        e.UInt16(id.ns);
        e.UInt32(id.num);
      }
      break;
    case NodeId::Type::String:
      e.Byte(0x03 | flags);
      e.UInt16(id.ns);
      e.String(id.str);
      break;
    case NodeId::Type::Guid:
      e.Byte(0x04 | flags);
      e.UInt16(id.ns);
      e.GuidV(id.guid);
      break;
    case NodeId::Type::Opaque:
      e.Byte(0x05 | flags);
      e.UInt16(id.ns);
      e.ByteString(id.str);
      break;
  }
}
}  // namespace

void Encoder::NodeIdV(const NodeId& id) { WriteNodeIdBody(*this, id, 0); }

void Encoder::ExpandedNodeIdV(const ExpandedNodeId& x) {
  uint8_t flags = 0;
  // A flag is set only for a field that is present, and the same flags then decide what is written
  // after the body, so the two cannot disagree.
  if (!x.namespaceUri.empty()) flags |= 0x80;
  if (x.serverIndex != 0) flags |= 0x40;
  WriteNodeIdBody(*this, x.id, flags);
  if (flags & 0x80) String(x.namespaceUri);
  if (flags & 0x40) UInt32(x.serverIndex);
}

void Encoder::QualifiedNameV(const QualifiedName& q) {
  UInt16(q.ns);
  String(q.name);
}

void Encoder::LocalizedTextV(const LocalizedText& t) {
  uint8_t mask = (t.hasLocale ? 1 : 0) | (t.hasText ? 2 : 0);
  Byte(mask);
  // The mask already says the text is present, so an empty one goes out with length 0 and not as
  // null.
  if (t.hasLocale) StringNotNull(t.locale);
  if (t.hasText) StringNotNull(t.text);
}

void Encoder::ExtensionObjectV(const ExtensionObject& e) {
  NodeIdV(e.typeId);
  Byte(e.encoding);
  // An empty body still gets its length of 0, because the decoder reads one for any nonzero
  // encoding.
  if (e.encoding != 0) StringNotNull(e.body);
}

// Expects i below v.Length(), as the vectors are indexed unchecked. For types kept in others, the
// stored alternative has to match v.type, or std::get throws.
void Encoder::WriteScalar(const Variant& v, size_t i) {
  switch (v.type) {
    case BuiltinType::Boolean:
    case BuiltinType::SByte:
    case BuiltinType::Byte:
      // Narrowing keeps the low bits, so an SByte of -1 goes out as 0xFF.
      Byte(static_cast<uint8_t>(v.ints[i]));
      break;
    case BuiltinType::Int16:
    case BuiltinType::UInt16:
      UInt16(static_cast<uint16_t>(v.ints[i]));
      break;
    case BuiltinType::Int32:
    case BuiltinType::UInt32:
    case BuiltinType::StatusCode:
      UInt32(static_cast<uint32_t>(v.ints[i]));
      break;
    case BuiltinType::Int64:
    case BuiltinType::UInt64:
    case BuiltinType::DateTime:
      Int64(v.ints[i]);
      break;
    case BuiltinType::Float:
      Float(static_cast<float>(v.reals[i]));
      break;
    case BuiltinType::Double:
      Double(v.reals[i]);
      break;
    case BuiltinType::String:
    case BuiltinType::ByteString:
    case BuiltinType::XmlElement:
      String(v.strs[i]);
      break;
    case BuiltinType::Guid:
      GuidV(std::get<Guid>(v.others[i]));
      break;
    case BuiltinType::NodeId:
      NodeIdV(std::get<NodeId>(v.others[i]));
      break;
    case BuiltinType::ExpandedNodeId:
      ExpandedNodeIdV(std::get<ExpandedNodeId>(v.others[i]));
      break;
    case BuiltinType::QualifiedName:
      QualifiedNameV(std::get<QualifiedName>(v.others[i]));
      break;
    case BuiltinType::LocalizedText:
      LocalizedTextV(std::get<LocalizedText>(v.others[i]));
      break;
    case BuiltinType::ExtensionObject:
      ExtensionObjectV(std::get<ExtensionObject>(v.others[i]));
      break;
    case BuiltinType::DataValue:
      // The pointer is dereferenced unchecked, here and in the two cases below, so the element
      // must hold an object.
      DataValueV(*std::get<std::shared_ptr<DataValue>>(v.others[i]));
      break;
    case BuiltinType::Variant:
      VariantV(*std::get<std::shared_ptr<Variant>>(v.others[i]));
      break;
    case BuiltinType::DiagnosticInfo:
      DiagnosticInfoV(*std::get<std::shared_ptr<DiagnosticInfo>>(v.others[i]));
      break;
    case BuiltinType::Null:
      break;
  }
}

void Encoder::VariantV(const Variant& v) {
  // Null is the single byte 0, whatever the array flag says.
  if (v.type == BuiltinType::Null) {
    Byte(0);
    return;
  }
  uint8_t mask = static_cast<uint8_t>(v.type);
  if (v.isArray) {
    mask |= 0x80;
    // Set for arrays only, because the decoder refuses dimensions on a scalar.
    if (!v.dims.empty()) mask |= 0x40;
  }
  Byte(mask);
  size_t n = v.Length();
  if (v.isArray) {
    Int32(static_cast<int32_t>(n));
    for (size_t i = 0; i < n; ++i) WriteScalar(v, i);
    if (!v.dims.empty()) {
      Int32(static_cast<int32_t>(v.dims.size()));
      for (int32_t d : v.dims) Int32(d);
    }
  } else {
    // A scalar must hold one element in the vector of its type; the factories above see to that.
    WriteScalar(v, 0);
  }
}

void Encoder::DataValueV(const DataValue& d) {
  uint8_t mask = 0;
  if (d.hasValue) mask |= 0x01;
  if (d.hasStatus) mask |= 0x02;
  if (d.hasSourceTimestamp) mask |= 0x04;
  if (d.hasServerTimestamp) mask |= 0x08;
  if (d.hasSourcePicoseconds) mask |= 0x10;
  if (d.hasServerPicoseconds) mask |= 0x20;
  Byte(mask);
  if (d.hasValue) VariantV(d.value);
  if (d.hasStatus) UInt32(d.status);
  if (d.hasSourceTimestamp) Int64(d.sourceTimestamp);
  // Goes before the server timestamp although its bit is higher, matching DataValueV in the
  // decoder.
  if (d.hasSourcePicoseconds) UInt16(d.sourcePicoseconds);
  if (d.hasServerTimestamp) Int64(d.serverTimestamp);
  if (d.hasServerPicoseconds) UInt16(d.serverPicoseconds);
}

void Encoder::DiagnosticInfoV(const DiagnosticInfo& d) {
  // The inner bit comes from the pointer and not from the stored mask, so a mask of 0x41 without
  // an inner object is written as 0x01 and the last line never dereferences null.
  uint8_t mask = d.mask & 0x3F;
  if (d.inner) mask |= 0x40;
  Byte(mask);
  if (mask & 0x01) Int32(d.symbolicId);
  if (mask & 0x02) Int32(d.namespaceUri);
  // Locale before localized text, as the decoder reads them.
  if (mask & 0x08) Int32(d.locale);
  if (mask & 0x04) Int32(d.localizedText);
  if (mask & 0x10) String(d.additionalInfo);
  if (mask & 0x20) UInt32(d.innerStatusCode);
  if (mask & 0x40) DiagnosticInfoV(*d.inner);
}

// ---- hex ---------------------------------------------------------------------------------

std::string ToHex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  // The unsigned type matters: a plain char of 0x80 or above may be negative and would index
  // before the digits.
  for (unsigned char c : bytes) {
    s.push_back(digits[c >> 4]);
    s.push_back(digits[c & 15]);
  }
  return s;
}

// Skips every character that is not a hex digit, so separators are allowed, and drops an unpaired
// last digit: "0A-1f3" gives the bytes 0A 1F.
std::string FromHex(std::string_view hex) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  int hi = -1;
  for (char c : hex) {
    int v = val(c);
    if (v < 0) continue;
    // A negative hi means that no first digit is waiting; it cannot clash with the digit 0.
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

}  // namespace ua
