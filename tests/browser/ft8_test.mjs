#!/usr/bin/env node
// Browser test of the FT8/FT4 panel: headless Chromium (through playwright-core) on the
// listener's page against the real sondrel on a simulated board whose scene plays an ft8sim
// recording on 20 m, with the server's slot clock started at the recording's first sample.
//   node ft8_test.mjs CASE
// Environment: SONDREL_BINARY, SONDREL_SOURCE_DIR, SONDREL_NPM_DIR (playwright-core),
// SONDREL_ARTIFACTS (screenshots). Exit 0 pass, 1 fail, 77 skipped (the reason on one line).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { env, check, until_every, page_opener, run_case, admin_host, ADMIN_PASSWORD } from './common.mjs';

const until = until_every(500);

const DIAL_KHZ = 14074;
const SLOT0 = 1798804800;  // a slot boundary (2027-01-01 12:00:00 UTC)
// What the recording holds (tools/make_ft8_test.py), as jt9 reads it.
let expected = [];

function make(args) {
   execFileSync('/usr/bin/python3', [path.join(env.SONDREL_SOURCE_DIR, 'tools/make_ft8_test.py'), ...args], { stdio: 'ignore' });
}

function recording() {
   const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sondrel-ft8-'));
   try {
      make([path.join(dir, 'ft8.wav'), '--wav']);
      const out = execFileSync('jt9', ['-8', '-d', '3', 'ft8.wav'], { cwd: dir }).toString();
      expected = out.split('\n').map((l) => /^\d{6}\s+-?\d+\s+-?[\d.]+\s+\d+\s+~\s+(.*?)\s*$/.exec(l))
         .filter(Boolean).map((m) => m[1].replace(/\s+/g, ' '));
      return fs.readFileSync(path.join(dir, 'ft8.wav'));
   } finally {
      fs.rmSync(dir, { recursive: true, force: true });
   }
}

const open_page = page_opener({ warnings: true, failed: true, http: true });

async function open_panel(page) {
   await page.click('#rxui-start-btn');
   await until(() => page.evaluate(() => rxui_page.ch >= 0 && rxui_page.snd && rxui_page.snd.authed), 'a channel', 15000);
   await until(() => page.evaluate(() => !!document.querySelector('#rxui-ext option[value="FT8"]')), 'the menu', 15000);
   await page.selectOption('#rxui-ext', 'FT8');
   await until(() => page.isVisible('#ft8-lines'), 'the FT8 panel', 10000);
   await until(() => page.evaluate(() => document.getElementById('ft8-state').dataset.running === '1'),
      'the decoder to start', 10000);
}

const text_of = (page) => page.evaluate(() => document.getElementById('ft8-lines').textContent);

const cases = {};

// The panel on the scene's recording: every station of the slot within the next slot or two,
// each with its frequency, the summary line, links only to the call and grid pages.
cases.PanelShowsTheDecodedLines = async ({ server, browser }) => {
   const page = await open_page(browser, server.url + '?f=' + DIAL_KHZ + 'usb');
   await open_panel(page);
   const started = Date.now();
   let last = '';
   try {
      await until(async () => {
         last = await page.evaluate(() => document.getElementById('ft8-lines').innerText);
         const t = last.replace(/\s+/g, ' ');
         return expected.every((m) => t.includes(m));
      }, 'the decoded lines of ' + expected.join(' / '), 40000);
   } catch (e) {
      console.log('the panel shows:\n' + last);
      throw e;
   }
   const secs = (Date.now() - started) / 1000;
   console.log('decoded ' + expected.length + ' stations ' + secs.toFixed(1) + ' s after the start');
   // The slot's summary follows its last decode line, once the slot's later passes are done:
   // on a starved machine that is many seconds after the first lines (the bound only ends a hang).
   await until(() => page.evaluate(() => [...document.querySelectorAll('#ft8-lines .ft8-summary')]
      .some((e) => / FT8 decoded \d+, /.test(e.textContent))), 'the slot summary', 90000).catch(() => {});
   const info = await page.evaluate(() => {
      const box = document.getElementById('ft8-lines');
      return {
         decodes: Number(box.dataset.decodes),
         summary: [...box.querySelectorAll('.ft8-summary')].map((e) => e.textContent),
         links: [...box.querySelectorAll('a')].map((a) => a.getAttribute('href')),
         scripts: box.querySelectorAll('script, img, iframe').length,
         freqs: [...box.querySelectorAll('.ft8-decode')].map((e) => e.textContent),
      };
   });
   check(info.decodes >= expected.length, 'one line per decode (' + info.decodes + ')');
   check(info.summary.some((s) => / FT8 decoded \d+, /.test(s)), 'the slot summary (' + info.summary.join(' | ') + ')');
   check(info.links.length > 0 && info.links.every((h) => /^https?:\/\/[^/]+\/(lookup\/|ham\/grid_square\.php\?Grid=)/.test(h)),
      'only call and grid links (' + info.links.slice(0, 4).join(' ') + ')');
   check(info.scripts === 0, 'no markup beyond the links');
   // The audio frequency column: K1ABC at 600 Hz and OK2XYZ at 1800 Hz, as the recording has them.
   for (const [call, hz] of [['K1ABC FN42', 600], ['OK2XYZ JN79', 1800]]) {
      const line = info.freqs.find((l) => l.includes(call)) || '';
      const f = Number((/^\S+\s+\S+\s+\S+\s+(\d+)/.exec(line) || [])[1]);
      check(Math.abs(f - hz) <= 5, call + ' at ' + hz + ' Hz (' + line.trim() + ')');
   }
   // Chromium's advice on the waterfall's readback when the page's height changes is the page's.
   const problems = page.problems.filter((p) => !p.includes('willReadFrequently'));
   check(problems.length === 0, 'no console errors or failed requests:\n  ' + problems.join('\n  '));
   for (const [w, h] of [[1280, 800], [390, 844]]) {
      await page.setViewportSize({ width: w, height: h });
      await page.waitForTimeout(300);
      fs.mkdirSync(env.SONDREL_ARTIFACTS, { recursive: true });
      const file = path.join(env.SONDREL_ARTIFACTS, 'ext-ft8-' + w + 'x' + h + '.png');
      await page.screenshot({ path: file });
      console.log('screenshot: ' + file);
   }
};

