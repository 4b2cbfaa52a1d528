// OPC UA binary encoding: a bounded decoder and an encoder for the built-in types, and the
// two serializers (Reader, Writer) that structures describe their fields to once.
#pragma once
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "opcua/stack/common/ua_types.h"

namespace ua {

// Raised by the decoder on malformed or oversized input; carries the status to answer with.
class DecodeError : public std::runtime_error {
 public:
  DecodeError(StatusCode s, const char* what) : std::runtime_error(what), status(s) {}
  StatusCode status;
};

struct DecodeLimits {
  int32_t maxArrayLength = 100000;
  int32_t maxStringLength = 16 * 1024 * 1024;
  int maxDepth = 16;  // nesting of variants, data values, diagnostic infos
};

class Decoder {
 public:
  Decoder(const void* data, size_t size, const DecodeLimits& limits = DecodeLimits())
      : p_(static_cast<const uint8_t*>(data)), n_(size), lim_(limits) {}
  explicit Decoder(std::string_view s, const DecodeLimits& limits = DecodeLimits())
      : Decoder(s.data(), s.size(), limits) {}

  size_t Position() const { return pos_; }
  size_t Remaining() const { return n_ - pos_; }
  bool AtEnd() const { return pos_ == n_; }
  const uint8_t* Current() const { return p_ + pos_; }
  void Skip(size_t k);

  uint8_t Byte();
  bool Boolean() { return Byte() != 0; }
  int8_t SByte() { return static_cast<int8_t>(Byte()); }
  uint16_t UInt16();
  int16_t Int16() { return static_cast<int16_t>(UInt16()); }
  uint32_t UInt32();
  int32_t Int32() { return static_cast<int32_t>(UInt32()); }
  uint64_t UInt64();
  int64_t Int64() { return static_cast<int64_t>(UInt64()); }
  float Float();
  double Double();
  // Strings and byte strings: a null one reads as empty; `isNull` tells when asked.
  std::string String(bool* isNull = nullptr);
  std::string ByteString(bool* isNull = nullptr) { return String(isNull); }
  Guid GuidV();
  NodeId NodeIdV();
  ExpandedNodeId ExpandedNodeIdV();
  QualifiedName QualifiedNameV();
  LocalizedText LocalizedTextV();
  ExtensionObject ExtensionObjectV();
  Variant VariantV();
  DataValue DataValueV();
  DiagnosticInfo DiagnosticInfoV();
  // An array length: -1 (null) or 0..limit, and never more elements than bytes left.
  int32_t ArrayLength();

  const DecodeLimits& Limits() const { return lim_; }

 private:
  void Need(size_t k) const;
  void ReadScalarInto(Variant& v, BuiltinType t);
  NodeId NodeIdBody(uint8_t enc);
  struct DepthGuard {
    explicit DepthGuard(Decoder& d);
    ~DepthGuard() { --d.depth_; }
    Decoder& d;
  };
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
  int depth_ = 0;
  DecodeLimits lim_;
};

class Encoder {
 public:
  explicit Encoder(std::string& out) : out_(out) {}
  std::string& Out() { return out_; }

