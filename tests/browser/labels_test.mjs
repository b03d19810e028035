#!/usr/bin/env node
// Browser tests of the frequency labels: headless Chromium (playwright-core) against the real
// sondrel on a simulated board root of its own, with a dx.json of its own.
//   node labels_test.mjs CASE
// Environment as tests/browser/client_test.mjs. Exit 0 pass, 1 fail, 77 skipped.
import fs from 'node:fs';
import path from 'node:path';
import { env, check, until, ADMIN_PASSWORD as PASSWORD, admin_host, page_opener, need, run_case } from './common.mjs';
import { dx_json, dx_line } from './labels_fixture.mjs';

const LABELS = [
   dx_line(5000, 'AM', 'Time Five', 'standard time'),
   dx_line(7300, 'AM', 'Broadcast 41m'),
   dx_line(10000, 'CW', 'Carrier Ten', '', '"lo":400, "hi":600'),
   dx_line(14200, 'USB', 'Twenty metres'),
];

const scene = { noise_dbm: -125, signals: [
   { kind: 'carrier', freq_khz: 10000, dbm: -50 }, { kind: 'am', freq_khz: 7300, dbm: -60, tone_hz: 1000, depth: 0.5 }] };

// The listener's page, started, with the waterfall running.
const open_started = page_opener({ start: true });
async function open_page(browser, url) {
   const page = await open_started(browser, url);
   await need(page, () => rxui_page.wf_lines > 3, 'waterfall lines', 15000, 'the server sends no waterfall frames');
   return page;
}

// The labels shown: text and where they are on the page.
const shown = (page) => page.evaluate(() => [...document.querySelectorAll('.rxui-dx-label')].map((e) => {
   const r = e.getBoundingClientRect();
   return { text: e.textContent, x: r.left + r.width / 2, top: r.top, bottom: r.bottom, f: Number(e.dataset.f) };
}));

const cases = {};

// Every label of the full-band view is drawn over the top of the waterfall, at its frequency.
cases.LabelsAppearOverTheWaterfall = async ({ server, browser }) => {
   const page = await open_page(browser, server.url);
   const labels = await until(async () => { const l = await shown(page); return l.length === 4 && l; },
      'four labels on the page', 10000);
   const wf = await page.evaluate(() => {
      const r = document.getElementById('rxui-waterfall').getBoundingClientRect();
      return { left: r.left, top: r.top, bottom: r.bottom, width: r.width };
   });
   for (const l of labels) {
      check(l.top >= wf.top && l.bottom <= wf.bottom, l.text + ' lies over the waterfall');
      const want = await page.evaluate((f) => rxui_page.khz_to_px(f), l.f) * wf.width / 1024 + wf.left;
      check(Math.abs(l.x - want) < 2, l.text + ' at its frequency (' + l.x + ' vs ' + want + ')');
   }
   check(labels.map((l) => l.text).join('|') === 'Time Five|Broadcast 41m|Carrier Ten|Twenty metres', 'names in order');
   fs.mkdirSync(env.SONDREL_ARTIFACTS, { recursive: true });
   await page.screenshot({ path: path.join(env.SONDREL_ARTIFACTS, 'labels-1280x800.png') });
   check(page.problems.length === 0, 'no console errors: ' + page.problems.join('; '));
};

// A click on a label tunes the receiver to it, in the label's mode and passband; the server
// follows (the users list shows the new frequency).
cases.ClickingALabelTunes = async ({ server, browser }) => {
   const page = await open_page(browser, server.url);
   await until(async () => (await shown(page)).length === 4, 'the labels', 10000);
   await page.click('.rxui-dx-label >> text=Carrier Ten');
   const st = await page.evaluate(() => ({ f: rxui_page.freq_khz, mode: rxui_page.mode, lo: rxui_page.lo, hi: rxui_page.hi }));
   check(st.f === 10000 && st.mode === 'cw' && st.lo === 400 && st.hi === 600, 'tuned to the label: ' + JSON.stringify(st));
   await page.click('.rxui-dx-label >> text=Twenty metres');
   const st2 = await page.evaluate(() => ({ f: rxui_page.freq_khz, mode: rxui_page.mode }));
   check(st2.f === 14200 && st2.mode === 'usb', 'tuned to the second label: ' + JSON.stringify(st2));
   // The next-label button steps to the label above.
   await page.click('#rxui-sec-dx button[title="previous label"]');
   await until(() => page.evaluate(() => rxui_page.freq_khz === 10000), 'stepped down to 10000 kHz', 5000);
   // A name filter leaves only what matches.
   await page.fill('#rxui-dx-f-ident', 'metres');
   await page.press('#rxui-dx-f-ident', 'Enter');
   await until(async () => { const l = await shown(page); return l.length === 1 && l[0].text === 'Twenty metres'; },
      'only the filtered label', 5000);
   check(page.problems.length === 0, 'no console errors: ' + page.problems.join('; '));
};

