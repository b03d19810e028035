#!/usr/bin/env node
// The listener's page used as listeners use it: several tabs, the panels with real content,
// smaller windows. Headless Chromium (playwright-core) against the real sondrel on a
// simulated board root of its own.
//   node use_test.mjs CASE
// Environment as tests/browser/client_test.mjs. Exit 0 pass, 1 fail, 77 skipped.
import { createRequire } from 'node:module';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import http from 'node:http';

const env = process.env;
const require = createRequire(path.join(path.resolve(env.SONDREL_NPM_DIR), 'package.json'));
const { chromium } = require('playwright-core');

const SKIP = 77;
class Skip extends Error {}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function check(cond, what) {
   if (!cond) throw new Error('check failed: ' + what);
}

async function until(fn, what, timeout_ms = 15000, every_ms = 100) {
   const end = Date.now() + timeout_ms;
   while (Date.now() < end) {
      let v;
      try { v = await fn(); } catch (e) { v = undefined; }
      if (v) return v;
      await sleep(every_ms);
   }
   throw new Error('timed out waiting for ' + what);
}

function get(url) {
   return new Promise((resolve, reject) => {
      const req = http.get(url, (res) => {
         res.resume();
         res.on('end', () => resolve(res.statusCode));
      });
      req.on('error', reject);
      req.setTimeout(5000, () => req.destroy(new Error('timeout')));
   });
}

class Server {
   constructor(opts = {}) {
      this.root = fs.mkdtempSync(path.join(os.tmpdir(), 'sondrel-use-'));
      execFileSync('bash', [path.join(env.SONDREL_SOURCE_DIR, 'scripts/prepare_sim_root.sh'), this.root], { stdio: 'ignore' });
      const adm = JSON.parse(fs.readFileSync(path.join(this.root, 'root/config/admin.json'), 'utf8'));
      // No loop-back SNR measurement taking a channel in the middle of a case.
      const main_path = path.join(this.root, 'root/config/sondrel.json');
      const cfg = JSON.parse(fs.readFileSync(main_path, 'utf8'));
      cfg.snr_meas_interval_hrs = 0;
      fs.writeFileSync(main_path, JSON.stringify(cfg, null, 1));
      if (opts.fpga) fs.writeFileSync(path.join(this.root, 'sim/fpga.json'), JSON.stringify(opts.fpga));
      this.url = 'http://127.0.0.1:' + adm.port + '/';
      this.log = '';
      this.proc = spawn(env.SONDREL_BINARY, [], {
         env: { ...env, SONDREL_ROOT: this.root, SONDREL_BOARD: 'sim', SONDREL_WEB_HOST: '127.0.0.1', SONDREL_EXIT_PAUSE_MS: '0' },
         stdio: ['ignore', 'pipe', 'pipe'],
      });
      this.proc.stdout.on('data', (d) => { this.log += d; });
      this.proc.stderr.on('data', (d) => { this.log += d; });
   }
   async ready() {
      await until(() => this.log.includes('webserver: listening on port'), 'the server to listen', 20000);
      await until(() => get(this.url).then((s) => s === 200), 'the index page', 10000);
   }
   stop() {
      if (this.proc.exitCode === null) this.proc.kill('SIGKILL');
      fs.rmSync(this.root, { recursive: true, force: true });
   }
}

function chromium_path() {
   return execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser'], { encoding: 'utf8' }).trim();
}

// A listener in a browser of its own (own storage), started and holding a channel.
async function listener(browser, server, opts = {}) {
   const context = await browser.newContext({ viewport: opts.viewport || { width: 1280, height: 800 } });
   const page = await context.newPage();
   page.problems = [];
   page.on('console', (m) => { if (m.type() === 'error') page.problems.push('console: ' + m.text()); });
   page.on('pageerror', (e) => page.problems.push('page error: ' + e.message));
   await page.goto(server.url + (opts.query || ''), { waitUntil: 'load' });
   await page.click('#rxui-start-btn');
   await until(() => page.evaluate(() => rxui.ch >= 0 && rxui.snd_frames > 2), 'a channel and audio', 15000);
   return page;
}

