// Helpers of the browser scripts: step lines on stdout, waits that poll a condition, and
// Debian's chromium started headless.
'use strict';
const { chromium } = require('playwright-core');

function log(s) { process.stdout.write(s + '\n'); }

async function waitFor(what, fn, ms) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    last = await fn();
    if (last) return last;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(what + ' (last: ' + JSON.stringify(last) + ')');
}

function launch() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
}

module.exports = { log, waitFor, launch };