// The EiBi schedule's type switches, named by their kinds: the built-in list shows its time
// stations (type 18); switching that type off leaves none, and the request carries the mask.
cases.EibiTypeSwitches = async ({ server, browser }) => {
   const page = await open_page(browser, server.url);
   await until(async () => (await shown(page)).length === 4, 'the stored labels', 10000);
   check(!(await page.isVisible('#rxui-dx-eibi-18')), 'no EiBi switches for the stored list');
   await page.selectOption('#rxui-dx-db', '1');
   await page.waitForSelector('#rxui-dx-eibi-18', { state: 'visible', timeout: 5000 });
   const names = await page.evaluate(() => [...document.querySelectorAll('#rxui-dx-eibi label')].map((l) => l.textContent.trim()));
   check(names.length === 12 && names[0] === 'broadcast' && names[2] === 'time' && !names.some((n) => /^T\d/.test(n)),
      'the switches named by type: ' + names.join(', '));
   const eibi = await until(async () => { const l = await shown(page); return l.length && !l.some((x) => x.text === 'Time Five') && l; },
      'EiBi labels', 10000);
   check(eibi.length > 0, 'EiBi labels shown');
   await page.evaluate(() => {
      const ws = rxui_page.wf; const orig = ws.send.bind(ws);
      window.dx_sent = [];
      ws.send = (t) => { window.dx_sent.push(t); return orig(t); };
   });
   await page.uncheck('#rxui-dx-eibi-18');
   await until(async () => (await shown(page)).length === 0, 'no labels with the time type off', 5000);
   const cmds = await page.evaluate(() => window.dx_sent.filter((t) => t.startsWith('SET MARKER')));
   check(cmds.length && cmds[cmds.length - 1].includes('eibi_types_mask=0xffb'), 'the mask sent: ' + cmds.join(' | '));
   await page.check('#rxui-dx-eibi-18');
   await until(async () => (await shown(page)).length === eibi.length, 'the EiBi labels back', 5000);
   check(page.problems.length === 0, 'no console errors: ' + page.problems.join('; '));
};

// The label editor with an administrator's rights on the listener page: a new label shows
// on the scale and lands in dx.json; deleting it takes it away again.
cases.LabelEditorAddsAndDeletes = async ({ server, browser }) => {
   const page = await open_page(browser, server.url);
   await until(async () => (await shown(page)).length === 4, 'the labels', 10000);
   // The page's sockets share an administrator's login made on one of them.
   await page.evaluate((pw) => rxui_page.wf.send('SET auth t=admin p=' + norva.encode(pw)), PASSWORD);
   await until(() => /PWD W\/F admin (ACCEPTED|ALLOWED)/.test(server.log), 'the admin login', 5000);
   await page.click('#rxui-sec-dx button[title="new label"]');
   await page.waitForSelector('#rxui-dx-e-freq', { state: 'visible', timeout: 5000 });
   await page.fill('#rxui-dx-e-freq', '12345');
   await page.selectOption('#rxui-dx-e-mode', 'usb');
   await page.fill('#rxui-dx-e-ident', 'Editor Test');
   await page.fill('#rxui-dx-e-notes', 'made in the browser');
   await page.click('#norva-modal-box button >> text=Save');
   const added = await until(async () => { const l = await shown(page); return l.find((x) => x.text === 'Editor Test'); },
      'the new label on the scale', 10000);
   check(Math.abs(added.f - 12345) < 0.01, 'at its frequency: ' + added.f);
   const dx = path.join(server.root, 'root/config/dx.json');
   check(fs.readFileSync(dx, 'utf8').includes('[12345.00, "USB", "Editor Test", "made in the browser"'),
      'saved in dx.json: ' + fs.readFileSync(dx, 'utf8'));
   // Right-click opens it in the editor; delete.
   await page.click('.rxui-dx-label >> text=Editor Test', { button: 'right' });
   await page.click('#norva-modal-box button >> text=Delete');
   await until(async () => { const l = await shown(page); return l.length === 4 && !l.some((x) => x.text === 'Editor Test'); },
      'the label gone from the scale', 10000);
   check(!fs.readFileSync(dx, 'utf8').includes('Editor Test'), 'gone from dx.json');
   check(page.problems.length === 0, 'no console errors: ' + page.problems.join('; '));
};

process.exitCode = await run_case(cases, {
   server: (name) => {
      // The editor needs an administrator, who is local only on the machine's own address.
      const host = name === 'LabelEditorAddsAndDeletes' ? admin_host() : '';
      return { prefix: 'sondrel-labels-', host, admin: host ? { admin_password: PASSWORD } : null, scene,
         files: { 'root/config/dx.json': dx_json(LABELS) } };
   },
});
