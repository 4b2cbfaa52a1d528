// Drives Debian's chromium against a running dedirar mimic server and a Modbus TCP plant.
// Started by the browser GoogleTest, which owns the daemon and the plant. Settings come from
// the environment:
//   MIMIC_URL          http://127.0.0.1:<port>/
//   OPER_USER/OPER_PASS, VIEW_USER/VIEW_PASS   a user with both rights, a user with none
//   PLANT_PORT         the plant's Modbus TCP port (unit 1)
//   SHOT_DIR           where the screenshots go
// Prints one line per step; "STOP_DAEMON" then waits for a line on stdin before the last step;
// ends with "PASS" (exit 0) or "FAIL <why>" (exit 1).
'use strict';
const net = require('net');
const path = require('path');
const readline = require('readline');
const { log, waitFor, launch } = require('./browser_util');

const env = process.env;
const url = env.MIMIC_URL;
const plantPort = Number(env.PLANT_PORT);


// A small Modbus TCP master for the checks on the plant's side.
let tid = 0;
function modbus(pdu) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(plantPort, '127.0.0.1');
    const id = ++tid & 0xffff;
    const head = Buffer.from([id >> 8, id & 0xff, 0, 0, 0, pdu.length + 1, 1]);
    let buf = Buffer.alloc(0);
    sock.setTimeout(5000, () => { sock.destroy(); reject(new Error('modbus time-out')); });
    sock.on('error', reject);
    sock.on('data', (d) => {
      buf = Buffer.concat([buf, d]);
      if (buf.length >= 6 && buf.length >= 6 + buf.readUInt16BE(4)) {
        sock.end();
        resolve(buf.subarray(7, 6 + buf.readUInt16BE(4)));
      }
    });
    sock.write(Buffer.concat([head, Buffer.from(pdu)]));
  });
}
async function writeRegister(addr, value) {
  await modbus([6, addr >> 8, addr & 0xff, value >> 8, value & 0xff]);
}
async function readCoil(addr) {
  const r = await modbus([1, addr >> 8, addr & 0xff, 0, 1]);
  return r[0] === 1 ? (r[2] & 1) : -1;
}


async function feedValue(page, tag) {
  return page.evaluate(async (t) => {
    const r = await fetch('1.json', { cache: 'no-store' });
    return r.ok ? (await r.json()).val[t] : undefined;
  }, tag);
}

async function alarmStyles(page) {
  return page.evaluate(async () => {
    const r = await fetch('alarms.json', { cache: 'no-store' });
    if (!r.ok) return [];
    return ((await r.json()).records || []).map((x) => x.w2ui.style);
  });
}

const stdinLines = readline.createInterface({ input: process.stdin });
const nextLine = () => new Promise((resolve) => stdinLines.once('line', resolve));

