// The one client of the OPC UA benchmark, run against either server: browse of every
// variable of the folder with BrowseNext and a read of all their values; then a
// subscription to all of them, counting the data changes delivered per second while the
// server pushes. The pushing is started by the driver when this script prints "subscribed".
// Usage: node opcua_client_bench.js <url> <variables> <seconds of pushing>
"use strict";
const {
  OPCUAClient,
  AttributeIds,
  BrowseDirection,
  ClientSubscription,
  ClientMonitoredItemGroup,
  TimestampsToReturn,
} = require("node-opcua");

const [url, nArg, secsArg] = process.argv.slice(2);
const n = Number(nArg);
const secs = Number(secsArg);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

(async () => {
  const client = OPCUAClient.create({ endpointMustExist: false, connectionStrategy: { maxRetry: 3 } });
  await client.connect(url);
  const session = await client.createSession();

  // Browse and read.
  const t0 = process.hrtime.bigint();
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

  // Subscription.
  const sub = ClientSubscription.create(session, {
    requestedPublishingInterval: 50,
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
  const initial = received;
  console.log("subscribed");
  const t1 = Date.now();
  received = 0;
  await sleep(secs * 1000);
  const changesPerSecond = received / ((Date.now() - t1) / 1000);
  await sub.terminate();
  await session.close();
  await client.disconnect();
  console.log(JSON.stringify({ browsed: ids.length, good, browseReadMs, initial, changesPerSecond }));
  process.exit(0);
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
