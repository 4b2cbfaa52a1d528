// Prints, as JSON, the bytes node-opcua encodes for a table of values and messages; the
// codec tests compare our encoder and decoder with them.
"use strict";
const { BinaryStream } = require("node-opcua-binary-stream");
const basic = require("node-opcua-basic-types");
const { resolveNodeId, NodeId, NodeIdType, ExpandedNodeId } = require("node-opcua-nodeid");
const { Variant, DataType, VariantArrayType } = require("node-opcua-variant");
const { DataValue } = require("node-opcua-data-value");
const { LocalizedText, QualifiedName, DiagnosticInfo } = require("node-opcua-data-model");
const { StatusCodes } = require("node-opcua-status-code");
const types = require("node-opcua-types");

const out = {};
function enc(name, fn) {
  const s = new BinaryStream(1 << 20);
  fn(s);
  out[name] = s.buffer.subarray(0, s.length).toString("hex");
}
function obj(name, o) {
  const s = new BinaryStream(o.binaryStoreSize());
  o.encode(s);
  out[name] = s.buffer.toString("hex");
}

const when = new Date(Date.UTC(2024, 4, 17, 10, 20, 30, 123));

// Node ids in every encoding.
enc("nodeid_two_byte", (s) => basic.encodeNodeId(resolveNodeId("i=85"), s));
enc("nodeid_four_byte", (s) => basic.encodeNodeId(resolveNodeId("ns=1;i=300"), s));
enc("nodeid_numeric", (s) => basic.encodeNodeId(resolveNodeId("ns=2;i=70000"), s));
enc("nodeid_string", (s) => basic.encodeNodeId(resolveNodeId("ns=1;s=Tag1"), s));
enc("nodeid_guid", (s) => basic.encodeNodeId(resolveNodeId("ns=3;g=72962B91-FA75-4AE6-8D28-B404DC7DAF63"), s));
enc("nodeid_opaque", (s) => basic.encodeNodeId(new NodeId(NodeIdType.BYTESTRING, Buffer.from("a1b2c3", "hex"), 1), s));
enc("expanded_nodeid", (s) =>
  basic.encodeExpandedNodeId(new ExpandedNodeId(NodeIdType.NUMERIC, 5, 0, "urn:x", 2), s));
enc("qualified_name", (s) => new QualifiedName({ namespaceIndex: 1, name: "varevazad" }).encode(s));
enc("localized_text_text", (s) => new LocalizedText({ text: "Hello" }).encode(s));
enc("localized_text_both", (s) => new LocalizedText({ locale: "en", text: "Hi" }).encode(s));
enc("localized_text_empty", (s) => new LocalizedText({}).encode(s));
enc("datetime", (s) => basic.encodeDateTime(when, s));

// Variants.
enc("variant_boolean", (s) => new Variant({ dataType: DataType.Boolean, value: true }).encode(s));
enc("variant_int32", (s) => new Variant({ dataType: DataType.Int32, value: -123456 }).encode(s));
enc("variant_double", (s) => new Variant({ dataType: DataType.Double, value: 3.75 }).encode(s));
enc("variant_float", (s) => new Variant({ dataType: DataType.Float, value: 1.5 }).encode(s));
enc("variant_string", (s) => new Variant({ dataType: DataType.String, value: "Привет" }).encode(s));
enc("variant_string_array", (s) =>
  new Variant({ dataType: DataType.String, arrayType: VariantArrayType.Array, value: ["a", "bc"] }).encode(s));
enc("variant_matrix", (s) =>
  new Variant({
    dataType: DataType.Int32,
    arrayType: VariantArrayType.Matrix,
    dimensions: [2, 3],
    value: new Int32Array([1, 2, 3, 4, 5, 6]),
  }).encode(s));
enc("variant_datetime", (s) => new Variant({ dataType: DataType.DateTime, value: when }).encode(s));
enc("variant_nodeid", (s) => new Variant({ dataType: DataType.NodeId, value: resolveNodeId("ns=1;i=7") }).encode(s));
enc("variant_localized_text", (s) =>
  new Variant({ dataType: DataType.LocalizedText, value: new LocalizedText({ text: "x" }) }).encode(s));
enc("variant_bytestring", (s) =>
  new Variant({ dataType: DataType.ByteString, value: Buffer.from("0001ff", "hex") }).encode(s));
enc("variant_uint64", (s) => new Variant({ dataType: DataType.UInt64, arrayType: VariantArrayType.Scalar, value: [0x12345678, 0x9abcdef0] }).encode(s));
enc("variant_null", (s) => new Variant({ dataType: DataType.Null }).encode(s));

// Data values and diagnostic infos.
enc("datavalue_full", (s) =>
  new DataValue({
    value: new Variant({ dataType: DataType.Double, value: 12.5 }),
    statusCode: StatusCodes.BadOutOfRange,
    sourceTimestamp: when,
    sourcePicoseconds: 10,
    serverTimestamp: when,
    serverPicoseconds: 20,
  }).encode(s));
