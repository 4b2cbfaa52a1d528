// The client library's own rules: addresses, data types into type codes, values into tags
// (widening, statuses), values for writes by the node's type, the password encryption the
// server can read back, and chunks joined into messages.
#include <gtest/gtest.h>

#include <cmath>

#include "opcua/stack/client/client_subscription.h"
#include "opcua/stack/common/crypto.h"

using namespace ua;

// These tests call the client's building blocks directly, without a connection, mostly by running
// a table of cases through one function. They follow the data's path: an address is split, a
// node's data type becomes a built-in type and then a type code, that code decides how an arriving
// value fills a tag, and the node's type decides what a write sends. The last two cover the
// password encryption and the chunk assembler, the one piece here that carries state from call to
// call.
TEST(ClientUnits, EndpointAddresses) {
  const struct {
    const char* url;
    bool ok;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"opc.tcp://127.0.0.1:4841", true, "127.0.0.1", 4841},
      {"OPC.TCP://plc-7/UA/Server", true, "plc-7", 4840},
      {"opc.tcp://user:pw@10.0.0.1:48010/x", true, "10.0.0.1", 48010},
      {"opc.tcp://[::1]:4842", true, "::1", 4842},
      {"opc.tcp://[::1", false, "", 0},
      {"opc.tcp://host:0", false, "", 0},
      {"opc.tcp://host:65536", false, "", 0},
      {"opc.tcp://host:12a", false, "", 0},
      {"opc.tcp://:4840", false, "", 0},
      {"http://host:4840", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EndpointAddress a;
    EXPECT_EQ(ParseEndpointUrl(c.url, a), c.ok);
    if (c.ok) {
      EXPECT_EQ(a.host, c.host);
      EXPECT_EQ(a.port, c.port);
    }
  }
}

TEST(ClientUnits, DataTypesGiveTypeCodesWideningIntegersAsTheyFit) {
  // Code 0 is Boolean, 5 what fits an Int32, 10 what is held as a double and 11 a text. UInt32
  // gets 10 because its upper half is beyond Int32. Abstract types and ids outside the known
  // numeric ones give Null, which also maps to 10; the string id "Double" is not taken for the
  // type Double.
  const struct {
    NodeId dataType;
    BuiltinType builtin;
    int32_t code;
  } cases[] = {
      {NodeId(0, id::Boolean), BuiltinType::Boolean, 0},   {NodeId(0, id::SByte), BuiltinType::SByte, 5},
      {NodeId(0, id::Byte), BuiltinType::Byte, 5},         {NodeId(0, id::Int16), BuiltinType::Int16, 5},
      {NodeId(0, id::UInt16), BuiltinType::UInt16, 5},     {NodeId(0, id::Int32), BuiltinType::Int32, 5},
      {NodeId(0, id::UInt32), BuiltinType::UInt32, 10},    {NodeId(0, id::Int64), BuiltinType::Int64, 10},
      {NodeId(0, id::UInt64), BuiltinType::UInt64, 10},    {NodeId(0, id::Float), BuiltinType::Float, 10},
      {NodeId(0, id::Double), BuiltinType::Double, 10},    {NodeId(0, id::String), BuiltinType::String, 11},
      {NodeId(0, id::Duration), BuiltinType::Double, 10},  {NodeId(0, id::Enumeration), BuiltinType::Int32, 5},
      {NodeId(0, id::Number), BuiltinType::Null, 10},      {NodeId(0, id::BaseDataType), BuiltinType::Null, 10},
      {NodeId(2, 3001), BuiltinType::Null, 10},            {NodeId::String(0, "Double"), BuiltinType::Null, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dataType.ToString());
    EXPECT_EQ(BuiltinOfDataType(c.dataType), c.builtin);
    EXPECT_EQ(TypeCodeOf(BuiltinOfDataType(c.dataType)), c.code);
  }
}