  void Byte(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void Boolean(bool v) { Byte(v ? 1 : 0); }
  void SByte(int8_t v) { Byte(static_cast<uint8_t>(v)); }
  void UInt16(uint16_t v);
  void Int16(int16_t v) { UInt16(static_cast<uint16_t>(v)); }
  void UInt32(uint32_t v);
  void Int32(int32_t v) { UInt32(static_cast<uint32_t>(v)); }
  void UInt64(uint64_t v);
  void Int64(int64_t v) { UInt64(static_cast<uint64_t>(v)); }
  void Float(float v);
  void Double(double v);
  // An empty text is written as a null string (length -1).
  void String(std::string_view s);
  void StringNotNull(std::string_view s);  // empty as length 0
  void ByteString(std::string_view s) { String(s); }
  void NullString() { Int32(-1); }
  void GuidV(const Guid& g);
  void NodeIdV(const NodeId& id);
  void ExpandedNodeIdV(const ExpandedNodeId& id);
  void QualifiedNameV(const QualifiedName& q);
  void LocalizedTextV(const LocalizedText& t);
  void ExtensionObjectV(const ExtensionObject& e);
  void VariantV(const Variant& v);
  void DataValueV(const DataValue& d);
  void DiagnosticInfoV(const DiagnosticInfo& d);
  void EmptyDiagnosticInfo() { Byte(0); }
  // Writes an Int32 placeholder and gives its position, for lengths known later.
  size_t Reserve32();
  void Patch32(size_t at, uint32_t v);

 private:
  void WriteScalar(const Variant& v, size_t i);
  std::string& out_;
};

// Structures list their fields once in a Serialize(S&, T&) function; Reader decodes and
// Writer encodes through it.
struct Reader;
struct Writer;

template <class T>
concept Serializable = requires(Reader& r, T& v) { Serialize(r, v); };

struct Reader {
  Decoder& d;
  void operator()(bool& v) { v = d.Boolean(); }
  void operator()(uint8_t& v) { v = d.Byte(); }
  void operator()(uint16_t& v) { v = d.UInt16(); }
  void operator()(int32_t& v) { v = d.Int32(); }
  void operator()(uint32_t& v) { v = d.UInt32(); }
  void operator()(int64_t& v) { v = d.Int64(); }
  void operator()(double& v) { v = d.Double(); }
  void operator()(std::string& v) { v = d.String(); }
  void operator()(NodeId& v) { v = d.NodeIdV(); }
  void operator()(ExpandedNodeId& v) { v = d.ExpandedNodeIdV(); }
  void operator()(QualifiedName& v) { v = d.QualifiedNameV(); }
  void operator()(LocalizedText& v) { v = d.LocalizedTextV(); }
  void operator()(ExtensionObject& v) { v = d.ExtensionObjectV(); }
  void operator()(Variant& v) { v = d.VariantV(); }
  void operator()(DataValue& v) { v = d.DataValueV(); }
  void operator()(DiagnosticInfo& v) { v = d.DiagnosticInfoV(); }
  template <Serializable T>
  void operator()(T& v) {
    Serialize(*this, v);
  }
  template <class T>
  void operator()(std::vector<T>& v) {
    int32_t n = d.ArrayLength();
    v.clear();
    if (n <= 0) return;
    v.reserve(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
      v.emplace_back();
      (*this)(v.back());
    }
  }
};

struct Writer {
  Encoder& e;
  void operator()(const bool& v) { e.Boolean(v); }
  void operator()(const uint8_t& v) { e.Byte(v); }
  void operator()(const uint16_t& v) { e.UInt16(v); }
  void operator()(const int32_t& v) { e.Int32(v); }
  void operator()(const uint32_t& v) { e.UInt32(v); }
  void operator()(const int64_t& v) { e.Int64(v); }
  void operator()(const double& v) { e.Double(v); }
  void operator()(const std::string& v) { e.String(v); }
  void operator()(const NodeId& v) { e.NodeIdV(v); }
  void operator()(const ExpandedNodeId& v) { e.ExpandedNodeIdV(v); }
  void operator()(const QualifiedName& v) { e.QualifiedNameV(v); }
  void operator()(const LocalizedText& v) { e.LocalizedTextV(v); }
  void operator()(const ExtensionObject& v) { e.ExtensionObjectV(v); }
  void operator()(const Variant& v) { e.VariantV(v); }
  void operator()(const DataValue& v) { e.DataValueV(v); }
  void operator()(const DiagnosticInfo& v) { e.DiagnosticInfoV(v); }
  template <Serializable T>
  void operator()(const T& v) {
    Serialize(*this, const_cast<T&>(v));
  }
  template <class T>
  void operator()(const std::vector<T>& v) {
    // An empty list goes out with length 0 (not null): some clients index results blindly.
    e.Int32(static_cast<int32_t>(v.size()));
    for (const auto& x : v) (*this)(x);
  }
};

template <class T>
T DecodeAs(std::string_view bytes, const DecodeLimits& lim = DecodeLimits()) {
  Decoder d(bytes, lim);
  Reader r{d};
  T v{};
  r(v);
  return v;
}

template <class T>
std::string EncodeAs(const T& v) {
  std::string out;
  Encoder e(out);
  Writer w{e};
  w(v);
  return out;
}

// Extension objects of a known structure.
template <class T>
ExtensionObject MakeExtensionObject(uint32_t encodingId, const T& v) {
  ExtensionObject eo;
  eo.typeId = NodeId(0, encodingId);
  eo.encoding = 1;
  eo.body = EncodeAs(v);
  return eo;
}

// Hex dump helpers for tests and messages.
std::string ToHex(std::string_view bytes);
std::string FromHex(std::string_view hex);

}  // namespace ua
