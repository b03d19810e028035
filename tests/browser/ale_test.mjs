#!/usr/bin/env node
// Browser test of the ALE 2G panel: headless Chromium (through playwright-core) on the
// listener's page against the real sondrel on a simulated board whose scene plays a call
// made by our generator (tools/ale_gen.py) as an upper sideband on 7102 kHz.
//   node ale_test.mjs CASE
// Environment: SONDREL_BINARY, SONDREL_SOURCE_DIR, SONDREL_NPM_DIR (playwright-core),
// SONDREL_ARTIFACTS (screenshots). Exit 0 pass, 1 fail, 77 skipped (the reason on one line).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { env, check, until_every, page_opener, run_case } from './common.mjs';

const until = until_every(200);
const open_page = page_opener({ warnings: true, failed: true, http: true });

// A call, its response and the acknowledgement, with a message in the last.
function recording() {
   const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ale-gen-'));
   const file = path.join(dir, 'ale.wav');
   execFileSync('/usr/bin/python3', [path.join(env.SONDREL_SOURCE_DIR, 'tools/ale_gen.py'), file, '--base', '750',
      '--gap', '0.8', '--lead', '1', '--tail', '4', '--tx', 'TO:BBB TO:BBB TO:BBB TIS:AAA', '--tx', 'TO:AAA TIS:BBB',
      '--tx', 'TO:BBB CMD:HEL DATA:LO%20 REP:ALL TIS:AAA'], { stdio: 'ignore' });
   const b = fs.readFileSync(file);
   fs.rmSync(dir, { recursive: true, force: true });
   return b;
}

async function open_panel(browser, server, query) {
   const page = await open_page(browser, server.url + query);
   await page.click('#rxui-start-btn');
   await until(() => page.evaluate(() => rxui_page.ch >= 0 && rxui_page.snd && rxui_page.snd.authed), 'a channel', 15000);
   await until(() => page.evaluate(() => !!document.querySelector('#rxui-ext option[value="ALE_2G"]')),
      'the extension menu', 15000);
   await page.selectOption('#rxui-ext', 'ALE_2G');
   await until(() => page.isVisible('#ale-log'), 'the ALE panel', 10000);
   await until(() => page.evaluate(() => document.querySelectorAll('#ale-chans .ale-chan').length > 0), 'the channels', 10000);
   return page;
}

const log_text = (page) => page.evaluate(() => [...document.querySelectorAll('#ale-log .ale-line')].map((l) => l.textContent));

const cases = {};