TEST(ClientUnits, ValuesIntoTagsByTheirTypeCode) {
  auto with = [](Variant v, StatusCode st = 0, bool hasValue = true) {
    DataValue d;
    d.hasValue = hasValue;
    d.value = std::move(v);
    // The status is marked present only when it is not 0, so the plain good cases also cover a
    // value that arrives without a status.
    d.hasStatus = st != 0;
    d.status = st;
    return d;
  };
  // One value fills all three fields where it can: 1.5 gives d 1.5, i 1 and b true. 4000000000 is
  // beyond Int32, so i stays 0 while d holds it and the status remains good. With code 5 the same
  // kind of excess is an error, as 2^40 shows.
  const struct {
    const char* what;
    int32_t code;
    DataValue dv;
    StatusCode status;
    double d;
    int32_t i;
    bool b;
  } cases[] = {
      {"Int16 into Int32", 5, with(Variant::Scalar(BuiltinType::Int16, -300)), 0, -300, -300, true},
      {"UInt16 into Int32", 5, with(Variant::Scalar(BuiltinType::UInt16, 60000)), 0, 60000, 60000, true},
      {"UInt32 into Double", 10, with(Variant::UInt32(4000000000u)), 0, 4e9, 0, true},
      {"Int64 into Double", 10, with(Variant::Int64(-9000000000LL)), 0, -9e9, 0, true},
      {"Float into Double", 10, with([] {
         Variant v = Variant::Double(1.5);
         v.type = BuiltinType::Float;
         return v;
       }()),
       0, 1.5, 1, true},
      {"Boolean", 0, with(Variant::Boolean(true)), 0, 1, 1, true},
      {"a number too large for Int32", 5, with(Variant::Int64(1LL << 40)), status::BadOutOfRange, 0, 0, false},
      {"a text for a number", 10, with(Variant::StringV("x")), status::BadTypeMismatch, 0, 0, false},
      {"an array", 10, with(Variant::UInt32Array({1, 2})), status::BadTypeMismatch, 0, 0, false},
      {"no value at all", 10, with(Variant(), 0, false), status::BadNoData, 0, 0, false},
      {"a bad status", 10, with(Variant::Double(2.5), 0x80320000u), 0x80320000u, 0, 0, false},
      {"good with info bits", 10, with(Variant::Double(2.5), 0x00000480u), 0x00000480u, 2.5, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClientTag t;
    t.typeCode = c.code;
    ApplyValue(t, c.dv);
    // Refused values raise the flag too, so that the caller comes to read the bad status.
    EXPECT_TRUE(t.changed);
    // The server's status is kept bit for bit. 0x80320000 has the top bit set, which means bad, so
    // its 2.5 is not taken; 0x00000480 has only info bits and counts as good.
    EXPECT_EQ(t.status, c.status);
    EXPECT_EQ(t.d, c.d);
    EXPECT_EQ(t.i, c.i);
    EXPECT_EQ(t.b, c.b);
  }
}

TEST(ClientUnits, WritesTakeTheNodesTypeAndRefuseWhatDoesNotFit) {
  auto node = [](BuiltinType t) {
    ClientTag tag;
    tag.nodeType = t;
    tag.typeCode = TypeCodeOf(t);
    return tag;
  };
  ClientTag unknownInt;  // an abstract data type whose last value was an Int32
  unknownInt.lastValueType = BuiltinType::Int32;
  // The node's own type wins over the caller's tagType: a Double node written with tagType 0 still
  // takes 21.7 from d, not the false in b. Only when neither the node's type nor a last value is
  // known does tagType choose, as with 5, which sends n = 9 as an Int32.
  const struct {
    const char* what;
    ClientTag tag;
    int32_t tagType;
    double d;
    int32_t n;
    bool b;
    WriteFit fit;
    BuiltinType type;
    double value;
  } cases[] = {
      {"Double", node(BuiltinType::Double), 10, 21.7, 21, false, WriteFit::Fits, BuiltinType::Double, 21.7},
      {"Double before the caller knew its type", node(BuiltinType::Double), 0, 21.7, 21, false, WriteFit::Fits,
       BuiltinType::Double, 21.7},
      {"Boolean", node(BuiltinType::Boolean), 0, 1, 1, true, WriteFit::Fits, BuiltinType::Boolean, 1},
      {"Int16 within", node(BuiltinType::Int16), 5, -300, -300, false, WriteFit::Fits, BuiltinType::Int16, -300},
      {"Int16 beyond", node(BuiltinType::Int16), 5, 40000, 40000, false, WriteFit::OutOfRange, BuiltinType::Null, 0},
      {"Byte below", node(BuiltinType::Byte), 5, -1, -1, false, WriteFit::OutOfRange, BuiltinType::Null, 0},
      {"UInt32 top", node(BuiltinType::UInt32), 10, 4294967295.0, -1, false, WriteFit::Fits, BuiltinType::UInt32,
       4294967295.0},
      {"UInt32 beyond", node(BuiltinType::UInt32), 10, 4294967296.0, 0, false, WriteFit::OutOfRange, BuiltinType::Null,
       0},
      {"UInt32 toward zero", node(BuiltinType::UInt32), 10, 7.9, 7, false, WriteFit::Fits, BuiltinType::UInt32, 7},
      {"Int64", node(BuiltinType::Int64), 10, -9e9, 0, false, WriteFit::Fits, BuiltinType::Int64, -9e9},
      {"Float", node(BuiltinType::Float), 10, 2.25, 2, false, WriteFit::Fits, BuiltinType::Float, 2.25},
      {"Float beyond", node(BuiltinType::Float), 10, 1e300, 0, false, WriteFit::OutOfRange, BuiltinType::Null, 0},
      {"String", node(BuiltinType::String), 10, 1, 1, false, WriteFit::NoNumber, BuiltinType::Null, 0},
      {"abstract, by the last value", unknownInt, 10, 3.5, 3, false, WriteFit::Fits, BuiltinType::Int32, 3},
      {"abstract, nothing known", ClientTag{}, 5, 0, 9, false, WriteFit::Fits, BuiltinType::Int32, 9},
      {"an unknown type code", ClientTag{}, 11, 0, 9, false, WriteFit::NoNumber, BuiltinType::Null, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Variant v;
    ASSERT_EQ(WriteValueOf(c.tag, c.tagType, c.d, c.n, c.b, v), c.fit);
    // A refused write has no value to compare; the type and value columns of those rows are only
    // fillers.
    if (c.fit != WriteFit::Fits) continue;
    EXPECT_EQ(v.type, c.type);
    // Floating values lie in reals, the others in ints. A UInt64 is kept there as signed, so it is
    // cast back first; otherwise values from 2^63 up would come out negative.
    const double got = v.type == BuiltinType::Double || v.type == BuiltinType::Float ? v.reals[0]
                       : v.type == BuiltinType::UInt64 ? static_cast<double>(static_cast<uint64_t>(v.ints[0]))
                                                      : static_cast<double>(v.ints[0]);
    EXPECT_EQ(got, c.value);
  }
}

TEST(ClientUnits, ThePasswordBlockEncryptedWithTheCertificateDecryptsWithTheServersKey) {
  ServerKeys keys;
  ASSERT_TRUE(keys.Generate("urn:test", "localhost"));
  // With a 256-byte RSA block, OAEP leaves room for 214 bytes under SHA-1 and 190 under SHA-256,
  // so 300 bytes need two blocks and give 512 bytes of cipher.
  const std::string longer(300, 'p');  // more than one RSA block
  for (RsaPadding pad : {RsaPadding::OaepSha1, RsaPadding::OaepSha256}) {
    for (const std::string& plain : {std::string("secret+nonce"), longer}) {
      std::string cipher, back;
      ASSERT_TRUE(EncryptWithCertificate(keys.CertificateDer(), plain, pad, cipher));
      EXPECT_EQ(cipher.size() % 256, 0u);
      // Both sides must use the same OAEP hash, so the flag follows the padding used to encrypt.
      ASSERT_TRUE(keys.Decrypt(cipher, pad == RsaPadding::OaepSha256, back));
      EXPECT_EQ(back, plain);
    }
  }
  std::string cipher;
  EXPECT_FALSE(EncryptWithCertificate("not a certificate", "x", RsaPadding::OaepSha1, cipher));
  EXPECT_FALSE(EncryptWithCertificate("", "x", RsaPadding::OaepSha1, cipher));
}

TEST(ClientUnits, ChunksJoinIntoOneMessageWithinTheLimits) {
  auto chunk = [](char kind, uint32_t requestId, std::string_view body) {
    SecureChunk c;
    // 'C' means more chunks follow, 'F' is the last one and 'A' gives the message up.
    c.header.chunk = kind;
    c.requestId = requestId;
    c.body = body;
    return c;
  };
  // One assembler serves the whole test, so each step starts from what the step before left
  // behind.
  ChunkAssembler a;
  ChunkAssembler::Message m;
  EXPECT_EQ(a.Add(chunk('C', 4, "ab"), 100, 10, m), ChunkAssembler::Step::Partial);
  EXPECT_EQ(a.Add(chunk('F', 4, "cd"), 100, 10, m), ChunkAssembler::Step::Complete);
  EXPECT_EQ(m.requestId, 4u);
  EXPECT_EQ(m.body, "abcd");
  EXPECT_EQ(a.Add(chunk('F', 5, "single"), 100, 10, m), ChunkAssembler::Step::Complete);
  EXPECT_EQ(m.body, "single");
  EXPECT_EQ(a.Add(chunk('C', 6, "x"), 100, 10, m), ChunkAssembler::Step::Partial);
  // Request 7 arrives while request 6 is unfinished. The test calls Reset before it starts the
  // next message.
  EXPECT_EQ(a.Add(chunk('F', 7, "y"), 100, 10, m), ChunkAssembler::Step::Mixed);
  a.Reset();
  EXPECT_EQ(a.Add(chunk('C', 8, std::string(60, 'z')), 100, 10, m), ChunkAssembler::Step::Partial);
  EXPECT_EQ(a.Add(chunk('C', 8, std::string(60, 'z')), 100, 10, m), ChunkAssembler::Step::Partial);
  // The second 60 bytes already pass the limit of 100, yet that call still gives Partial: the
  // excess is reported with the message's last chunk.
  EXPECT_EQ(a.Add(chunk('F', 8, "end"), 100, 10, m), ChunkAssembler::Step::TooLarge);
  EXPECT_LE(m.body.size(), 256u);
  // No Reset is needed after TooLarge; the next message starts afresh.
  EXPECT_EQ(a.Add(chunk('C', 9, "x"), 100, 10, m), ChunkAssembler::Step::Partial);
  // An abort drops the part already gathered for request 9, so nothing is left in assembly.
  EXPECT_EQ(a.Add(chunk('A', 9, ""), 100, 10, m), ChunkAssembler::Step::Aborted);
  EXPECT_FALSE(a.Assembling());
  EXPECT_EQ(a.Add(chunk('X', 9, ""), 100, 10, m), ChunkAssembler::Step::BadType);
}
