// The binary encoding against the bytes node-opcua produces for the same values and
// messages, plus the decoder's bounds on malformed input.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "opcua/stack/common/ua_messages.h"
#include "opcua/stack/common/ua_transport.h"
#include "tests/opcua/node_runner.h"

using namespace ua;

namespace {

// The instant the fixtures were built with: decoded times are compared to it and encoded messages
// must contain it, so it can't change here alone. Its 123 ms part makes a loss of sub-second
// precision show.
const DateTime kWhen = FromUnixMs(1715941230123);

// The script runs once per test process, when the first caller initialises the static. A failed
// run is reported at that point only; later callers get the same unusable JSON and fail in
// NodeBytes with the fixture's name.
const nlohmann::json& Fixtures() {
  static nlohmann::json j = [] {
    auto r = opcuatest::RunNode("codec_fixtures.js", {}, 60);
    if (r.exitCode != 0 || !r.json.is_object()) ADD_FAILURE() << "codec_fixtures.js failed: " << r.err;
    return r.json;
  }();
  return j;
}

// The presence check has to come first, because indexing a const JSON object with a missing key is
// undefined. A missing fixture is a non-fatal failure and yields empty bytes, so the caller goes
// on and usually fails a second time.
std::string NodeBytes(const std::string& name) {
  const auto& f = Fixtures();
  if (!f.contains(name)) {
    ADD_FAILURE() << "no fixture " << name;
    return {};
  }
  return FromHex(f[name].get<std::string>());
}

std::string Encoded(const std::function<void(Encoder&)>& fn) {
  std::string s;
  Encoder e(s);
  fn(e);
  return s;
}

// The first three parts are integers and go out little-endian, so data1 0x72962B91 becomes 91 2b
// 96 72, while the eight bytes of data4 keep their order. A swap in either direction changes the
// bytes.
Guid TestGuid() {
  Guid g;
  g.data1 = 0x72962B91;
  g.data2 = 0xFA75;
  g.data3 = 0x4AE6;
  const uint8_t d4[8] = {0x8D, 0x28, 0xB4, 0x04, 0xDC, 0x7D, 0xAF, 0x63};
  std::copy(d4, d4 + 8, g.data4);
  return g;
}

// A value we build and the bytes node-opcua encodes for it must be the same, both ways.
struct ValueCase {
  // Both the key of the fixture and the trace shown when the case fails.
  const char* name;
  // Null for a case that is only decoded, when node-opcua picks another valid form than our
  // encoder.
  std::function<void(Encoder&)> encode;
  // Must consume the value completely, since the loop expects the decoder to be at its end
  // afterwards.
  std::function<void(Decoder&)> check;
};

}  // namespace

