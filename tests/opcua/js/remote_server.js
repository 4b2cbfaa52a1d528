// node-opcua's server as the remote server of the OPC UA client tests: writable variables of
// many types under numeric and string node ids of namespace 1, anonymous or with one login.
// Usage: node remote_server.js <port> [user password]
// In SCRATCH it writes "ready" once it listens, keeps "state.json" ({sessions, subscriptions,
// sessionsEver}) current and appends every client write to "writes.jsonl"
// ({node, type, value}); it applies each command file "cmd-<n>.json" it finds and answers
// with "done-<n>":
//   {"set": {"<node>": value, ...}}            new values from the source
//   {"status": {"<node>": "BadSensorFailure"}} a bad status, the value kept
//   {"ramp": {"from": 1, "to": 200, "value": 0.5}}  ns=1;i=from..to (Double) all get the value
"use strict";
const fs = require("fs");
const path = require("path");
const { OPCUAServer, DataType, Variant, VariantArrayType, StatusCodes } = require("node-opcua");

const [portArg, user, password] = process.argv.slice(2);
const scratch = process.env.SCRATCH || ".";
const port = Number(portArg);
const ramp = Number(process.env.RAMP || "0");  // ns=1;i=1..RAMP extra Double variables

function int64Parts(v) {
  const b = BigInt.asUintN(64, BigInt(v));
  return [Number(b >> 32n), Number(b & 0xffffffffn)];
}

const variables = [
  ["ns=1;i=1001", "Flag", DataType.Boolean, true],
  ["ns=1;i=1002", "Count", DataType.Int32, -5],
  ["ns=1;i=1003", "Level", DataType.Double, 0.1],
  ["ns=1;s=Plant.Speed", "Speed", DataType.Double, 12.5],
  ["ns=1;s=Plant.Name", "Name", DataType.String, "pump"],
  ["ns=1;i=1004", "Small", DataType.SByte, -7],
  ["ns=1;i=1005", "Octet", DataType.Byte, 200],
  ["ns=1;i=1006", "Short", DataType.Int16, -300],
  ["ns=1;i=1007", "Word", DataType.UInt16, 60000],
  ["ns=1;i=1008", "Big", DataType.UInt32, 4000000000],
  ["ns=1;i=1009", "Huge", DataType.Int64, int64Parts(-9000000000n)],
  ["ns=1;i=1010", "Real", DataType.Float, 1.5],
  ["ns=1;i=1011", "Setpoint", DataType.Double, 20],
  ["ns=1;i=1012", "Switch", DataType.Boolean, false],
  ["ns=1;s=Plant.Mode", "Mode", DataType.Int32, 1],
];

function plain(v) {
  if (Array.isArray(v) && v.length === 2 && typeof v[0] === "number") {
    return BigInt.asIntN(64, (BigInt(v[0] >>> 0) << 32n) | BigInt(v[1] >>> 0)).toString();
  }
  return v;
}

(async () => {
  const options = {
    port,
    allowAnonymous: !user,
    maxConnectionsPerEndpoint: 50,
    serverCapabilities: { operationLimits: { maxMonitoredItemsPerCall: 1000, maxNodesPerRead: 1000 } },
  };
  if (user) options.userManager = { isValidUser: (u, p) => u === user && p === password };
  const server = new OPCUAServer(options);
  await server.initialize();
  const ns = server.engine.addressSpace.getOwnNamespace();
  const folder = ns.addFolder("ObjectsFolder", { browseName: "Plant" });
  const byNode = new Map();
  let applying = false;
  const add = (nodeId, name, dataType, value) => {
    const v = ns.addVariable({
      organizedBy: folder,
      browseName: name,
      nodeId: nodeId.replace("ns=1;", ""),
      dataType,
      minimumSamplingInterval: 0,
      accessLevel: "CurrentRead | CurrentWrite",
      userAccessLevel: "CurrentRead | CurrentWrite",
      value: new Variant({ dataType, arrayType: VariantArrayType.Scalar, value }),
    });
    v.on("value_changed", (dv) => {
      if (applying) return;
      const line = { node: nodeId, type: DataType[dv.value.dataType], value: plain(dv.value.value) };
      fs.appendFileSync(path.join(scratch, "writes.jsonl"), JSON.stringify(line) + "\n");
    });
    byNode.set(nodeId, { v, dataType });
  };
  for (const [nodeId, name, dataType, value] of variables) add(nodeId, name, dataType, value);
  for (let i = 1; i <= ramp; i++) add("ns=1;i=" + i, "R" + i, DataType.Double, 0);
  await server.start();

  const setValue = (nodeId, value) => {
    const e = byNode.get(nodeId);
    if (!e) return;
    const x = e.dataType === DataType.Int64 ? int64Parts(BigInt(value)) : value;
    applying = true;
    e.v.setValueFromSource(new Variant({ dataType: e.dataType, arrayType: VariantArrayType.Scalar, value: x }), StatusCodes.Good);
    applying = false;
  };
  const apply = (cmd) => {
    for (const [nodeId, value] of Object.entries(cmd.set || {})) setValue(nodeId, value);
    for (const [nodeId, status] of Object.entries(cmd.status || {})) {
      const e = byNode.get(nodeId);
      if (!e) continue;
      applying = true;
      e.v.setValueFromSource(e.v.readValue().value, StatusCodes[status]);
      applying = false;
    }
    if (cmd.ramp) for (let i = cmd.ramp.from; i <= cmd.ramp.to; i++) setValue("ns=1;i=" + i, cmd.ramp.value);
  };
  const state = () => {
    const e = server.engine;
    const text = JSON.stringify({
      sessions: e.currentSessionCount,
      subscriptions: e.currentSubscriptionCount,
      sessionsEver: e.cumulatedSessionCount,
    });
    fs.writeFileSync(path.join(scratch, "state.json.tmp"), text);
    fs.renameSync(path.join(scratch, "state.json.tmp"), path.join(scratch, "state.json"));
  };
  setInterval(() => {
    for (const f of fs.readdirSync(scratch)) {
      const m = /^cmd-(\d+)\.json$/.exec(f);
      if (!m) continue;
      const file = path.join(scratch, f);
      let cmd;
      try {
        cmd = JSON.parse(fs.readFileSync(file, "utf8"));
      } catch (e) {
        continue;  // still being written
      }
      fs.unlinkSync(file);
      apply(cmd);
      fs.writeFileSync(path.join(scratch, "done-" + m[1]), "1");
    }
    state();
  }, 20);
  state();
  fs.writeFileSync(path.join(scratch, "ready"), String(port));
  console.log("ready");
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
