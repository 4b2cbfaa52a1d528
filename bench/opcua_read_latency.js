// The good client of the OPC UA flood benchmark: one node-opcua session reads one variable
// after another (one Value per round trip, round robin over the variables) for a while and
// prints the round trips' percentiles in ms.
// Usage: node opcua_read_latency.js <url> <variables> <seconds>
"use strict";
const { OPCUAClient, AttributeIds } = require("node-opcua");

const [url, nArg, secsArg] = process.argv.slice(2);
const n = Number(nArg);
const secs = Number(secsArg);

(async () => {
  const client = OPCUAClient.create({ endpointMustExist: false, connectionStrategy: { maxRetry: 3 } });
  const t0 = process.hrtime.bigint();
  await client.connect(url);
  const session = await client.createSession();
  const connectMs = Number(process.hrtime.bigint() - t0) / 1e6;
  const rtts = [];
  let bad = 0;
  const end = Date.now() + secs * 1000;
  for (let i = 0; Date.now() < end; i = (i + 1) % n) {
    const s = process.hrtime.bigint();
    const v = await session.read({ nodeId: `ns=1;i=${i + 1}`, attributeId: AttributeIds.Value });
    rtts.push(Number(process.hrtime.bigint() - s) / 1e6);
    if (!v.statusCode.isGood()) bad++;
  }
  await session.close();
  await client.disconnect();
  rtts.sort((a, b) => a - b);
  const pct = (p) => rtts[Math.min(rtts.length - 1, Math.floor((p / 100) * rtts.length))];
  console.log(JSON.stringify({ reads: rtts.length, bad, connectMs, p50: pct(50), p99: pct(99), max: rtts[rtts.length - 1] }));
  process.exit(0);
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