// Switching to FT4 retunes to the FT4 dial, and a stop sends no more lines.
cases.ProtocolAndBandRetune = async ({ server, browser }) => {
   const page = await open_page(browser, server.url + '?f=' + DIAL_KHZ + 'usb');
   await open_panel(page);
   await page.selectOption('#ft8-proto', 'FT4');
   await until(() => page.evaluate(() => Math.abs(rxui_page.tuning().freq_khz - 14080) < 0.01), 'the FT4 dial', 5000);
   await page.selectOption('#ft8-band', '40m');
   await until(() => page.evaluate(() => Math.abs(rxui_page.tuning().freq_khz - 7047.5) < 0.01), 'the 40m FT4 dial', 5000);
   const t = await page.evaluate(() => rxui_page.tuning());
   check(t.mode === 'usb' && t.lo === 100 && t.hi === 3100, 'USB 100-3100 Hz (' + JSON.stringify(t) + ')');
   await until(async () => / mode FT4/.test(await text_of(page)), 'the new-frequency line of FT4', 15000);
   await page.click('#ft8-start');
   await until(() => page.evaluate(() => document.getElementById('ft8-state').dataset.running === '0'), 'stopped', 5000);
   check(page.problems.length === 0, 'no console errors or failed requests:\n  ' + page.problems.join('\n  '));
};

// The admin page's FT8 card: reporter, calibration and an autorun instance saved; the restart
// starts the instance on a loop-back connection of its own, which the listeners list shows.
cases.AdminTabStartsAnAutorun = async ({ server, browser }) => {
   const page = await open_page(browser, server.url + 'admin', { http: true });
   await page.waitForSelector('#adm-password', { state: 'visible', timeout: 10000 });
   await page.fill('#adm-password', ADMIN_PASSWORD);
   await page.click('#adm-login-btn');
   await page.waitForSelector('#adm-tab-extensions', { state: 'visible', timeout: 10000 });
   await page.click('#adm-tab-extensions');
   await page.fill('#adm-ft8-callsign', 'TE5T');
   await page.fill('#adm-ft8-grid', 'ZZ99');
   await page.click('#adm-ft8-save');
   check(await page.isVisible('#adm-ft8-grid-err') && (await page.textContent('#adm-ft8-grid-err')).includes('locator'),
      'a bad locator is refused in place');
   await page.fill('#adm-ft8-grid', 'JN58sm');
   await page.selectOption('#adm-ft8-autorun0', '17');  // FT4 20m
   await page.click('#adm-ft8-save');
   await page.waitForSelector('#adm-ft8-note.adm-ok', { timeout: 5000 });
   const file = path.join(server.root, 'root/config/sondrel.json');
   await until(() => {
      const c = JSON.parse(fs.readFileSync(file, 'utf8')).ft8 || {};
      return c.callsign === 'TE5T' && c.grid === 'JN58sm' && c.autorun0 === 17;
   }, 'the saved FT8 settings', 5000);
   fs.mkdirSync(env.SONDREL_ARTIFACTS, { recursive: true });
   const shot = path.join(env.SONDREL_ARTIFACTS, 'admin-ft8-1280x800.png');
   await page.locator('#adm-ft8-save').scrollIntoViewIfNeeded();
   await page.screenshot({ path: shot });
   console.log('screenshot: ' + shot);
   await page.click('#adm-ft8-restart');
   await until(() => server.log.includes('FT8 autorun: START instance=0 rx_chan='), 'the autorun to start', 15000);
   check(/FT8 autorun: START instance=0 rx_chan=\d+ band=16 FT4 14080\.00 preempt=0/.test(server.log),
      'the instance on FT4 20m');
   check(page.problems.length === 0, 'no console errors or failed requests:\n  ' + page.problems.join('\n  '));
};

let wav = null;
process.exitCode = await run_case(cases, {
   server: (name) => {
      if (name === 'AdminTabStartsAnAutorun') {
         return { prefix: 'sondrel-ft8-admin-', host: admin_host(), admin: { admin_password: ADMIN_PASSWORD },
            env: { SONDREL_EXIT_PAUSE_MS: '0' }, ready_path: 'admin' };
      }
      for (const tool of ['ft8sim', 'jt9']) {
         try { execFileSync('sh', ['-c', 'command -v ' + tool], { stdio: 'ignore' }); } catch (e) {
            console.log(tool + ' (Debian package wsjtx) is not installed');
            process.exit(77);
         }
      }
      wav = wav || recording();
      return {
         prefix: 'sondrel-ft8-', ready_path: null, poll_ms: 200,
         scene: { noise_dbm: -125, signals: [{ kind: 'file', freq_khz: DIAL_KHZ, dbm: -75, path: 'ft8.wav', mod: 'usb' }] },
         files: { 'sim/ft8.wav': wav },
         env: { SONDREL_FT8_UTC: String(SLOT0) },
      };
   },
   // The panel case's waits are bounds against a hang: on a starved machine they take long.
   watchdog_ms: 240000, no_chromium_skips: true,
});
