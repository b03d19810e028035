#!/usr/bin/env node
// Browser test of the WSPR panel: headless Chromium (through playwright-core) on the
// listener's page against the real sondrel on a simulated board whose scene plays a wsprsim
// capture, with the server's cycle clock started just before an even minute.
//   node wspr_test.mjs CASE
// Environment: SONDREL_BINARY, SONDREL_SOURCE_DIR, SONDREL_NPM_DIR (playwright-core),
// SONDREL_ARTIFACTS (screenshots). Exit 0 pass, 1 fail, 77 skipped (the reason on one line).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { env, check, until_every, page_opener, run_case } from './common.mjs';

const until = until_every(500);

const MSG = 'K1ABC FN42 37';
const OFFSET_HZ = 40;
const DIAL_KHZ = 14096.35;  // 20m band centre 14097.1 kHz less 750 Hz
const LEAD_S = 16;          // from the server's start to the even minute

// wsprsim's capture (375 Hz I/Q, conjugated in the file) as a looping 12 kHz stereo WAV
// with the band centre at +1500 Hz, turned so that the capture's start comes LEAD_S in.
function wspr_wav() {
   const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sondrel-wspr-'));
   try {
      execFileSync('wsprsim', ['-s', '-10', '-f', String(OFFSET_HZ), '-o', 'w.c2', MSG], { cwd: dir, stdio: 'ignore' });
   } catch (e) { /* wsprsim exits 1 after writing its file */ }
   const c2 = fs.readFileSync(path.join(dir, 'w.c2'));
   fs.rmSync(dir, { recursive: true, force: true });
   const N = 45000, UP = 32, RATE = 375 * UP, HALF = 16;
   const xi = new Float64Array(N), xq = new Float64Array(N);
   for (let k = 0; k < N; k++) {
      xi[k] = c2.readFloatLE(26 + 8 * k);
      xq[k] = -c2.readFloatLE(30 + 8 * k);
   }
   // Band-limited interpolation (Hann-windowed sinc), wrapping round: the loop has no seam.
   const taps = [];
   for (let ph = 0; ph < UP; ph++) {
      const row = [];
      for (let j = -HALF + 1; j <= HALF; j++) {
         const t = j - ph / UP;
         const s = t === 0 ? 1 : Math.sin(Math.PI * t) / (Math.PI * t);
         row.push(s * (0.5 + 0.5 * Math.cos(Math.PI * t / HALF)));
      }
      taps.push(row);
   }
   const M = N * UP, lead = LEAD_S * RATE;
   const out = Buffer.alloc(44 + 4 * M);
   let peak = 0;
   const yi = new Float32Array(M), yq = new Float32Array(M);
   for (let n = 0; n < M; n++) {
      const k0 = Math.floor(n / UP), ph = n % UP, row = taps[ph];
      let si = 0, sq = 0;
      for (let j = 0; j < row.length; j++) {
         const k = (k0 - (j - HALF + 1) + N) % N;
         si += row[j] * xi[k];
         sq += row[j] * xq[k];
      }
      const w = 2 * Math.PI * 1500 * n / RATE, c = Math.cos(w), s = Math.sin(w);
      const m = (n + lead) % M;
      yi[m] = si * c - sq * s;
      yq[m] = si * s + sq * c;
      peak = Math.max(peak, Math.abs(yi[m]), Math.abs(yq[m]));
   }
   out.write('RIFF', 0); out.writeUInt32LE(36 + 4 * M, 4); out.write('WAVE', 8); out.write('fmt ', 12);
   out.writeUInt32LE(16, 16); out.writeUInt16LE(1, 20); out.writeUInt16LE(2, 22); out.writeUInt32LE(RATE, 24);
   out.writeUInt32LE(RATE * 4, 28); out.writeUInt16LE(4, 32); out.writeUInt16LE(16, 34); out.write('data', 36);
   out.writeUInt32LE(4 * M, 40);
   const g = 30000 / peak;
   for (let n = 0; n < M; n++) {
      out.writeInt16LE(Math.round(yi[n] * g), 44 + 4 * n);
      out.writeInt16LE(Math.round(yq[n] * g), 46 + 4 * n);
   }
   return out;
}

