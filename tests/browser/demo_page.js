// Drives Debian's chromium against the demo project's mimic page (the daemon and the demo
// plant run in the GoogleTest that starts this script). Settings from the environment:
//   MIMIC_URL, DEMO_USER, DEMO_PASS, SHOT_DIR
// Prints one line per step; "KILL_PLANT" then waits for a line on stdin; ends with "PASS"
// (exit 0) or "FAIL <why>" (exit 1).
'use strict';
const path = require('path');
const readline = require('readline');
const { chromium } = require('playwright-core');

const env = process.env;
function log(s) { process.stdout.write(s + '\n'); }
const stdinLines = readline.createInterface({ input: process.stdin });
const nextLine = () => new Promise((resolve) => stdinLines.once('line', resolve));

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

async function main() {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
  const pageErrors = [];
  try {
    const ctx = await browser.newContext({ httpCredentials: { username: env.DEMO_USER, password: env.DEMO_PASS },
      viewport: { width: 900, height: 640 } });
    ctx.setDefaultTimeout(5000);
    const page = await ctx.newPage();
    page.on('pageerror', (e) => pageErrors.push(e.message));
    const commands = [];
    page.on('request', (r) => { if (r.method() === 'POST') commands.push(r.url().replace(/^.*\//, '') + ' ' + r.postData()); });
    const attr = (id, name) => page.evaluate(([i, n]) => document.getElementById(i).getAttribute(n), [id, name]);
    const style = (id, name) => page.evaluate(([i, n]) => getComputedStyle(document.getElementById(i))[n], [id, name]);

    await page.goto(env.MIMIC_URL);
    // The plant stands at 50 % and 3 bar: the tank is half full, the pressure in its normal colour.
    await waitFor('level on the page', async () => (await page.textContent('#Tank_Level')) === '50', 8000);
    await waitFor('tank filled to the level', async () => Math.abs(parseFloat(await attr('Tank_fill', 'height')) - 128) < 0.5, 3000);
    await waitFor('pressure in its normal colour', async () => (await style('Pressure', 'fill')) === 'rgb(46, 125, 50)', 3000);
    if ((await style('PLC1_nodata', 'opacity')) !== '0') throw new Error('no-data layer shown with the link up');
    log('STEP tank and pressure follow the plant');

    // The readings written every second to the SQLite file come back as a chart under the drawing.
    await waitFor('readings charted', () => page.evaluate(() => {
      const c = window.readingsChart;
      if (!c || c.data.labels.length < 2) return false;
      const level = c.data.datasets[0].data, pressure = c.data.datasets[1].data;
      return level.every((v) => v === 50) && pressure.every((v) => v === 3);
    }), 30000);
    const inked = await page.evaluate(() => {
      const canvas = document.getElementById('readings_chart');
      const px = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
      let n = 0;
      for (let i = 3; i < px.length; i += 4) if (px[i] !== 0) n++;
      return n;
    });
    if (inked < 1000) throw new Error('readings chart not drawn (' + inked + ' pixels)');
    log('STEP readings from the database charted');

    // A number dialog takes only numbers.
    await page.click('#Level_Setpoint');
    await page.fill('#nameti', 'abc');
    await page.click('.ui-dialog-buttonpane button:has-text("Записать")');
    await waitFor('number asked for', async () => (await page.textContent('#labelti')).includes('введите число'), 3000);
    if (commands.length) throw new Error('a text was sent: ' + commands.join(' | '));
    await page.fill('#nameti', '75,5');
    await page.click('.ui-dialog-buttonpane button:has-text("Записать")');
    await waitFor('set-point sent', async () => commands.includes('control.php Level_Setpoint&75.5'), 3000);
    log('STEP set-point dialog sends only numbers');

    log('KILL_PLANT');
    await nextLine();
    await waitFor('no-data layer', async () => (await style('PLC1_nodata', 'opacity')) === '1', 30000);
    await waitFor('level shown as missing', async () => (await page.textContent('#Tank_Level')) === '??', 10000);
    await waitFor('link alarm', async () => page.evaluate(async () => {
      const r = await fetch('alarms.json', { cache: 'no-store' });
      return r.ok && ((await r.json()).records || []).some((x) => x.Zagolovok === 'Нет связи с ПЛК1');
    }), 5000);
    log('STEP no-data state and link alarm shown');

    // The pump's button is still there, and refuses while the device does not answer.
    const sent = commands.length;
    await page.mouse.click(...(await page.evaluate(() => {
      const r = document.getElementById('Pump1_Cmd_on').getBoundingClientRect();
      return [r.x + r.width / 2, r.y + r.height / 2];
    })));
    await waitFor('refusal', async () => (await page.textContent('#label2')).includes('Нет связи с ПЛК1'), 3000);
    if (await page.$('.ui-dialog-buttonpane button:visible:has-text("Включить")')) throw new Error('switch offered without data');
    await page.waitForTimeout(500);
    if (commands.length !== sent) throw new Error('command sent while the link is down: ' + commands.slice(sent).join(' | '));
    await page.click('.ui-dialog-buttonpane button:has-text("Закрыть")');
    log('STEP command refused while the link is down');

    const shot = path.join(env.SHOT_DIR, 'demo_no_data.png');
    await page.screenshot({ path: shot, fullPage: true });
    log('SCREENSHOT ' + shot);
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