enc("datavalue_value_only", (s) =>
  new DataValue({ value: new Variant({ dataType: DataType.Boolean, value: false }) }).encode(s));
enc("diagnostic_info_nested", (s) =>
  new DiagnosticInfo({
    symbolicId: 1,
    namespaceURI: 2,
    locale: 3,
    localizedText: 4,
    additionalInfo: "more",
    innerStatusCode: StatusCodes.BadTimeout,
    innerDiagnosticInfo: new DiagnosticInfo({ additionalInfo: "inner" }),
  }).encode(s));

// Requests as node-opcua sends them.
const header = (handle) => ({
  authenticationToken: resolveNodeId("ns=0;i=0"),
  timestamp: when,
  requestHandle: handle,
  timeoutHint: 10000,
});
obj("read_request", new types.ReadRequest({
  requestHeader: header(7),
  maxAge: 0,
  timestampsToReturn: 2,
  nodesToRead: [
    { nodeId: resolveNodeId("ns=1;i=3"), attributeId: 13 },
    { nodeId: resolveNodeId("i=2255"), attributeId: 13, indexRange: "0:1" },
  ],
}));
obj("write_request", new types.WriteRequest({
  requestHeader: header(8),
  nodesToWrite: [{
    nodeId: resolveNodeId("ns=1;i=5"),
    attributeId: 13,
    value: { value: new Variant({ dataType: DataType.Double, value: 1e-7 }) },
  }],
}));
obj("browse_request", new types.BrowseRequest({
  requestHeader: header(9),
  requestedMaxReferencesPerNode: 100,
  nodesToBrowse: [{
    nodeId: resolveNodeId("ns=1;i=80000"),
    browseDirection: 0,
    referenceTypeId: resolveNodeId("i=33"),
    includeSubtypes: true,
    nodeClassMask: 0,
    resultMask: 63,
  }],
}));
obj("create_monitored_items_request", new types.CreateMonitoredItemsRequest({
  requestHeader: header(10),
  subscriptionId: 4,
  timestampsToReturn: 0,
  itemsToCreate: [{
    itemToMonitor: { nodeId: resolveNodeId("ns=1;i=9"), attributeId: 13 },
    monitoringMode: 2,
    requestedParameters: {
      clientHandle: 99,
      samplingInterval: 250,
      filter: new types.DataChangeFilter({
        trigger: 1,
        deadbandType: 1,
        deadbandValue: 0.5,
      }),
      queueSize: 4,
      discardOldest: true,
    },
  }],
}));
obj("user_name_identity_token", new types.UserNameIdentityToken({
  policyId: "username",
  userName: "operator",
  password: Buffer.from("pw"),
  encryptionAlgorithm: null,
}));

// Responses as node-opcua would answer them (our encoder must give the same bytes).
const rh = (handle) => ({ timestamp: when, requestHandle: handle, serviceResult: StatusCodes.Good });
obj("read_response", new types.ReadResponse({
  responseHeader: rh(7),
  results: [
    new DataValue({ value: new Variant({ dataType: DataType.Double, value: 4.5 }), sourceTimestamp: when }),
    new DataValue({ statusCode: StatusCodes.BadNodeIdUnknown }),
  ],
  diagnosticInfos: [],
}));
obj("browse_response", new types.BrowseResponse({
  responseHeader: rh(9),
  results: [{
    statusCode: StatusCodes.Good,
    continuationPoint: Buffer.from("0102030405060708090a0b0c", "hex"),
    references: [{
      referenceTypeId: resolveNodeId("i=35"),
      isForward: true,
      nodeId: resolveNodeId("ns=1;i=1"),
      browseName: new QualifiedName({ namespaceIndex: 1, name: "Tag1" }),
      displayName: new LocalizedText({ text: "Tag1" }),
      nodeClass: 2,
      typeDefinition: resolveNodeId("i=63"),
    }],
  }],
  diagnosticInfos: [],
}));
obj("create_subscription_response", new types.CreateSubscriptionResponse({
  responseHeader: rh(11),
  subscriptionId: 1,
  revisedPublishingInterval: 100,
  revisedLifetimeCount: 30,
  revisedMaxKeepAliveCount: 10,
}));
obj("write_response", new types.WriteResponse({
  responseHeader: rh(8),
  results: [StatusCodes.Good, StatusCodes.BadNotWritable, StatusCodes.BadOutOfRange],
  diagnosticInfos: [],
}));
obj("data_change_notification", new types.DataChangeNotification({
  monitoredItems: [
    { clientHandle: 5, value: new DataValue({ value: new Variant({ dataType: DataType.Boolean, value: true }) }) },
  ],
  diagnosticInfos: [],
}));
obj("hello", new (require("node-opcua-transport").HelloMessage)({
  protocolVersion: 0,
  receiveBufferSize: 65536,
  sendBufferSize: 65536,
  maxMessageSize: 16777216,
  maxChunkCount: 1000,
  endpointUrl: "opc.tcp://127.0.0.1:4840",
}));

process.stdout.write(JSON.stringify(out));