const clean = (page) => check(page.problems.length === 0, 'no console errors: ' + page.problems.join('; '));

const cases = {};

// More receivers than waterfalls (the board's 8 and 2): the third listener gets audio on a
// channel without a waterfall and keeps it.
cases.ThirdListenerKeepsAudio = async ({ server, browser }) => {
   const pages = [];
   for (let i = 0; i < 3; i++) pages.push(await listener(browser, server));
   const third = pages[2];
   check(await third.evaluate(() => rxui.ch) === 2, 'the third listener is on RX2');
   const frames = await third.evaluate(() => rxui.snd_frames);
   await until(() => third.evaluate((n) => rxui.snd_frames > n + 40, frames), 'the third listener\'s audio to go on', 10000);
   check(await third.evaluate(() => !rxui.snd.closed && !rxui.wf.closed), 'both of its sockets are open');
   check(!/Connection to the receiver lost/.test(await third.textContent('#rxui-status')), 'the page does not say the connection was lost');
   check(await pages[0].evaluate(() => rxui.wf_lines > 20), 'the first listener has its waterfall');
   check(await third.isVisible('#rxui-wf-note'), 'the third listener\'s page says it has no waterfall');
   check(!await pages[0].isVisible('#rxui-wf-note'), 'the first listener\'s page does not');
   pages.forEach(clean);
};

// The listeners panel: our own channel is listed as soon as we have it, and a row with a long
// name and an open extension stays inside the panel.
cases.ListenersPanel = async ({ server, browser }) => {
   const page = await listener(browser, server);
   const t0 = Date.now();
   // Listed, and with the frequency we are tuned to.
   await until(() => page.evaluate(() => {
      const own = document.querySelector('#rxui-users-body tr.rxui-user-own .rxui-user-freq');
      return own && own.textContent === norva.fmt_khz(rxui.freq_khz) + ' kHz' &&
         /^1 \//.test(document.getElementById('rxui-users-count').textContent);
   }), 'our own channel in the listeners list', 3500);
   console.log('own channel listed ' + (Date.now() - t0) + ' ms after the first audio');
   await page.fill('#rxui-ident', 'A-listener-with-a-very-long-name');
   await page.press('#rxui-ident', 'Enter');
   await page.fill('#rxui-freq-input', '14200.00');
   await page.press('#rxui-freq-input', 'Enter');
   await page.selectOption('#rxui-ext', 'CW_decoder');
   await until(() => page.evaluate(() => /CW_decoder/.test(document.getElementById('rxui-users-body').textContent) &&
      /A-listener/.test(document.getElementById('rxui-users-body').textContent)), 'the name and the extension in the list', 15000);
   const out = await page.evaluate(() => {
      const panel = document.getElementById('rxui-info').getBoundingClientRect();
      // Inside the panel, and only a name may be cut short.
      return [...document.querySelectorAll('#rxui-users-body td, .rxui-users')].map((e) => {
         const r = e.getBoundingClientRect(), what = (e.className || e.tagName) + ' ' + JSON.stringify(e.textContent);
         if (r.right > panel.right - 4) return what + ' ends at ' + r.right + ' > ' + (panel.right - 4);
         if (e.tagName === 'TD' && e.className !== 'rxui-user-name' && e.scrollWidth > e.clientWidth) return what + ' is cut short';
         return '';
      }).filter(Boolean);
   });
   await page.screenshot({ path: path.join(env.SONDREL_ARTIFACTS, 'use-listeners-1280x800.png') });
   check(out.length === 0, 'the listeners table stays inside its panel: ' + out.join('; '));
   clean(page);
};