async function main() {
  const browser = await launch();
  const pageErrors = [];
  try {
    // Wrong credentials get the Basic challenge.
    const bad = await browser.newContext({ httpCredentials: { username: env.OPER_USER, password: 'wrong' } });
    const badResp = await (await bad.newPage()).goto(url);
    if (badResp.status() !== 401) throw new Error('wrong password answered ' + badResp.status());
    await bad.close();
    log('STEP wrong password refused');

    const oper = await browser.newContext({ httpCredentials: { username: env.OPER_USER, password: env.OPER_PASS } });
    oper.setDefaultTimeout(5000);
    const page = await oper.newPage();
    page.on('pageerror', (e) => pageErrors.push(e.message));
    let feedRequests = 0;
    const commands = [];
    page.on('request', (r) => {
      if (r.url().endsWith('/1.json')) feedRequests++;
      if (r.method() === 'POST') commands.push(r.url().replace(/^.*\//, '') + ' ' + r.postData());
    });
    await page.goto(url);
    await waitFor('first value on the page', async () => (await page.textContent('#Level')) === '25', 5000);
    log('STEP page shows the plant value');

    const before = feedRequests;
    await page.waitForTimeout(4000);
    const rate = (feedRequests - before) / 4;
    log('STEP feed requests per second: ' + rate);
    if (rate < 0.5 || rate > 2) throw new Error('feed rate ' + rate);

    await writeRegister(0, 423);
    const t0 = Date.now();
    await waitFor('changed register on the page', async () => (await page.textContent('#Level')) === '42.3', 3000);
    log('STEP register change shown after ' + (Date.now() - t0) + ' ms');

    // A switch on a Modbus tag: the dialog, the command, the coil.
    // The state element drawn last lies on top (its opacity follows the value).
    await page.click('#Pump_Cmd_on');
    await page.click('.ui-dialog-buttonpane button:has-text("Включить")');
    await waitFor('control.php for the pump', async () => commands.includes('control.php Pump_Cmd&1'), 3000);
    log('STEP switch sent control.php');
    await waitFor('coil of the pump', async () => (await readCoil(0)) === 1, 5000);
    log('STEP plant coil switched on');

    // A switch on an internal tag changes its value at once.
    await page.click('#Mode_on');
    await page.click('.ui-dialog-buttonpane button:has-text("Включить")');
    await waitFor('internal switch on', async () => (await feedValue(page, 'Mode')) === '1', 3000);
    await waitFor('state element lit', async () =>
      (await page.evaluate(() => getComputedStyle(document.getElementById('Mode_on')).opacity)) === '1', 3000);
    log('STEP internal switch on');

    // A user without rights: no command buttons, and a command sent anyway changes nothing.
    const view = await browser.newContext({ httpCredentials: { username: env.VIEW_USER, password: env.VIEW_PASS } });
    view.setDefaultTimeout(5000);
    const vpage = await view.newPage();
    vpage.on('pageerror', (e) => pageErrors.push(e.message));
    await vpage.goto(url);
    await waitFor('viewer page', async () => (await vpage.textContent('#Level')) === '42.3', 5000);
    await vpage.click('#Mode_on');
    await waitFor('no-right dialog', async () => (await vpage.textContent('#label2')).includes('нет прав'), 3000);
    if (await vpage.$('.ui-dialog-buttonpane button:has-text("Отключить")')) throw new Error('viewer got a switch button');
    await vpage.click('.ui-dialog-buttonpane button:has-text("Закрыть")');
    const status = await vpage.evaluate(async () =>
      (await fetch('control.php', { method: 'POST', headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
        body: 'Mode&0' })).status);
    await page.waitForTimeout(1500);
    if ((await feedValue(page, 'Mode')) !== '1') throw new Error('viewer switched the tag');
    log('STEP viewer cannot switch (reply ' + status + ')');

    // The alarm: acknowledged by the operator, not by the viewer.
    await waitFor('active alarm', async () => (await alarmStyles(page)).some((s) => s.includes('bold')), 5000);
    await vpage.click('#btn_kvitir');
    // The server refuses (403) and the viewer is told why.
    await waitFor('refusal shown', async () =>
      (await vpage.textContent('#kvitir_result')).includes('не выполнено: сервер отказал (403): нет права квитирования'), 3000);
    await waitFor('refusal dialog', async () =>
      (await vpage.textContent('#label2')) === 'Команда «Квитировать» не выполнена: сервер отказал (403): нет права квитирования', 3000);
    await vpage.click('.ui-dialog-buttonpane button:has-text("Закрыть")');
    await page.waitForTimeout(1500);
    if (!(await alarmStyles(page)).some((s) => s.includes('bold'))) throw new Error('viewer acknowledged');
    log('STEP refused acknowledgement shown with its reason');
    await page.click('#btn_kvitir');
    await waitFor('alarm acknowledged', async () => {
      const s = await alarmStyles(page);
      return s.length > 0 && s.every((x) => x.includes('normal'));
    }, 4000);
    log('STEP alarm acknowledged');
    await view.close();

    const shot = path.join(env.SHOT_DIR, 'mimic_page.png');
    await page.screenshot({ path: shot, fullPage: true });
    log('SCREENSHOT ' + shot);

    log('STOP_DAEMON');
    await nextLine();
    await waitFor('no-connection message', async () =>
      (await page.textContent('#label_err')) === 'Нет связи с сервером!', 5000);
    // Every value and lamp grey under "нет данных"; a switch refuses.
    await waitFor('page greyed out', () => page.evaluate(() => document.body.classList.contains('no-feed')), 5000);
    if (!(await page.textContent('#feed_state')).includes('НЕТ ДАННЫХ')) throw new Error('no "no data" banner');
    await waitFor('values without data', async () => (await page.textContent('#Level')) === '??', 3000);
    const sent = commands.length;
    await page.click('#Mode_on');
    await waitFor('refusal', async () => (await page.textContent('#label2')).includes('нет связи с сервером'), 3000);
    if (commands.length !== sent) throw new Error('a command went out without the server');
    const shot2 = path.join(env.SHOT_DIR, 'mimic_page_no_connection.png');
    await page.screenshot({ path: shot2, fullPage: true });
    log('STEP no-connection message shown');
    log('SCREENSHOT ' + shot2);
    if (pageErrors.length) throw new Error('page errors: ' + pageErrors.join(' | '));
    log('PASS');
  } finally {
    await browser.close();
  }
}

main().then(() => process.exit(0), (e) => {
  log('FAIL ' + (e && e.message ? e.message : e));
  process.exit(1);
});
