// Drives Debian's chromium against the demo project's mimic page (the daemon and the demo
// plant run in the GoogleTest that starts this script). Settings from the environment:
//   MIMIC_URL, DEMO_USER, DEMO_PASS, SHOT_DIR
// Prints one line per step. Lines for the GoogleTest, each answered by one line on stdin:
//   "PLANT <command>" (a command for the plant's stdin; the answer is the plant's),
//   "KILL_PLANT", "STOP_DAEMON", "START_DAEMON".
// Ends with "PASS" (exit 0) or "FAIL <why>" (exit 1).
'use strict';
const path = require('path');
const readline = require('readline');
const { log, waitFor, launch } = require('./browser_util');

const env = process.env;
const stdinLines = readline.createInterface({ input: process.stdin });
const nextLine = () => new Promise((resolve) => stdinLines.once('line', resolve));
async function ask(line) {
  log(line);
  return nextLine();
}
async function plant(command) {
  const answer = await ask('PLANT ' + command);
  if (answer !== 'OK') throw new Error('plant: ' + command + ': ' + answer);
}

const YELLOW = 'rgb(249, 168, 37)', GREEN = 'rgb(46, 125, 50)';

async function main() {
  const browser = await launch();
  const pageErrors = [];
  try {
    const ctx = await browser.newContext({ httpCredentials: { username: env.DEMO_USER, password: env.DEMO_PASS },
      viewport: { width: 900, height: 900 } });
    ctx.setDefaultTimeout(5000);
    const page = await ctx.newPage();
    page.on('pageerror', (e) => pageErrors.push(e.message));
    const commands = [];
    page.on('request', (r) => { if (r.method() === 'POST') commands.push(r.url().replace(/^.*\//, '') + ' ' + r.postData()); });
    const attr = (id, name) => page.evaluate(([i, n]) => document.getElementById(i).getAttribute(n), [id, name]);
    const style = (id, name) => page.evaluate(([i, n]) => getComputedStyle(document.getElementById(i))[n], [id, name]);
    const text = (sel) => page.textContent(sel);
    const lit = async (id) => (await style(id, 'opacity')) === '1';
    const alarmRows = () => page.evaluate(() => Array.from(document.querySelectorAll('#alarm_rows tr'))
      .map((tr) => Array.from(tr.cells).map((c) => c.textContent)));
    const level = async () => parseFloat(await text('#Tank_Level'));
    const clickCentre = async (id) => page.mouse.click(...(await page.evaluate((i) => {
      const r = document.getElementById(i).getBoundingClientRect();
      return [r.x + r.width / 2, r.y + r.height / 2];
    }, id)));

    await page.goto(env.MIMIC_URL);
    // The plant stands at 50 % and 3 bar: the tank is half full, the pressure in its normal colour.
    await waitFor('level on the page', async () => (await text('#Tank_Level')) === '50', 8000);
    await waitFor('tank filled to the level', async () => Math.abs(parseFloat(await attr('Tank_fill', 'height')) - 128) < 0.5, 3000);
    await waitFor('pressure in its normal colour', async () => (await style('Pressure', 'fill')) === GREEN, 3000);
    if ((await style('PLC1_nodata', 'opacity')) !== '0') throw new Error('no-data layer shown with the link up');
    log('STEP tank and pressure follow the plant');

    // The summary from the script-backed feed stands under the drawing, not on it.
    await waitFor('summary', async () => /уровень 50\.0 %, давление 3\.00 бар, насос 1 стоит, режим авто/.test(await text('#station_summary')), 8000);
    const boxes = await page.evaluate(() => [document.querySelector('#scheme_box svg'), document.getElementById('station_summary')]
      .map((e) => { const r = e.getBoundingClientRect(); return { top: r.top, bottom: r.bottom }; }));
    if (boxes[1].top < boxes[0].bottom) throw new Error('summary overlaps the drawing: ' + JSON.stringify(boxes));
    log('STEP summary under the drawing');

    // The readings written every second to the SQLite file come back as a chart under the drawing.
    await waitFor('readings charted', () => page.evaluate(() => {
      const c = window.readingsChart;
      if (!c) return false;
      const level = c.data.datasets[0].data.filter((v) => v !== null);
      const pressure = c.data.datasets[1].data.filter((v) => v !== null);
      return level.length >= 2 && level.every((v) => v === 50) && pressure.every((v) => v === 3);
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

    // A number dialog takes only numbers; the set-point goes to the plant and comes back.
    await page.click('#Level_Setpoint');
    await page.fill('#nameti', 'abc');
    await page.click('.ui-dialog-buttonpane button:has-text("Записать")');
    await waitFor('number asked for', async () => (await text('#labelti')).includes('введите число'), 3000);
    if (commands.length) throw new Error('a text was sent: ' + commands.join(' | '));
    await page.fill('#nameti', '75,5');
    await page.click('.ui-dialog-buttonpane button:has-text("Записать")');
    await waitFor('set-point sent', async () => commands.includes('control.php Level_Setpoint&75.5'), 3000);
    await waitFor('set-point back from the plant', async () => (await text('#Level_Setpoint')) === '75.5', 10000);
    log('STEP set-point dialog sends only numbers, the plant takes it');

    // An alarm: the pressure above its warning limit takes its colour, stands in the list and
    // sounds the siren until it is acknowledged.
    await plant('set hr 1 700');
    await waitFor('pressure in its warning colour', async () => (await style('Pressure', 'fill')) === YELLOW, 5000);
    await waitFor('pressure alarm listed', async () => (await alarmRows()).some((r) =>
      r[1] === 'Давление на выходе, бар' && r[2] === 'Верхний предупредительный диапазон' && r[3] === '7' &&
      r[4] === 'не квитирована' && r[0] !== ''), 5000);
    await waitFor('siren lit', () => lit('Siren_on'), 3000);
    if (!(await text('#alarm_summary')).includes('активных 1, неквитированных 1')) throw new Error('alarm summary: ' + await text('#alarm_summary'));
    await page.click('#btn_kvitir');
    await waitFor('acknowledgement said what it acknowledged', async () =>
      /^Квитировано в \d\d:\d\d:\d\d: Давление на выходе, бар — Верхний предупредительный диапазон \(/.test(await text('#kvitir_result')), 3000);
    await waitFor('alarm acknowledged', async () => (await alarmRows()).some((r) => r[1] === 'Давление на выходе, бар' && r[4] === 'квитирована'), 5000);
    await waitFor('siren off', async () => !(await lit('Siren_on')), 3000);
    // Back to norm: the entry waits to be acknowledged again, the siren stays off (nothing is active).
    await plant('set hr 1 300');
    await waitFor('alarm back in norm', async () => (await alarmRows()).some((r) =>
      r[1] === 'Давление на выходе, бар' && r[2] === 'норма (снята)' && r[4] === 'не квитирована'), 5000);
    await page.waitForTimeout(2500);
    if (await lit('Siren_on')) throw new Error('siren lit with no alarm active');
    await page.click('#btn_kvitir');
    await waitFor('list empty', async () => (await text('#alarm_summary')) === 'Активных аварий нет', 5000);
    log('STEP alarm listed, siren, acknowledgement shown');

    // Auto mode: below set-point - 5 the plant starts the pump, above set-point + 5 it stops it.
    if (!(await lit('Auto_Mode_on'))) throw new Error('auto mode not shown on');
    await plant('set hr 0 650');
    await plant('run');
    await waitFor('pump started by the auto mode', () => lit('Pump1_Run_on'), 10000);
    let highest = 0;
    await waitFor('pump stopped by the auto mode', async () => {
      highest = Math.max(highest, await level());
      return lit('Pump1_Run_off');
    }, 60000);
    const stoppedAt = await level();
    await page.waitForTimeout(3000);
    const after = await level();
    await plant('freeze');
    if (stoppedAt < 80 || highest > 81.5 || after > stoppedAt) {
      throw new Error('auto mode did not hold 70.5..80.5: stopped at ' + stoppedAt + ', highest ' + highest + ', then ' + after);
    }
    if (commands.some((c) => c.startsWith('control.php Pump1_Cmd'))) throw new Error('the page switched the pump');
    log('STEP auto mode holds the level (pump stopped at ' + stoppedAt + ', highest ' + highest + ')');

    // The plant gone: the no-data layer, the link alarm, the summary without data, a gap in the chart.
    log('KILL_PLANT');
    await nextLine();
    await waitFor('no-data layer', async () => (await style('PLC1_nodata', 'opacity')) === '1', 30000);
    await waitFor('level shown as missing', async () => (await text('#Tank_Level')) === '??', 10000);
    await waitFor('link alarm listed', async () => (await alarmRows()).some((r) =>
      r[1] === 'Нет связи с ПЛК1' && r[2] === 'Авария' && r[4] === 'не квитирована'), 5000);
    await waitFor('siren lit for the link alarm', () => lit('Siren_on'), 3000);
    await waitFor('summary without data', async () =>
      /уровень нет данных, давление нет данных, насос 1 нет данных, режим нет данных/.test(await text('#station_summary')), 8000);
    await waitFor('gap in the chart', () => page.evaluate(() => {
      const c = window.readingsChart, d = c && c.data.datasets[0].data;
      return !!d && d.length > 2 && d[d.length - 1] === null && d.some((v) => v !== null) && c.options.spanGaps === false;
    }), 20000);
    log('STEP no-data state, link alarm, summary and chart gap');

    // The pump's button is still there, and refuses while the device does not answer.
    let sent = commands.length;
    await clickCentre('Pump1_Cmd_on');
    await waitFor('refusal', async () => (await text('#label2')).includes('Нет связи с ПЛК1'), 3000);
    if (await page.$('.ui-dialog-buttonpane button:visible:has-text("Включить")')) throw new Error('switch offered without data');
    await page.waitForTimeout(500);
    if (commands.length !== sent) throw new Error('command sent while the link is down: ' + commands.slice(sent).join(' | '));
    await page.click('.ui-dialog-buttonpane button:has-text("Закрыть")');
    log('STEP command refused while the link is down');
    const shot = path.join(env.SHOT_DIR, 'demo_no_data.png');
    await page.screenshot({ path: shot, fullPage: true });
    log('SCREENSHOT ' + shot);

    // The daemon gone: the page greys out and says so, dialogs refuse, until it answers again.
    await ask('STOP_DAEMON');
    await waitFor('page greyed out', () => page.evaluate(() => document.body.classList.contains('no-feed')), 10000);
    if (!(await page.isVisible('#feed_state')) || !(await text('#feed_state')).includes('НЕТ ДАННЫХ')) throw new Error('no "no data" banner');
    if ((await style('PLC1_Link_off', 'opacity')) !== '0' || (await text('#Level_Setpoint')) !== '??') throw new Error('values still shown');
    if (!(await page.evaluate(() => getComputedStyle(document.querySelector('#scheme_box svg')).filter)).includes('grayscale')) {
      throw new Error('drawing not grey');
    }
    sent = commands.length;
    await clickCentre('Level_Setpoint');
    await waitFor('refusal without the server', async () => /нет связи с сервером/i.test(await text('#label2')), 3000);
    await page.click('.ui-dialog-buttonpane button:has-text("Закрыть")');
    if (commands.length !== sent) throw new Error('command sent without the server');
    await waitFor('alarm list without data', async () => (await text('#alarm_summary')).includes('нет данных'), 5000);
    const shot2 = path.join(env.SHOT_DIR, 'demo_no_server.png');
    await page.screenshot({ path: shot2, fullPage: true });
    log('STEP page greyed out without the server');
    log('SCREENSHOT ' + shot2);
    await ask('START_DAEMON');
    await waitFor('page live again', () => page.evaluate(() => !document.body.classList.contains('no-feed')), 30000);
    await waitFor('values back', async () => (await style('PLC1_nodata', 'opacity')) === '1' && (await text('#Level_Setpoint')) === '??', 10000);
    log('STEP page live again once the server answers');

    // The report page of the mimic server: styled, its links lead to pages this server has.
    const report = await ctx.newPage();
    report.on('pageerror', (e) => pageErrors.push(e.message));
    await report.goto(env.MIMIC_URL + 'arch.php');
    const header = await report.evaluate(() => getComputedStyle(document.querySelector('header')).backgroundColor);
    if (header !== 'rgb(31, 58, 90)') throw new Error('report page not styled (header ' + header + ')');
    const links = await report.evaluate(() => Array.from(document.querySelectorAll('a'))
      .filter((a) => a.getClientRects().length && getComputedStyle(a).pointerEvents !== 'none').map((a) => a.getAttribute('href')));
    for (const href of new Set(links)) {
      const status = await report.evaluate(async (h) => (await fetch(h, { cache: 'no-store' })).status, href);
      if (status !== 200) throw new Error('report page links to ' + href + ' (' + status + ')');
    }
    log('STEP report page styled, links only to pages of this server: ' + [...new Set(links)].join(' '));
    const icon = await page.evaluate(async () => {
      const l = document.querySelector('link[rel="icon"]');
      const r = l && await fetch(l.href, { cache: 'no-store' });
      return r ? r.status + ' ' + r.headers.get('content-type') : 'none';
    });
    if (icon !== '200 image/svg+xml') throw new Error('page icon: ' + icon);
    log('STEP page icon served');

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