// Each case runs in two directions against one fixture: our encoding must equal node-opcua's
// bytes, and decoding those bytes must give the value back. Values that need several statements
// are built up front and captured by reference.
TEST(OpcuaCodec, BuiltInTypesMatchNodeOpcua) {
  NodeId guidId;
  guidId.ns = 3;
  guidId.type = NodeId::Type::Guid;
  guidId.guid = TestGuid();
  ExpandedNodeId xid(NodeId(0, 5));
  // The URI and the server index are the optional parts of an expanded node id; setting both makes
  // the decoder read each of them.
  xid.namespaceUri = "urn:x";
  xid.serverIndex = 2;
  LocalizedText both("Hi");
  both.hasLocale = true;
  both.locale = "en";
  Variant matrix;
  matrix.type = BuiltinType::Int32;
  matrix.isArray = true;
  // Elements are stored flat, and the dimensions must multiply to their number: 2 x 3 = 6.
  matrix.ints = {1, 2, 3, 4, 5, 6};
  matrix.dims = {2, 3};
  // Unsigned values share the signed 64-bit storage. The eight bytes all differ, so a wrong byte
  // order or a cut to 32 bits is visible.
  Variant uint64 = Variant::Scalar(BuiltinType::UInt64, 0x123456789abcdef0LL);
  Variant fl;
  fl.type = BuiltinType::Float;
  // 1.5 is exact in 32 bits, so it survives the narrowing to float and back to the stored double
  // and can be compared with ==.
  fl.reals = {1.5};

  // The numeric ids sit on either side of the limits of the compact forms: 85 in namespace 0 fits
  // one byte, 300 needs the two-byte identifier, and 70000 exceeds 65535 and needs the full
  // four-byte one. An encoder that picks a longer form than necessary would still decode properly
  // but fail the byte comparison.
  const ValueCase cases[] = {
      {"nodeid_two_byte", [](Encoder& e) { e.NodeIdV(NodeId(0, 85)); },
       [](Decoder& d) { EXPECT_EQ(d.NodeIdV(), NodeId(0, 85)); }},
      {"nodeid_four_byte", [](Encoder& e) { e.NodeIdV(NodeId(1, 300)); },
       [](Decoder& d) { EXPECT_EQ(d.NodeIdV(), NodeId(1, 300)); }},
      {"nodeid_numeric", [](Encoder& e) { e.NodeIdV(NodeId(2, 70000)); },
       [](Decoder& d) { EXPECT_EQ(d.NodeIdV(), NodeId(2, 70000)); }},
      {"nodeid_string", [](Encoder& e) { e.NodeIdV(NodeId::String(1, "Tag1")); },
       [](Decoder& d) { EXPECT_EQ(d.NodeIdV(), NodeId::String(1, "Tag1")); }},
      {"nodeid_guid", [&](Encoder& e) { e.NodeIdV(guidId); }, [&](Decoder& d) { EXPECT_EQ(d.NodeIdV(), guidId); }},
      {"nodeid_opaque", [](Encoder& e) { e.NodeIdV(NodeId::Opaque(1, FromHex("a1b2c3"))); },
       [](Decoder& d) { EXPECT_EQ(d.NodeIdV(), NodeId::Opaque(1, FromHex("a1b2c3"))); }},
      // node-opcua writes this one in the long numeric form; both forms decode alike.
      {"expanded_nodeid", nullptr,
       [&](Decoder& d) { EXPECT_EQ(d.ExpandedNodeIdV(), xid); }},
      {"qualified_name", [](Encoder& e) { e.QualifiedNameV({1, "varevazad"}); },
       [](Decoder& d) { EXPECT_EQ(d.QualifiedNameV(), (QualifiedName{1, "varevazad"})); }},
      {"localized_text_text", [](Encoder& e) { e.LocalizedTextV(LocalizedText("Hello")); },
       [](Decoder& d) { EXPECT_EQ(d.LocalizedTextV(), LocalizedText("Hello")); }},
      {"localized_text_both", [&](Encoder& e) { e.LocalizedTextV(both); },
       [&](Decoder& d) { EXPECT_EQ(d.LocalizedTextV(), both); }},
      {"localized_text_empty", [](Encoder& e) { e.LocalizedTextV(LocalizedText()); },
       [](Decoder& d) { EXPECT_EQ(d.LocalizedTextV(), LocalizedText()); }},
      {"datetime", [](Encoder& e) { e.Int64(kWhen); }, [](Decoder& d) { EXPECT_EQ(d.Int64(), kWhen); }},
      {"variant_boolean", [](Encoder& e) { e.VariantV(Variant::Boolean(true)); },
       [](Decoder& d) { EXPECT_EQ(d.VariantV().ints, std::vector<int64_t>{1}); }},
      {"variant_int32", [](Encoder& e) { e.VariantV(Variant::Int32(-123456)); },
       [](Decoder& d) { EXPECT_EQ(d.VariantV().ints, std::vector<int64_t>{-123456}); }},
      {"variant_double", [](Encoder& e) { e.VariantV(Variant::Double(3.75)); },
       [](Decoder& d) { EXPECT_EQ(d.VariantV().reals, std::vector<double>{3.75}); }},
      {"variant_float", [&](Encoder& e) { e.VariantV(fl); },
       [](Decoder& d) {
         Variant v = d.VariantV();
         // The value alone can't tell a float from a double, since both are kept as doubles; the
         // type has to be checked as well.
         EXPECT_EQ(v.type, BuiltinType::Float);
         EXPECT_EQ(v.reals, std::vector<double>{1.5});
       }},
      {"variant_string", [](Encoder& e) { e.VariantV(Variant::StringV("Привет")); },
       [](Decoder& d) { EXPECT_EQ(d.VariantV().strs, std::vector<std::string>{"Привет"}); }},
      {"variant_string_array", [](Encoder& e) { e.VariantV(Variant::StringArray({"a", "bc"})); },
       [](Decoder& d) {
         Variant v = d.VariantV();
         EXPECT_TRUE(v.isArray);
         EXPECT_EQ(v.strs, (std::vector<std::string>{"a", "bc"}));
       }},
      {"variant_matrix", [&](Encoder& e) { e.VariantV(matrix); },
       [](Decoder& d) {
         Variant v = d.VariantV();
         // The dimensions follow the flat elements on the wire, so getting 2 and 3 back also shows
         // that the six elements were consumed exactly.
         EXPECT_EQ(v.dims, (std::vector<int32_t>{2, 3}));
         EXPECT_EQ(v.ints.size(), 6u);
       }},
      {"variant_datetime", [](Encoder& e) { e.VariantV(Variant::DateTimeV(kWhen)); },
       [](Decoder& d) { EXPECT_EQ(d.VariantV().ints, std::vector<int64_t>{kWhen}); }},
      {"variant_nodeid", [](Encoder& e) { e.VariantV(Variant::NodeIdV(NodeId(1, 7))); },
       [](Decoder& d) { EXPECT_EQ(std::get<NodeId>(d.VariantV().others.at(0)), NodeId(1, 7)); }},
      {"variant_localized_text", [](Encoder& e) { e.VariantV(Variant::LocalizedTextV(LocalizedText("x"))); },
       [](Decoder& d) { EXPECT_EQ(std::get<LocalizedText>(d.VariantV().others.at(0)), LocalizedText("x")); }},
      {"variant_bytestring", [](Encoder& e) { e.VariantV(Variant::ByteStringV(FromHex("0001ff"))); },
       [](Decoder& d) { EXPECT_EQ(d.VariantV().strs.at(0), FromHex("0001ff")); }},
      {"variant_uint64", [&](Encoder& e) { e.VariantV(uint64); },
       [&](Decoder& d) { EXPECT_EQ(d.VariantV().ints, uint64.ints); }},
      {"variant_null", [](Encoder& e) { e.VariantV(Variant()); },
       [](Decoder& d) { EXPECT_TRUE(d.VariantV().IsNull()); }},
      {"datavalue_full",
       [](Encoder& e) {
         DataValue v = DataValue::Of(Variant::Double(12.5));
         // Each optional part has its own presence flag. With the value, the status, two
         // timestamps and two picosecond fields present, all six bits of the mask byte are in use.
         v.hasStatus = v.hasSourceTimestamp = v.hasServerTimestamp = true;
         v.hasSourcePicoseconds = v.hasServerPicoseconds = true;
         v.status = status::BadOutOfRange;
         v.sourceTimestamp = v.serverTimestamp = kWhen;
         // The two picosecond fields get different values so that swapping source and server is
         // noticed.
         v.sourcePicoseconds = 1;  // in 10 ps steps on the wire
         v.serverPicoseconds = 2;
         e.DataValueV(v);
       },
       [](Decoder& d) {
         DataValue v = d.DataValueV();
         EXPECT_EQ(v.status, status::BadOutOfRange);
         EXPECT_EQ(v.sourcePicoseconds, 1);
         EXPECT_EQ(v.serverPicoseconds, 2);
         EXPECT_EQ(v.serverTimestamp, kWhen);
       }},
      {"datavalue_value_only", [](Encoder& e) { e.DataValueV(DataValue::Of(Variant::Boolean(false))); },
       [](Decoder& d) {
         DataValue v = d.DataValueV();
         EXPECT_TRUE(v.hasValue);
         // Parts that were not sent must stay marked as absent; a zero timestamp or a Good status
         // in their place would be a different statement.
         EXPECT_FALSE(v.hasStatus || v.hasSourceTimestamp || v.hasServerTimestamp);
       }},
      {"diagnostic_info_nested",
       [](Encoder& e) {
         DiagnosticInfo di;
         // These bits cover the six simple parts set below. The nested info is not among them and
         // is supplied through `inner`, yet the expected bytes contain it.
         di.mask = 0x3F;
         di.symbolicId = 1;
         di.namespaceUri = 2;
         di.locale = 3;
         di.localizedText = 4;
         di.additionalInfo = "more";
         di.innerStatusCode = status::BadTimeout;
         di.inner = std::make_shared<DiagnosticInfo>();
         // The inner level carries a single part, additional info, so a decoder that reused the
         // outer mask would read fields that are not there.
         di.inner->mask = 0x10;
         di.inner->additionalInfo = "inner";
         e.DiagnosticInfoV(di);
       },
       [](Decoder& d) {
         DiagnosticInfo di = d.DiagnosticInfoV();
         // Locale and localized text are neighbouring integers on the wire; the values 3 and 4
         // reveal a swap.
         EXPECT_EQ(di.locale, 3);
         EXPECT_EQ(di.localizedText, 4);
         // Leaves only this lambda when it fails, which avoids the null dereference below; the
         // loop then continues with the next case.
         ASSERT_TRUE(di.inner);
         EXPECT_EQ(di.inner->additionalInfo, "inner");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string node = NodeBytes(c.name);
    // Compared as hex so that a mismatch prints readable bytes.
    if (c.encode) {
      EXPECT_EQ(ToHex(Encoded(c.encode)), ToHex(node));
    }
    Decoder d(node);
    c.check(d);
    // Catches a decoder that returns the right value but stops short, which inside a message would
    // shift the fields after it.
    EXPECT_TRUE(d.AtEnd());
  }
}

// Whole messages, where one field of the wrong width would displace what follows. Fields near the
// end, such as an index range or the endpoint URL, therefore also check the layout before them.
TEST(OpcuaCodec, DecodesRequestsNodeOpcuaSends) {
  auto read = DecodeAs<ReadRequest>(NodeBytes("read_request"));
  EXPECT_EQ(read.requestHeader.requestHandle, 7u);
  EXPECT_EQ(read.requestHeader.timeoutHint, 10000u);
  EXPECT_EQ(read.requestHeader.timestamp, kWhen);
  EXPECT_EQ(read.timestampsToReturn, 2);
  // Fatal, because the next lines index into the array.
  ASSERT_EQ(read.nodesToRead.size(), 2u);
  EXPECT_EQ(read.nodesToRead[0].nodeId, NodeId(1, 3));
  EXPECT_EQ(read.nodesToRead[1].indexRange, "0:1");

  auto write = DecodeAs<WriteRequest>(NodeBytes("write_request"));
  ASSERT_EQ(write.nodesToWrite.size(), 1u);
  EXPECT_EQ(write.nodesToWrite[0].nodeId, NodeId(1, 5));
  // The double travels as its eight bytes, so exact equality holds even for 1e-7, which has no
  // exact binary form.
  EXPECT_EQ(write.nodesToWrite[0].value.value.reals, std::vector<double>{1e-7});

  auto browse = DecodeAs<BrowseRequest>(NodeBytes("browse_request"));
  EXPECT_EQ(browse.requestedMaxReferencesPerNode, 100u);
  ASSERT_EQ(browse.nodesToBrowse.size(), 1u);
  EXPECT_EQ(browse.nodesToBrowse[0].nodeId, NodeId(1, 80000));
  EXPECT_EQ(browse.nodesToBrowse[0].referenceTypeId, NodeId(0, 33));
  EXPECT_EQ(browse.nodesToBrowse[0].resultMask, 63u);

  auto cmi = DecodeAs<CreateMonitoredItemsRequest>(NodeBytes("create_monitored_items_request"));
  ASSERT_EQ(cmi.itemsToCreate.size(), 1u);
  const auto& p = cmi.itemsToCreate[0].requestedParameters;
  EXPECT_EQ(p.clientHandle, 99u);
  EXPECT_EQ(p.samplingInterval, 250);
  EXPECT_EQ(p.queueSize, 4u);
  // The filter arrives as an extension object: a type id and a body still encoded. The id is
  // checked first because the body doesn't say what it is; a second decode then reads it as a
  // DataChangeFilter.
  EXPECT_EQ(p.filter.typeId, NodeId(0, id::DataChangeFilter));
  auto f = DecodeAs<DataChangeFilter>(p.filter.body);
  EXPECT_EQ(f.deadbandType, 1u);
  EXPECT_EQ(f.deadbandValue, 0.5);

  auto token = DecodeAs<UserNameIdentityToken>(NodeBytes("user_name_identity_token"));
  EXPECT_EQ(token.userName, "operator");
  EXPECT_EQ(token.password, "pw");
  EXPECT_TRUE(token.encryptionAlgorithm.empty());

  auto hello = DecodeAs<HelloMessage>(NodeBytes("hello"));
  EXPECT_EQ(hello.receiveBufferSize, 65536u);
  EXPECT_EQ(hello.maxChunkCount, 1000u);
  EXPECT_EQ(hello.endpointUrl, "opc.tcp://127.0.0.1:4840");
}

// The comparison covers whole messages, so fields left unset here must have defaults that encode
// to what node-opcua writes for them.
TEST(OpcuaCodec, EncodesResponsesAsNodeOpcuaDoes) {
  // The handle differs per message because each fixture was made with its own; the timestamp is
  // shared.
  auto header = [](uint32_t handle) {
    ResponseHeader h;
    h.timestamp = kWhen;
    h.requestHandle = handle;
    return h;
  };
  ReadResponse read;
  read.responseHeader = header(7);
  DataValue v = DataValue::Of(Variant::Double(4.5));
  v.hasSourceTimestamp = true;
  v.sourceTimestamp = kWhen;
  // Two unlike results in a row, a value with its source time and one made from a status alone, so
  // the presence mask has to be worked out per element.
  read.results = {v, DataValue::Status(status::BadNodeIdUnknown)};
  EXPECT_EQ(ToHex(EncodeAs(read)), ToHex(NodeBytes("read_response")));

  BrowseResponse browse;
  browse.responseHeader = header(9);
  BrowseResult br;
  br.continuationPoint = FromHex("0102030405060708090a0b0c");
  ReferenceDescription rd;
  rd.referenceTypeId = NodeId(0, 35);
  rd.nodeId = NodeId(1, 1);
  rd.browseName = {1, "Tag1"};
  rd.displayName = LocalizedText("Tag1");
  rd.nodeClass = 2;
  rd.typeDefinition = NodeId(0, 63);
  br.references = {rd};
  browse.results = {br};
  EXPECT_EQ(ToHex(EncodeAs(browse)), ToHex(NodeBytes("browse_response")));

  CreateSubscriptionResponse cs;
  cs.responseHeader = header(11);
  cs.subscriptionId = 1;
  cs.revisedPublishingInterval = 100;
  cs.revisedLifetimeCount = 30;
  cs.revisedMaxKeepAliveCount = 10;
  EXPECT_EQ(ToHex(EncodeAs(cs)), ToHex(NodeBytes("create_subscription_response")));

  WriteResponse wr;
  wr.responseHeader = header(8);
  wr.results = {status::Good, status::BadNotWritable, status::BadOutOfRange};
  EXPECT_EQ(ToHex(EncodeAs(wr)), ToHex(NodeBytes("write_response")));

  DataChangeNotification dcn;
  // Encoded without a response header: this is a structure carried inside another message, not a
  // response of its own.
  dcn.monitoredItems = {MonitoredItemNotification{5, DataValue::Of(Variant::Boolean(true))}};
  EXPECT_EQ(ToHex(EncodeAs(dcn)), ToHex(NodeBytes("data_change_notification")));
}

// Malformed input: every length is checked against the bytes left, nesting and array sizes
// are bounded, and nothing is allocated for what is not there.
TEST(OpcuaCodec, DecoderRefusesMalformedInput) {
  // `read` must throw a DecodeError with the `expected` status; a different status fails the case
  // too, because it tells which check refused the input.
  struct Case {
    const char* what;
    std::string hex;
    std::function<void(Decoder&)> read;
    StatusCode expected;
  };
  // Each five-byte level is 0x98, a Variant (24) with the array bit 0x80, followed by length 1.
  // The bytes run out after 40 levels, which would be BadDecodingError, so the expected limit
  // status shows that the depth bound is reached first.
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "9801000000";  // variant arrays of variants, nested
  // Lengths are little-endian: ffffff7f claims 2147483647 bytes, 05000000 claims five where one is
  // left, and feffffff is -2, where only -1 has a meaning (null). In the variants, 0x46 is an
  // Int32 with the dimensions bit 0x40 but no array bit, and 0xc6 has both: two elements against
  // dimensions 2 x 3 = 6. The double has four of its eight bytes.
  const Case cases[] = {
      {"string longer than the message", "ffffff7f41", [](Decoder& d) { d.String(); }, status::BadEncodingLimitsExceeded},
      {"string length past the end", "0500000041", [](Decoder& d) { d.String(); }, status::BadDecodingError},
      {"negative string length", "feffffff", [](Decoder& d) { d.String(); }, status::BadDecodingError},
      {"array longer than the message", "10000000", [](Decoder& d) { d.ArrayLength(); }, status::BadDecodingError},
      {"array over the limit", "a0860100" + std::string(200, '0'),
       [](Decoder& d) {
         // A second decoder over the same bytes with a lower limit. The length a0860100 is 100000,
         // beyond both the limit of 50 and the 100 bytes that follow, so the expected status also
         // fixes the order: the limit is tested before the remaining size.
         DecodeLimits l;
         l.maxArrayLength = 50;
         Decoder x(d.Current(), d.Remaining(), l);
         x.ArrayLength();
       },
       status::BadEncodingLimitsExceeded},
      {"unknown node id encoding", "07", [](Decoder& d) { d.NodeIdV(); }, status::BadDecodingError},
      {"unknown variant type", "3f", [](Decoder& d) { d.VariantV(); }, status::BadDecodingError},
      {"dimensions on a scalar", "4601000000", [](Decoder& d) { d.VariantV(); }, status::BadDecodingError},
      {"dimensions that do not match", "c602000000010000000200000002000000020000000300000000",
       [](Decoder& d) { d.VariantV(); }, status::BadDecodingError},
      {"nesting too deep", deep, [](Decoder& d) { d.VariantV(); }, status::BadEncodingLimitsExceeded},
      {"truncated double", "0b00000000", [](Decoder& d) { d.VariantV(); }, status::BadDecodingError},
      {"extension object encoding", "000003", [](Decoder& d) { d.ExtensionObjectV(); }, status::BadDecodingError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = FromHex(c.hex);
    Decoder d(bytes);
    try {
      c.read(d);
      // Reached only when the read returned normally, that is, when malformed bytes were accepted.
      ADD_FAILURE() << "decoded";
    } catch (const DecodeError& e) {
      EXPECT_EQ(e.status, c.expected) << std::hex << e.status;
    }
  }
}

// Splits one body into chunks, then walks the output as a receiver would, using only the sizes in
// the headers, and checks that the pieces join up again.
TEST(OpcuaCodec, ChunksSplitAndReassemble) {
  std::string body(100000, 'x');
  // The pattern repeats every 256 bytes, and the 8168 body bytes of a full chunk are no multiple
  // of that. The chunks thus start at different points of the pattern, and swapped or repeated
  // ones change the joined body.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  std::string out;
  uint32_t seq = 5;
  size_t n = BuildChunks(out, "MSG", 9, 3, 77, body, 8192, seq);
  // 24 bytes of each chunk are headers: 8 for the message header and 4 each for channel, token,
  // sequence number and request. That leaves 8168 for the body, and 100000 / 8168 rounded up is
  // 13.
  EXPECT_EQ(n, (body.size() + 8192 - 24 - 1) / (8192 - 24));
  // The counter is passed by reference and left at the next unused number, here 18, so that the
  // following message continues without a gap.
  EXPECT_EQ(seq, 5 + n);
  std::string joined;
  size_t pos = 0, count = 0;
  while (pos < out.size()) {
    MessageHeader h = ParseHeader(out.data() + pos);
    ASSERT_LE(h.size, 8192u);
    SecureChunk c = ParseSecureChunk(std::string_view(out).substr(pos, h.size));
    EXPECT_EQ(c.channelId, 9u);
    EXPECT_EQ(c.tokenId, 3u);
    EXPECT_EQ(c.requestId, 77u);
    EXPECT_EQ(c.sequenceNumber, 5 + count);
    // Only the chunk that ends the output is final; the ones before it are marked as continued.
    EXPECT_EQ(h.chunk, pos + h.size == out.size() ? 'F' : 'C');
    joined.append(c.body);
    // The size in the header counts the header itself, so it leads directly to the next chunk.
    pos += h.size;
    ++count;
  }
  EXPECT_EQ(count, n);
  EXPECT_EQ(joined, body);
  // Numbers wrap 1024 below the 32-bit maximum, and they restart at 1, not at 0.
  EXPECT_EQ(NextSequenceNumber(4294966271u), 1u);
}
