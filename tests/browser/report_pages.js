// Drives Debian's chromium against a running dedirar: the chart feed of a day drawn by the
// pinned Chart.js 2.9.4 on a page of the test's web_main, and classic pages with their style
// sheets. Started by the report-page GoogleTest, which owns the daemon. Settings come from the
// environment:
//   CHART_URL     http://127.0.0.1:<mimic port>/chart_page.html?<day and rh[]= items>
//   CLASSIC_URL   http://127.0.0.1:<classic port>/
//   SHOT_DIR      where the screenshots go
// Prints one line per step; ends with "PASS" (exit 0) or "FAIL <why>" (exit 1).
'use strict';
const path = require('path');
const { log, waitFor, launch } = require('./browser_util');

const env = process.env;


// Errors of a page: console errors, uncaught exceptions, failed loads.
function watch(page) {
  const errors = [];
  const own = (u) => !u.endsWith('/favicon.ico');
  page.on('console', (m) => {
    if (m.type() === 'error' && own(m.location().url || '')) errors.push('console: ' + m.text() + ' ' + m.location().url);
  });
  page.on('pageerror', (e) => errors.push('pageerror: ' + e.message));
  page.on('response', (r) => { if (r.status() >= 400 && own(r.url())) errors.push('HTTP ' + r.status() + ' ' + r.url()); });
  page.on('requestfailed', (r) => { if (own(r.url())) errors.push('failed ' + r.url()); });
  return errors;
}

async function chart(browser) {
  const page = await browser.newPage({ viewport: { width: 960, height: 520 } });
  const errors = watch(page);
  await page.goto(env.CHART_URL);
  await waitFor('chart drawn', () => page.evaluate(() => window.chartReady || window.chartError), 15000);
  const info = await page.evaluate(async () => {
    if (window.chartError) return { error: window.chartError };
    const script = await (await fetch('js/Chart.min.js')).text();
    const c = window.chart;
    const canvas = document.getElementById('chart');
    const px = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    let inked = 0;
    for (let i = 3; i < px.length; i += 4) if (px[i] > 0) inked++;
    return {
      version: (script.match(/Chart\.js v([0-9.]+)/) || [])[1],
      type: c.config.type,
      labels: c.data.labels.length,
      sets: c.data.datasets.map((d) => ({ label: d.label, points: d.data.length, gaps: d.data.filter((v) => v === null).length,
        color: d.borderColor, drawn: c.getDatasetMeta(c.data.datasets.indexOf(d)).data.length })),
      title: c.options.title.text,
      inked,
    };
  });
  if (info.error) throw new Error('chart: ' + info.error);
  log('STEP chart ' + JSON.stringify(info));
  if (info.version !== '2.9.4') throw new Error('Chart.js ' + info.version);
  if (info.type !== 'line' || info.sets.length !== 2) throw new Error('chart config ' + JSON.stringify(info));
  if (info.sets[0].label !== 'Уровень' || info.sets[1].label !== 'Давление') throw new Error('labels');
  if (info.sets.some((s) => s.points !== info.labels || s.drawn !== info.labels)) throw new Error('points');
  if (info.sets[1].gaps < 1) throw new Error('the lost readings are not gaps');
  if (info.title !== 'График за 05.07.2023') throw new Error('title ' + info.title);
  if (info.inked < 2000) throw new Error('the canvas is almost empty: ' + info.inked);
  await page.screenshot({ path: path.join(env.SHOT_DIR, 'chart_page.png') });
  if (errors.length) throw new Error('chart page errors: ' + errors.join('; '));
  log('STEP chart drawn by Chart.js 2.9.4 without errors');
  await page.close();
}

async function classic(browser, doc, shot, mustShow) {
  const page = await browser.newPage({ viewport: { width: 1100, height: 700 } });
  const errors = watch(page);
  const sheets = [];
  page.on('response', (r) => { if (r.url().endsWith('.css')) sheets.push(r.status() + ' ' + r.url().replace(/^.*\//, '')); });
  const resp = await page.goto(env.CLASSIC_URL + doc);
  if (resp.status() !== 200) throw new Error(doc + ' answered ' + resp.status());
  const info = await page.evaluate(() => ({
    charset: document.characterSet,
    title: document.title,
    sheets: Array.from(document.styleSheets).map((s) => s.cssRules.length),
    header: getComputedStyle(document.querySelector('header')).backgroundColor,
    current: getComputedStyle(document.querySelector('a.current') || document.body).fontWeight,
    cells: Array.from(document.querySelectorAll('td')).map((t) => t.textContent),
  }));
  log('STEP ' + doc + ' ' + JSON.stringify({ charset: info.charset, title: info.title, sheets: info.sheets,
    header: info.header, cssFiles: sheets }));
  if (info.charset.toLowerCase() !== 'windows-1251') throw new Error('charset ' + info.charset);
  if (info.sheets.length !== 3 || info.sheets.some((n) => n < 1)) throw new Error('style sheets ' + info.sheets);
  if (info.header !== 'rgb(31, 58, 90)') throw new Error('header not styled: ' + info.header);
  for (const text of mustShow)
    if (!info.cells.includes(text)) throw new Error(doc + ' does not show ' + text + ': ' + info.cells.join('|'));
  await page.screenshot({ path: path.join(env.SHOT_DIR, shot), fullPage: true });
  // Old-IE conditional comments name files that are not there; nothing else may fail.
  if (errors.length) throw new Error(doc + ' errors: ' + errors.join('; '));
  await page.close();
}

async function main() {
  const browser = await launch();
  try {
    await chart(browser);
    await classic(browser, 'titek.php', 'classic_titek.png', ['Уровень', 'Давление', '12.35']);
    log('STEP current values styled');
    await classic(browser, 'arch.php?p_year=2023&p_mounth=7&p_day=5', 'classic_arch.png', ['00:00:00', '??', '1.50']);
    log('STEP archive styled');
    log('PASS');
  } finally {
    await browser.close();
  }
}

main().then(() => process.exit(0), (e) => { log('FAIL ' + e.message); process.exit(1); });
