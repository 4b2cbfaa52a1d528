// The one client of the OPC UA benchmark, run against either server: browse of every
// variable of the folder with BrowseNext and a read of all their values; then a
// subscription to all of them, counting the data changes delivered per second while the
// server pushes. The pushing is started by the driver when this script prints "subscribed".
// Usage: node opcua_client_bench.js <url> <variables> <seconds of pushing> [publishing interval
// ms, 50] [subscribe-only]. Subscribe-only (the client benchmark, bench/opcua_client.sh) skips the
// browse, times the subscription of every variable and counts from the first change on.
"use strict";
const {
  OPCUAClient,
  AttributeIds,
  BrowseDirection,
  ClientSubscription,
  ClientMonitoredItemGroup,
  TimestampsToReturn,
} = require("node-opcua");

const [url, nArg, secsArg, intervalArg, modeArg] = process.argv.slice(2);
const n = Number(nArg);
const secs = Number(secsArg);
const interval = Number(intervalArg || 50);
const subscribeOnly = modeArg === "subscribe-only";
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

(async () => {
  const client = OPCUAClient.create({ endpointMustExist: false, connectionStrategy: { maxRetry: 3 } });
  await client.connect(url);
  const session = await client.createSession();

  // Browse and read.
  const t0 = process.hrtime.bigint();
  if (subscribeOnly) return subscribe(session, client, null, 0, 0);
  let r = await session.browse({
    nodeId: "ns=1;i=80000",
    browseDirection: BrowseDirection.Forward,
    referenceTypeId: "HierarchicalReferences",
    includeSubtypes: true,
    resultMask: 63,
  });
  const refs = [...r.references];
  while (r.continuationPoint && r.continuationPoint.length) {
    r = await session.browseNext(r.continuationPoint, false);
    refs.push(...r.references);
  }
  const ids = refs.filter((x) => x.nodeClass === 2).map((x) => x.nodeId.toString());
  const values = await session.read(ids.map((nodeId) => ({ nodeId, attributeId: AttributeIds.Value })));
  const browseReadMs = Number(process.hrtime.bigint() - t0) / 1e6;
  const good = values.filter((v) => v.statusCode.isGood()).length;
  return subscribe(session, client, ids, good, browseReadMs);
})().catch((e) => {
  console.error(e);
  process.exit(1);
});

async function subscribe(session, client, ids, good, browseReadMs) {
  const t1 = process.hrtime.bigint();
  const sub = ClientSubscription.create(session, {
    requestedPublishingInterval: interval,
    requestedLifetimeCount: 1000,
    requestedMaxKeepAliveCount: 20,
    maxNotificationsPerPublish: 0,
    publishingEnabled: true,
  });
  await new Promise((res) => sub.on("started", res));
  const items = [];
  for (let i = 1; i <= n; i++) items.push({ nodeId: `ns=1;i=${i}`, attributeId: AttributeIds.Value });
  let received = 0;
  const group = ClientMonitoredItemGroup.create(sub, items, { samplingInterval: 0, queueSize: 1, discardOldest: true },
    TimestampsToReturn.Both);
  group.on("changed", () => received++);
  await new Promise((res, rej) => {
    group.on("initialized", res);
    group.on("err", rej);
  });
  const endFirst = Date.now() + 60000;
  while (received < n && Date.now() < endFirst) await sleep(20);
  const subscribeMs = Number(process.hrtime.bigint() - t1) / 1e6;
  const initial = received;
  console.log("subscribed");
  received = 0;
  if (subscribeOnly) while (received === 0) await sleep(1);
  const t2 = Date.now();
  const cpu0 = process.cpuUsage();
  const from = received;
  await sleep(secs * 1000);
  const counted = received - from;
  const changesPerSecond = counted / ((Date.now() - t2) / 1000);
  const cpu = process.cpuUsage(cpu0);
  const cpuUsPerChange = counted ? (cpu.user + cpu.system) / counted : 0;
  await sub.terminate();
  await session.close();
  await client.disconnect();
  const browsed = ids ? ids.length : 0;
  console.log(JSON.stringify({ browsed, good, browseReadMs, initial, subscribeMs, changesPerSecond, cpuUsPerChange }));
  process.exit(0);
}
