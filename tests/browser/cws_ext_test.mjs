#!/usr/bin/env node
// Browser test of the CW skimmer panel: headless Chromium (through playwright-core) on the
// listener's page against the real sondrel on a simulated board with three keyed carriers.
//   node cws_ext_test.mjs CASE
// Environment: SONDREL_BINARY, SONDREL_SOURCE_DIR, SONDREL_NPM_DIR (playwright-core),
// SONDREL_ARTIFACTS (screenshots). Exit 0 pass, 1 fail, 77 skipped (the reason on one line).
import fs from 'node:fs';
import path from 'node:path';
import { env, check, until_every, page_opener, run_case } from './common.mjs';

const until = until_every(200);

// Tones of an upper sideband tuned to 7030 kHz.
const SIGS = [
   { hz: 600, wpm: 15, text: 'CQ DE DL1ABC K' },
   { hz: 900, wpm: 18, text: 'VVV DE OK2XYZ' },
   { hz: 1400, wpm: 22, text: 'QRZ DE G4ABC' },
];
const scene = {
   noise_dbm: -125,
   signals: SIGS.map((s) => ({ kind: 'cw', freq_khz: 7030 + s.hz / 1000, dbm: -72, wpm: s.wpm, text: s.text })),
};

const open_page = page_opener({ warnings: true, failed: true, http: true });

const cases = {};

// Each carrier's text shows on a row at its tone; a click on a row tunes to that signal.
cases.SkimmerShowsEachTextAtItsFrequency = async ({ server, browser }) => {
   const page = await open_page(browser, server.url + '?f=7030usb&z=10');
   await page.click('#rxui-start-btn');
   await until(() => page.evaluate(() => rxui_page.ch >= 0 && rxui_page.snd && rxui_page.snd.authed), 'a channel', 15000);
   await until(() => page.evaluate(() => !!document.querySelector('#rxui-ext option[value="CW_skimmer"]')),
      'the extension menu', 15000);
   // A fixed gain: the AGC would key every lane with the strongest carrier.
   await page.evaluate(() => { rxui_page.agc = false; rxui_page.man_gain = 40; rxui_page.send_agc(); });
   await page.selectOption('#rxui-ext', 'CW_skimmer');
   await until(() => page.isVisible('#cws-table'), 'the skimmer panel', 10000);
   const rows = await until(() => page.evaluate((sigs) => {
      const rs = [...document.querySelectorAll('#cws-rows tr')].map((r) => ({
         hz: Number(r.dataset.hz), text: r.querySelector('.cws-txt').textContent.replace(/\s+/g, ' '),
         wpm: parseInt(r.querySelector('.cws-wpm').textContent, 10),
      }));
      const all = sigs.every((s) => rs.some((r) => Math.abs(r.hz - s.hz) <= 47 && r.text.includes(s.text)));
      return all ? rs : null;
   }, SIGS), 'each text on a row at its tone', 100000, 500);
   for (const r of rows) console.log(String(r.hz).padStart(5) + ' Hz ' + r.wpm + ' wpm [' + r.text + ']');
   for (const s of SIGS) {
      const r = rows.find((x) => Math.abs(x.hz - s.hz) <= 47 && x.text.includes(s.text));
      check(Math.abs(r.wpm - s.wpm) <= 4, s.hz + ' Hz: the speed near ' + s.wpm + ' wpm (' + r.wpm + ')');
   }
   const first = await page.evaluate(() => Number(document.querySelector('#cws-rows tr').dataset.hz));
   console.log('newest row on top: ' + first + ' Hz');

   fs.mkdirSync(env.SONDREL_ARTIFACTS, { recursive: true });
   const file = path.join(env.SONDREL_ARTIFACTS, 'ext-cws-1280x800.png');
   await page.screenshot({ path: file });
   console.log('screenshot: ' + file);

   // The row at 1400 Hz: its signal goes to the middle of the 300..2700 Hz passband.
   const hz = rows.find((x) => Math.abs(x.hz - 1400) <= 47 && x.text.includes('QRZ')).hz;
   await page.click('#cws-rows tr[data-hz="' + hz + '"]');
   const t = await page.evaluate(() => ({ f: rxui_page.freq_khz, lo: rxui_page.lo, hi: rxui_page.hi, mode: rxui_page.mode }));
   const want = 7030 + hz / 1000 - (t.lo + t.hi) / 2000;
   check(t.mode === 'usb' && Math.abs(t.f - want) < 0.011, 'the click tunes to ' + want.toFixed(3) + ' kHz: ' + JSON.stringify(t));
   check(page.problems.length === 0, 'no console errors or failed requests:\n  ' + page.problems.join('\n  '));
};

process.exitCode = await run_case(cases, {
   server: () => ({ prefix: 'sondrel-cws-', scene, ready_path: null, poll_ms: 200 }),
   watchdog_ms: 160000, no_chromium_skips: true,
});