// Picking the 40 m channel of the list tunes the page; every event of the handshake shows,
// coloured, in "every event" mode.
cases.PanelShowsTheCallsEvents = async ({ server, browser }) => {
   const page = await open_panel(browser, server, '?f=7000usb&z=10');
   await page.selectOption('#ale-mode', '2');
   await page.click('#ale-chans .ale-chan[data-khz="7102"]');
   const t = await page.evaluate(() => ({ f: rxui_page.freq_khz, lo: rxui_page.lo, hi: rxui_page.hi, mode: rxui_page.mode }));
   check(t.mode === 'usb' && Math.abs(t.f - 7102.69) < 0.001 && t.lo === 50 && t.hi === 2100,
      'the channel tunes 690 Hz above 7102 kHz in USB: ' + JSON.stringify(t));
   check(await page.evaluate(() => document.getElementById('ale-freq').textContent) === '7102.00 kHz', 'the channel shown');
   const want = ['[Call] [From: AAA] [To: BBB]', '[Call ACK] [From: BBB] [To: AAA]', '[Call EST] [From: AAA] [To: BBB]',
      '[MSG] [AMD: "HELLO ALL"]'];
   const lines = await until(async () => {
      const l = await log_text(page);
      return want.every((w) => l.some((x) => x.includes(w))) ? l : null;
   }, 'the handshake and its message in the log', 60000, 500);
   for (const l of lines) console.log('  ' + l);
   check(lines.every((l) => /^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d 7102\.69\] /.test(l)), 'each line stamped with the date and frequency');
   check(!lines.some((l) => l.includes('\x1b')), 'no colour codes left in the text');
   const cls = await page.evaluate(() => ({
      call: !!document.querySelector('#ale-log .ale-call'), cmd: !!document.querySelector('#ale-log .ale-cmd') }));
   check(cls.call && cls.cmd, 'calls and messages are coloured: ' + JSON.stringify(cls));
   await until(() => page.evaluate(() => /^(call established|receiving)/.test(document.getElementById('ale-state').textContent)),
      'the state', 20000);
   check(page.problems.length === 0, 'no console errors or failed requests:\n  ' + page.problems.join('\n  '));
   fs.mkdirSync(env.SONDREL_ARTIFACTS, { recursive: true });
   for (const [w, h] of [[1280, 800], [390, 844]]) {
      await page.setViewportSize({ width: w, height: h });
      const file = path.join(env.SONDREL_ARTIFACTS, 'ext-ale-' + w + 'x' + h + '.png');
      await page.screenshot({ path: file });
      console.log('screenshot: ' + file);
   }
   // Mode 0 after a clear: one line per handshake (its last stage) and the message.
   await page.setViewportSize({ width: 1280, height: 800 });
   await page.selectOption('#ale-mode', '0');
   await page.click('#ale-clear');
   // A handshake under way at the clear, or one whose words a starved server lost (its last
   // stage seen is then an earlier one, rightly), may show another stage last: the case waits
   // for a whole handshake, from one EST to the next, heard without loss. A mode 0 that showed
   // every stage would never give one.
   let seen = [];
   const whole = (l) => {
      const est = l.flatMap((x, i) => (x.includes('[Call EST]') ? [i] : []));
      for (let k = 1; k < est.length; k++) {
         const w = l.slice(est[k - 1] + 1, est[k] + 1);
         if (w.some((x) => x.includes('AMD')) && !w.some((x) => /\[Call( ACK)?\]/.test(x))) return w;
      }
      return null;
   };
   const compact = await until(async () => {
      seen = await log_text(page);
      return whole(seen);
   }, 'a whole handshake in the compact log', 120000, 500).catch((e) => {
      console.log(seen.join('\n') + '\n' + server.log.split('\n').filter((l) => /ALE|SEQ/.test(l)).slice(-30).join('\n'));
      throw e;
   });
   check(!compact.some((l) => l.includes('[CMD]')), 'mode 0 shows no plain commands:\n  ' + compact.join('\n  '));
};

// A scan over the net's channels with 10 s on each (the recording is quiet for 5 s of its
// 11) stops on the channel with the signal and stays there while it is heard.
cases.ScanStopsOnTheActiveChannel = async ({ server, browser }) => {
   const page = await open_panel(browser, server, '?f=5357.63usb&z=10');
   await page.selectOption('#ale-dwell', '10');
   await page.click('#ale-scan');
   await until(() => page.evaluate(() => /^receiving on 7102\.00/.test(document.getElementById('ale-state').textContent)),
      'the scan to stop where the signal is', 30000, 300);
   const seen = [];
   for (let i = 0; i < 8; i++) {
      seen.push(await page.evaluate(() => rxui_page.freq_khz));
      await new Promise((r) => setTimeout(r, 500));
   }
   check(seen.every((f) => Math.abs(f - 7102.69) < 0.001), 'the scan holds on 7102 kHz: ' + seen.join(' '));
   check(await page.evaluate(() => document.querySelector('#ale-chans .norva-sel').dataset.khz) === '7102', 'its channel marked');
   await page.click('#ale-scan');
   check(page.problems.length === 0, 'no console errors or failed requests:\n  ' + page.problems.join('\n  '));
};

process.exitCode = await run_case(cases, {
   server: () => ({
      prefix: 'sondrel-ale-', ready_path: null, poll_ms: 200,
      scene: { noise_dbm: -125, signals: [{ kind: 'file', mod: 'usb', path: 'ale.wav', freq_khz: 7102, dbm: -70 }] },
      files: { 'sim/ale.wav': recording() },
   }),
   watchdog_ms: 240000, no_chromium_skips: true,
});