// A low window (1280x720) with the label list's longest panel: the controls stay below the top
// bar and on screen, scrolling inside the panel.
cases.LowWindow = async ({ server, browser }) => {
   const page = await listener(browser, server, { viewport: { width: 1280, height: 720 } });
   await page.selectOption('#rxui-dx-db', '1');
   await until(() => page.evaluate(() => /labels/.test(document.getElementById('rxui-control').textContent)), 'the label list', 8000);
   await page.screenshot({ path: path.join(env.SONDREL_ARTIFACTS, 'use-low-1280x720.png') });
   const r = await page.evaluate(() => {
      const box = (id) => document.getElementById(id).getBoundingClientRect();
      return { top: box('rxui-top').bottom, panel: box('rxui-control'), freq: box('rxui-freq-big'), h: innerHeight };
   });
   check(r.panel.top >= r.top && r.freq.top >= r.top, 'the panel and its frequency are below the top bar (' +
      r.panel.top + ', ' + r.freq.top + ' < ' + r.top + ')');
   check(r.panel.bottom <= r.h, 'the panel ends within the window (' + r.panel.bottom + ' > ' + r.h + ')');
   // The last control can be scrolled to and used.
   await page.click('#rxui-control button:text-is("Filter")', { timeout: 5000 });
   clean(page);

   // A phone: the top bar's counts stay on one line inside the bar, clear of the name.
   const phone = await listener(browser, server, { viewport: { width: 390, height: 844 } });
   await until(() => phone.evaluate(() => /\d/.test(document.getElementById('norva-snr-item')?.textContent || '') ||
      /\d/.test(document.getElementById('rxui-users-count').textContent)), 'the counts in the top bar', 8000);
   await phone.screenshot({ path: path.join(env.SONDREL_ARTIFACTS, 'use-phone-390x844.png') });
   const bad = await phone.evaluate(() => {
      const bar = document.getElementById('rxui-top').getBoundingClientRect();
      const title = document.getElementById('rxui-title').getBoundingClientRect();
      return [...document.querySelectorAll('.rxui-top-item')].filter((e) => e.offsetParent).map((e) => {
         const r = e.getBoundingClientRect();
         return r.top < bar.top || r.bottom > bar.bottom || r.right > bar.right || r.left < title.right || r.height > 24
            ? e.textContent.trim() + ' ' + JSON.stringify(r) : '';
      }).filter(Boolean);
   });
   check(bad.length === 0, 'the top bar items fit the bar on a phone: ' + bad.join('; '));
   clean(phone);
};

// A listener without an administrator's rights tries the label editor: the page says the
// label was not added instead of closing the editor as if it had been.
cases.LabelEditRefusedSaysSo = async ({ server, browser }) => {
   const page = await listener(browser, server);
   await page.click('#rxui-control button:has(i.fa-plus)');
   await page.fill('#rxui-dx-e-ident', 'My station');
   await page.click('#norva-modal-box button:text-is("Save")');
   await until(() => page.evaluate(() => /Labels not changed/.test(document.getElementById('norva-modal-box')?.textContent || '')),
      'the page to say the label was not added', 8000);
   await until(() => server.log.includes('DX_UPD NO ADMIN AUTH'), 'the server\'s refusal', 2000);
   clean(page);
};

const setups = {};

async function main() {
   const name = process.argv[2];
   if (!cases[name]) { console.error('unknown case ' + name + '; cases: ' + Object.keys(cases).join(' ')); return 2; }
   const server = new Server(setups[name]);
   let browser = null;
   const watchdog = setTimeout(async () => {
      console.log('FAIL ' + name + ': took too long');
      server.stop();
      if (browser) await Promise.race([browser.close().catch(() => {}), sleep(5000)]);
      process.exit(1);
   }, 150000);
   try {
      fs.mkdirSync(env.SONDREL_ARTIFACTS, { recursive: true });
      await server.ready();
      browser = await chromium.launch({
         executablePath: chromium_path(),
         args: ['--no-sandbox', '--autoplay-policy=no-user-gesture-required', '--disable-gpu', '--mute-audio', '--disable-dev-shm-usage'],
      });
      await cases[name]({ server, browser });
      console.log('PASS ' + name);
      return 0;
   } catch (e) {
      if (e instanceof Skip) { console.log('SKIPPED ' + name + ': ' + e.message); return SKIP; }
      console.log('FAIL ' + name + ': ' + (e && e.stack || e));
      console.log('--- server log (last lines) ---\n' + server.log.split('\n').slice(-40).join('\n'));
      return 1;
   } finally {
      clearTimeout(watchdog);
      if (browser) await browser.close().catch(() => {});
      server.stop();
   }
}

process.exitCode = await main();
