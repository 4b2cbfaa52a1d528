// node-opcua 2.182.2 as the client of our server, with its default options unless a
// scenario needs otherwise. Usage: node client_scenarios.js <scenario> <url> [args...]
// Prints progress lines and, last, one line of JSON with what the test checks.
"use strict";
const fs = require("fs");
const path = require("path");
const {
  OPCUAClient,
  AttributeIds,
  DataType,
  StatusCodes,
  UserTokenType,
  ClientSubscription,
  ClientMonitoredItemGroup,
  TimestampsToReturn,
  BrowseDirection,
} = require("node-opcua");

const [scenario, url, ...args] = process.argv.slice(2);
const scratch = process.env.SCRATCH || ".";
const mark = (name) => fs.writeFileSync(path.join(scratch, name), "1");
const waitMark = async (name, ms = 60000) => {
  const end = Date.now() + ms;
  while (!fs.existsSync(path.join(scratch, name))) {
    if (Date.now() > end) throw new Error("no mark " + name);
    await new Promise((r) => setTimeout(r, 20));
  }
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const status = (s) => (s && s.name) || String(s);

function client(extra = {}) {
  return OPCUAClient.create({ endpointMustExist: false, connectionStrategy: { maxRetry: 2, initialDelay: 200 }, ...extra });
}

// Browse with BrowseNext until the folder is exhausted.
async function browseAll(session, nodeId) {
  let r = await session.browse({
    nodeId,
    browseDirection: BrowseDirection.Forward,
    referenceTypeId: "HierarchicalReferences",
    includeSubtypes: true,
    resultMask: 63,
  });
  const refs = [...r.references];
  let pages = 1;
  while (r.continuationPoint && r.continuationPoint.length) {
    r = await session.browseNext(r.continuationPoint, false);
    refs.push(...r.references);
    pages++;
  }
  return { refs, pages, status: status(r.statusCode) };
}

// One session with `identity`: "ok:<server state>" or "refused:<reason>", and the milliseconds
// from the connect to the first read (or the refusal).
async function tryLogin(identity) {
  const c = client({ connectionStrategy: { maxRetry: 0 } });
  const t0 = Date.now();
  let result;
  await c.connect(url);
  try {
    const s = await c.createSession(identity);
    const v = await s.read({ nodeId: "i=2259", attributeId: AttributeIds.Value });
    result = "ok:" + v.value.value;
    await s.close();
  } catch (e) {
    result = "refused:" + String(e.message).split("\n")[0];
  }
  const ms = Date.now() - t0;
  await c.disconnect();
  return [result, ms];
}

const scenarios = {
  // Endpoints, anonymous session, browse of every variable, read of all attributes, writes.
  async browse_read_write(n) {
    n = Number(n);
    const c = client();
    await c.connect(url);
    const endpoints = await c.getEndpoints();
    const session = await c.createSession();
    const t0 = Date.now();
    const { refs, pages } = await browseAll(session, "ns=1;i=80000");
    const browseMs = Date.now() - t0;
    const names = refs.map((r) => r.browseName.name);
    const nodes = refs.map((r) => r.nodeId.toString());
    const values = await session.read(nodes.map((nodeId) => ({ nodeId, attributeId: AttributeIds.Value })));
    const attrs = await session.readAllAttributes("ns=1;i=1");
    const boolAttrs = await session.readAllAttributes("ns=1;i=2");
    const writes = [];
    for (const [nodeId, dataType, value] of [
      ["ns=1;i=1", DataType.Double, 3.75],
      ["ns=1;i=2", DataType.Boolean, true],
      ["ns=1;i=3", DataType.Double, 1e-7],
      ["ns=1;i=1", DataType.Double, NaN],
      ["ns=1;i=1", DataType.Double, Infinity],
      ["ns=1;i=1", DataType.String, "x"],
      ["i=2267", DataType.Byte, 1],
    ]) {
      const s = await session.write({ nodeId, attributeId: AttributeIds.Value, value: { value: { dataType, value } } });
      writes.push(status(s));
    }
    const nsArray = await session.read({ nodeId: "i=2255", attributeId: AttributeIds.Value });
    const serverStatus = await session.read({ nodeId: "i=2256", attributeId: AttributeIds.Value });
    await session.close();
    await c.disconnect();
    return {
      endpoints: endpoints.map((e) => ({
        url: e.endpointUrl,
        policy: e.securityPolicyUri,
        tokens: e.userIdentityTokens.map((t) => t.policyId),
      })),
      count: refs.length,
      pages,
      browseMs,
      first: names[0],
      last: names[names.length - 1],
      firstNode: nodes[0],
      names: names.slice(0, 5),
      goodValues: values.filter((v) => v.statusCode.isGood()).length,
      value1: values[0].value.value,
      value2: values[1].value.value,
      sourceYear: values[0].sourceTimestamp ? values[0].sourceTimestamp.getUTCFullYear() : 0,
      attrs: {
        browseName: attrs.browseName && attrs.browseName.toString(),
        displayName: attrs.displayName && attrs.displayName.text,
        nodeClass: attrs.nodeClass,
        dataType: attrs.dataType && attrs.dataType.toString(),
        accessLevel: attrs.accessLevel,
        userAccessLevel: attrs.userAccessLevel,
        valueRank: attrs.valueRank,
        boolDataType: boolAttrs.dataType && boolAttrs.dataType.toString(),
      },
      writes,
      namespaces: nsArray.value.value,
      serverState: serverStatus.value.value && serverStatus.value.value.state,
    };
  },

  // The one log-in of a password server; or a user-name log-in against an anonymous server.
  // Each attempt also gives how long it took from the connect to the first read (name + "Ms").
  async logins(user, password) {
    const out = {};
    for (const [name, identity] of [
      ["right", { type: UserTokenType.UserName, userName: user, password }],
      ["wrongPassword", { type: UserTokenType.UserName, userName: user, password: password + "x" }],
      ["anonymous", undefined],
    ]) {
      [out[name], out[name + "Ms"]] = await tryLogin(identity);
    }
    return out;
  },

  // The right password alone, timed.
  async login(user, password) {
    const [right, rightMs] = await tryLogin({ type: UserTokenType.UserName, userName: user, password });
    return { right, rightMs };
  },

  // A subscription to n variables: first values, then a change of every one of them that
  // the test pushes once the mark "subscribed" is there.
  async subscribe(n) {
    n = Number(n);
    const c = client();
    await c.connect(url);
    const session = await c.createSession();
    const sub = ClientSubscription.create(session, {
      requestedPublishingInterval: 100,
      requestedLifetimeCount: 1000,
      requestedMaxKeepAliveCount: 10,
      maxNotificationsPerPublish: 0,
      publishingEnabled: true,
      priority: 1,
    });
    await new Promise((res) => sub.on("started", res));
    const items = [];
    for (let i = 1; i <= n; i++) items.push({ nodeId: `ns=1;i=${i}`, attributeId: AttributeIds.Value });
    const first = new Map();
    const changed = new Map();
    const t0 = Date.now();
    const group = ClientMonitoredItemGroup.create(sub, items, { samplingInterval: 0, queueSize: 1, discardOldest: true },
      TimestampsToReturn.Both);
    group.on("changed", (item, dv) => {
      const id = item.itemToMonitor.nodeId.value;
      if (!first.has(id)) first.set(id, dv.value.value);
      else changed.set(id, dv.value.value);
    });
    await new Promise((res, rej) => {
      group.on("initialized", res);
      group.on("err", rej);
    });
    const end = Date.now() + 60000;
    while (first.size < n && Date.now() < end) await sleep(20);
    const firstMs = Date.now() - t0;
    console.log("first values", first.size);
    mark("subscribed");
    const t1 = Date.now();
    while (changed.size < n && Date.now() < end) await sleep(20);
    const changeMs = Date.now() - t1;
    let wrong = 0;
    for (const [id, v] of changed) if (v !== id + 0.5) wrong++;
    await sub.terminate();
    await session.close();
    await c.disconnect();
    return { first: first.size, changed: changed.size, wrong, firstMs, changeMs };
  },

  // A short security token: the client renews it while it reads.
  async renewal(ms) {
    const c = client({ defaultSecureTokenLifetime: Number(ms) });
    let renewals = 0;
    c.on("security_token_renewed", () => renewals++);
    await c.connect(url);
    const session = await c.createSession();
    let reads = 0;
    let bad = 0;
    const end = Date.now() + Number(ms) * 4;
    while (Date.now() < end || renewals < 2) {
      const v = await session.read({ nodeId: "i=2258", attributeId: AttributeIds.Value });
      if (v.statusCode.isGood()) reads++;
      else bad++;
      await sleep(100);
      if (Date.now() > end + 20000) break;
    }
    await session.close();
    await c.disconnect();
    return { renewals, reads, bad };
  },

  // The server goes away and comes back: the client reconnects on its own and its
  // subscription delivers again.
  async reconnect() {
    const c = OPCUAClient.create({
      endpointMustExist: false,
      connectionStrategy: { maxRetry: 100, initialDelay: 200, maxDelay: 1000 },
    });
    let reestablished = 0;
    c.on("connection_reestablished", () => reestablished++);
    await c.connect(url);
    const session = await c.createSession();
    const sub = ClientSubscription.create(session, {
      requestedPublishingInterval: 100,
      requestedLifetimeCount: 100,
      requestedMaxKeepAliveCount: 10,
      publishingEnabled: true,
    });
    await new Promise((res) => sub.on("started", res));
    const values = [];
    const group = ClientMonitoredItemGroup.create(sub, [{ nodeId: "ns=1;i=1", attributeId: AttributeIds.Value }],
      { samplingInterval: 0, queueSize: 1 }, TimestampsToReturn.Both);
    group.on("changed", (item, dv) => values.push(dv.value.value));
    const end = Date.now() + 90000;
    while (values.length === 0 && Date.now() < end) await sleep(20);
    mark("ready");
    while (!values.includes(777) && Date.now() < end) await sleep(50);
    const read = await session.read({ nodeId: "ns=1;i=1", attributeId: AttributeIds.Value });
    await session.close();
    await c.disconnect();
    return { reestablished, got777: values.includes(777), readAfter: read.value.value };
  },
};

(async () => {
  const result = await scenarios[scenario](...args);
  console.log(JSON.stringify(result));
  process.exit(0);
})().catch((e) => {
  console.log(JSON.stringify({ error: String(e && e.stack || e) }));
  process.exit(1);
});