// The capture's first even minute comes LEAD_S after the server's start.
function clock_start() {
   const t = new Date(Date.UTC(2026, 11, 27, 10, 2, 0));
   return String(Math.floor(t.getTime() / 1000) - LEAD_S);
}

const open_page = page_opener({ warnings: true, failed: true, http: true });

const cases = {};

// The panel, started before the even minute, fills its spectrum strip through the cycle and
// shows the capture's spot after the decode.
cases.PanelShowsTheStripAndTheDecodedSpot = async ({ server, browser }) => {
   const page = await open_page(browser, server.url + '?f=' + DIAL_KHZ + 'usb&z=10');
   await page.click('#rxui-start-btn');
   await until(() => page.evaluate(() => rxui_page.ch >= 0 && rxui_page.snd && rxui_page.snd.authed), 'a channel', 15000);
   await until(() => page.evaluate(() => !!document.querySelector('#rxui-ext option[value="wspr"]')), 'the menu', 15000);
   await page.selectOption('#rxui-ext', 'wspr');
   await until(() => page.isVisible('#wspr-strip'), 'the WSPR panel', 10000);
   await until(() => page.evaluate(() => document.getElementById('wspr-status').textContent === 'idle'), 'idle', 10000);
   await page.click('#wspr-start');
   await until(() => page.evaluate(() => document.getElementById('wspr-status').dataset.status === '2'),
      'waiting for the even minute after the start', 10000);
   await until(() => page.evaluate(() => document.getElementById('wspr-status').dataset.status === '3'),
      'the capture at the even minute', 30000);
   const spot = await until(() => page.evaluate(() => {
      const t = document.getElementById('wspr-spots').textContent;
      return t.includes('K1ABC') ? t : null;
   }), 'the decoded spot', 150000);
   console.log('spot: ' + spot.trim());
   const f = (DIAL_KHZ + (750 + OFFSET_HZ) / 1000) / 1000;
   check(spot.includes(f.toFixed(6)), 'the spot is at ' + f.toFixed(6) + ' MHz');
   check(/FN42/.test(spot) && / 37 /.test(spot), 'grid and power in the spot line');
   const lines = await page.evaluate(() => Number(document.getElementById('wspr-strip').dataset.lines || 0));
   check(lines >= 86, 'the strip drew a cycle of lines (' + lines + ')');
   const marks = await page.evaluate(() => document.getElementById('wspr-marks').textContent);
   check(marks.includes('K1ABC'), 'the decoded candidate is marked on the strip (' + marks + ')');
   fs.mkdirSync(env.SONDREL_ARTIFACTS, { recursive: true });
   const file = path.join(env.SONDREL_ARTIFACTS, 'ext-wspr-1280x800.png');
   await page.screenshot({ path: file });
   console.log('screenshot: ' + file);
   check(page.problems.length === 0, 'no console errors or failed requests:\n  ' + page.problems.join('\n  '));
};

let wav = null;
process.exitCode = await run_case(cases, {
   server: () => {
      try { execFileSync('sh', ['-c', 'command -v wsprsim'], { stdio: 'ignore' }); } catch (e) {
         console.log('wsprsim (Debian package wsjtx) is not installed');
         process.exit(77);
      }
      wav = wav || wspr_wav();
      return {
         prefix: 'sondrel-wspr-', ready_path: null, poll_ms: 200,
         scene: { noise_dbm: -125, signals: [{ kind: 'file', freq_khz: DIAL_KHZ - 0.75, dbm: -80, path: 'wspr.wav' }] },
         files: { 'sim/wspr.wav': wav },
         env: { SONDREL_WSPR_UTC: clock_start() },
      };
   },
   watchdog_ms: 260000, no_chromium_skips: true,
});
