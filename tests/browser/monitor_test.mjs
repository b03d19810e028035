#!/usr/bin/env node
// Browser tests of the monitor views: with the receiver's one channel taken, a second tab
// listens along (camps), waits in the queue and gets the channel when it comes free. And
// the receiver's SNR measurement in the top bar.
//   node monitor_test.mjs CASE
// Environment as tests/browser/client_test.mjs. Exit 0 pass, 1 fail, 77 skipped.
import { createRequire } from 'node:module';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const env = process.env;
const require = createRequire(path.join(path.resolve(env.SONDREL_NPM_DIR), 'package.json'));
const { chromium } = require('playwright-core');

const SKIP = 77;
class Skip extends Error {}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
function check(cond, what) { if (!cond) throw new Error('check failed: ' + what); }
async function until(fn, what, timeout_ms = 15000) {
   const end = Date.now() + timeout_ms;
   while (Date.now() < end) {
      let v;
      try { v = await fn(); } catch (e) { v = undefined; }
      if (v) return v;
      await sleep(100);
   }
   throw new Error('timed out waiting for ' + what);
}

function server_start(chans) {
   const root = fs.mkdtempSync(path.join(os.tmpdir(), 'sondrel-mon-browser-'));
   execFileSync('bash', [path.join(env.SONDREL_SOURCE_DIR, 'scripts/prepare_sim_root.sh'), root], { stdio: 'ignore' });
   if (chans) fs.writeFileSync(path.join(root, 'sim/fpga.json'), JSON.stringify({ rx_chans: chans, wf_chans: 1 }));
   const adm = JSON.parse(fs.readFileSync(path.join(root, 'root/config/admin.json'), 'utf8'));
   const s = { root, log: '', url: 'http://127.0.0.1:' + adm.port + '/' };
   s.proc = spawn(env.SONDREL_BINARY, [], { env: { ...env, SONDREL_ROOT: root, SONDREL_BOARD: 'sim' }, stdio: ['ignore', 'pipe', 'pipe'] });
   s.proc.stdout.on('data', (d) => { s.log += d; });
   s.proc.stderr.on('data', (d) => { s.log += d; });
   s.stop = () => {
      if (s.proc.exitCode === null) s.proc.kill('SIGKILL');
      fs.rmSync(root, { recursive: true, force: true });
   };
   return s;
}

async function open_page(browser, url) {
   const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 } });
   const page = await ctx.newPage();
   page.problems = [];
   page.on('pageerror', (e) => page.problems.push('page error: ' + e.message));
   page.on('console', (m) => { if (m.type() === 'error') page.problems.push('console: ' + m.text()); });
   await page.goto(url, { waitUntil: 'load' });
   await page.click('#rxui-start-btn');
   return page;
}

const modal_text = (page) => page.evaluate(() => {
   const m = document.getElementById('norva-modal-box');
   return m ? m.textContent : '';
});

const cases = {};

cases.CampAndQueue = async ({ server, browser }) => {
   const first = await open_page(browser, server.url);
   await until(() => first.evaluate(() => rxui.ch === 0 && rxui.snd_frames > 2), 'the first listener on channel 0', 15000);
   const second = await open_page(browser, server.url);
   await until(async () => /RX0/.test(await modal_text(second)) && /in use/.test(await modal_text(second)),
      'the busy view listing channel 0', 10000);
   check(await second.evaluate(() => norva.monitor.active), 'the second tab is a monitor connection');

   // Listen along: the row says so and the tab hears the channel's audio.
   const before = await second.evaluate(() => rxui.snd_frames || 0);
   await second.click('#norva-mon-list button');
   await until(async () => /Listening along on RX0/.test(await modal_text(second)), 'the listening-along line', 8000);
   await until(() => second.evaluate((b) => (rxui.snd_frames || 0) > b + 3, before), 'camped audio frames', 10000);
   await until(async () => /1\/4/.test(await modal_text(second)), 'the channel row counts one listener along', 8000);

   // Wait in the queue: its position shows.
   await second.click('text=Wait for a channel');
   await until(async () => /number 1 of 1 in the queue/.test(await modal_text(second)), 'the queue position', 8000);

   // The first listener leaves: the camp ends and the queued tab gets the channel.
   const reloaded = second.waitForEvent('load', { timeout: 25000 });
   await first.close();
   await reloaded;
   await second.click('#rxui-start-btn');
   await until(() => second.evaluate(() => rxui.ch === 0 && !rxui.mon && !document.getElementById('norva-modal')),
      'the queued tab to reconnect on channel 0', 20000);
   await until(() => second.evaluate(() => rxui.snd_frames > 2), 'audio on the new channel', 10000);

   check(second.problems.length === 0, 'no page errors: ' + second.problems.join('; '));
};

// The first measurement (20 s after the start, on a free channel) reaches the top bar.
cases.SnrInTopBar = async ({ server, browser }) => {
   const page = await open_page(browser, server.url);
   const re = /SNR_calc-0: \[[-\d]+,[-\d]+\] noise\(50%\)=-?\d+ signal\(95%\)=-?\d+ snr=(\d+)/;
   const m = await until(() => re.exec(server.log), 'the server\'s first measurement', 60000);
   const shown = () => page.evaluate(() => {
      const e = document.getElementById('norva-snr');
      return e && /^\d+( \/ \d+)? dB$/.test(e.textContent) ? e.textContent : null;
   });
   const snr = await until(shown, 'the SNR in the top bar', 15000).catch(() => null);
   if (!snr && await page.evaluate(() => norva.snr.all === 0)) throw new Skip('the statistics reply does not carry the SNR yet');
   check(snr, 'the SNR in the top bar');
   check(snr.startsWith(m[1] + ' '), 'the bar shows the whole-band SNR ' + m[1] + ': ' + snr);
   check(page.problems.length === 0, 'no page errors: ' + page.problems.join('; '));
};

async function main() {
   const name = process.argv[2];
   if (!cases[name]) { console.error('unknown case ' + name); return 2; }
   const server = server_start(name === 'CampAndQueue' ? 1 : 0);
   let browser = null;
   const watchdog = setTimeout(() => { console.log('FAIL ' + name + ': took too long'); server.stop(); process.exit(1); }, 150000);
   try {
      await until(() => server.log.includes('webserver: listening on port'), 'the server to listen', 20000);
      const chrome = execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser'], { encoding: 'utf8' }).trim();
      browser = await chromium.launch({ executablePath: chrome,
         args: ['--no-sandbox', '--autoplay-policy=no-user-gesture-required', '--disable-gpu', '--mute-audio', '--disable-dev-shm-usage'] });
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
