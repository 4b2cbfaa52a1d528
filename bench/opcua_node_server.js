// node-opcua's own server with the same address space as ours (folder "varevazad" with n
// Double variables ns=1;i=1..n), taking the same stdin commands as bench_opcua_server_host.
// Usage: node opcua_node_server.js <port> <variables>
"use strict";
const readline = require("readline");
const { OPCUAServer, DataType, Variant, StatusCodes } = require("node-opcua");

(async () => {
  const port = Number(process.argv[2]);
  const n = Number(process.argv[3]);
  const server = new OPCUAServer({
    port,
    allowAnonymous: true,
    maxConnectionsPerEndpoint: 100,
    serverCapabilities: { maxBrowseContinuationPoints: 20, operationLimits: { maxNodesPerRead: 50000, maxNodesPerBrowse: 50000, maxMonitoredItemsPerCall: 50000 } },
  });
  await server.initialize();
  const ns = server.engine.addressSpace.getOwnNamespace();
  const folder = ns.addFolder("ObjectsFolder", { browseName: "varevazad", nodeId: "i=80000" });
  const vars = [];
  for (let i = 1; i <= n; i++) {
    vars.push(ns.addVariable({
      componentOf: undefined,
      organizedBy: folder,
      browseName: "Tag" + i,
      nodeId: "i=" + i,
      dataType: "Double",
      minimumSamplingInterval: 0,
      value: new Variant({ dataType: DataType.Double, value: 0 }),
    }));
  }
  await server.start();
  console.log("ready");
  let round = 0;
  const rl = readline.createInterface({ input: process.stdin });
  const queue = [];
  let busy = false;
  async function run(line) {
    const [cmd, arg] = line.trim().split(/\s+/);
    if (cmd === "push") {
      const end = Date.now() + Number(arg) * 1000;
      let pushed = 0;
      while (Date.now() < end) {
        round++;
        for (const v of vars) v.setValueFromSource({ dataType: DataType.Double, value: round }, StatusCodes.Good);
        pushed += vars.length;
        // Let the server send what it has between rounds, as it must to deliver anything.
        await new Promise((r) => setImmediate(r));
      }
      console.log("pushed " + pushed);
    } else if (cmd === "rss") {
      console.log("rss " + Math.round(process.memoryUsage().rss / 1024));
    } else if (cmd === "quit") {
      await server.shutdown(0);
      process.exit(0);
    }
  }
  rl.on("line", (line) => {
    queue.push(line);
    if (busy) return;
    busy = true;
    (async () => {
      while (queue.length) await run(queue.shift());
      busy = false;
    })();
  });
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
