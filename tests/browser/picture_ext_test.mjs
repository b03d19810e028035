#!/usr/bin/env node
// Browser tests of the FAX and SSTV panels: headless Chromium (through playwright-core) on
// the listener's page against the real sondrel on a simulated board whose scene plays a
// transmission of our own generators (tests/extensions/py/) as the audio of an upper sideband.
//   node picture_ext_test.mjs CASE
// Environment: SONDREL_BINARY, SONDREL_SOURCE_DIR, SONDREL_NPM_DIR (playwright-core),
// SONDREL_ARTIFACTS (screenshots). Exit 0 pass, 1 fail, 77 skipped (the reason on one line).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { env, sleep, check, until_every, page_opener, run_case, Skip } from './common.mjs';

const until = until_every(200);
const DIAL_KHZ = 7878.1;
// The recording loops: a quiet lead gives the page time to open before the transmission
// (it opens in 2-5 s on a busy machine; one that misses the start sees the next round).
const LEAD_S = 10;

function generate(script, args) {
   const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sondrel-pic-'));
   const out = path.join(dir, 'tx.wav');
   try {
      execFileSync('/usr/bin/python3', [path.join(env.SONDREL_SOURCE_DIR, 'tests/extensions/py', script), out, ...args],
         { stdio: ['ignore', 'pipe', 'inherit'] });
   } catch (e) {
      throw new Skip(script + ' failed (python3 with numpy needed): ' + e.message);
   }
   const b = fs.readFileSync(out);
   fs.rmSync(dir, { recursive: true, force: true });
   return b;
}

const open_page = page_opener({ warnings: true, failed: true, http: true });

async function panel(server, browser, name, visible) {
   const page = await open_page(browser, server.url + '?f=' + DIAL_KHZ + 'usb&z=10');
   await page.click('#rxui-start-btn');
   await until(() => page.evaluate(() => rxui_page.ch >= 0 && rxui_page.snd && rxui_page.snd.authed), 'a channel', 15000);
   await until(() => page.evaluate((n) => !!document.querySelector('#rxui-ext option[value="' + n + '"]'), name),
      'the extension menu', 15000);
   await page.selectOption('#rxui-ext', name);
   await until(() => page.isVisible(visible), 'the ' + name + ' panel', 10000);
   console.log('the panel is open ' + ((Date.now() - server.spawned_at) / 1000).toFixed(1) + ' s after the server\'s start');
   return page;
}

// The page at 1280x800, then as a phone shows it (the page's own canvases warn about
// read-backs while they resize, so the console is checked before).
async function shot(page, name) {
   fs.mkdirSync(env.SONDREL_ARTIFACTS, { recursive: true });
   for (const [w, h] of [[1280, 800], [390, 844]]) {
      await page.setViewportSize({ width: w, height: h });
      await sleep(300);
      const file = path.join(env.SONDREL_ARTIFACTS, name + '-' + w + 'x' + h + '.png');
      await page.screenshot({ path: file });
      console.log('screenshot: ' + file);
   }
}

const cases = {};

// The FAX panel on a 120 lpm transmission: phased once, the rows grow, the picture's bars
// and ramp are where they were sent, and the stop tone ends it.
cases.FaxPanelShowsTheTransmission = async ({ server, browser }) => {
   const page = await panel(server, browser, 'FAX', '#fax-pic');
   await until(() => page.evaluate(() => document.getElementById('fax-state').textContent === 'phased'),
      'the phasing', 120000, 500);
   await until(() => page.evaluate(() => parseInt(document.getElementById('fax-rows').textContent, 10) > 40 &&
      /stop tone/.test(document.getElementById('fax-state').textContent)), 'the picture and its stop tone', 90000, 500);
   // A row from the middle of the picture (the sent one: a ramp over the left half, eight bars
   // over the right half, except in every fourth band of 40 lines).
   const rows = await page.evaluate(() => {
      // One read of the whole canvas (Chromium warns about repeated read-backs).
      const c = document.getElementById('fax-pic'), d = c.getContext('2d').getImageData(0, 0, 1024, c.height).data;
      const out = [];
      for (let y = 0; y < c.height; y++) {
         const v = [];
         for (let x = 0; x < 1024; x++) v.push(d[4 * (y * 1024 + x)]);
         out.push(v);
      }
      return { rows: out, n: parseInt(document.getElementById('fax-rows').textContent, 10) };
   });
   let best = 1e9;
   for (let y = 0; y < rows.n; y++) {
      const v = rows.rows[y];
      let err = 0;
      for (let x = 0; x < 1024; x++) {
         const u = (x + 0.5) / 1024;
         const want = u < 0.5 ? u * 2 * 255 : (Math.floor((u - 0.5) * 16) % 2) * 200 + 30;
         err += Math.abs(v[x] - want);
      }
      best = Math.min(best, err / 1024);
   }
   console.log('rows ' + rows.n + ', best row mean error ' + best.toFixed(1) + ' of 255');
   check(best < 12, 'a row of the panel matches the sent ramp and bars (' + best.toFixed(1) + ')');
   check(page.problems.length === 0, 'no console errors or failed requests:\n  ' + page.problems.join('\n  '));
   await shot(page, 'ext-fax');
};

// The SSTV panel on a Robot 36 transmission: the mode from its header, the picture row by row,
// the aligned redraw with its bars in place, and the identification.
cases.SstvPanelShowsThePicture = async ({ server, browser }) => {
   const page = await panel(server, browser, 'SSTV', '#sstv-pic');
   await until(() => page.evaluate(() => document.getElementById('sstv-mode').textContent === 'Robot 36'),
      'the header', 60000, 500);
   await until(() => page.evaluate(() => parseInt(document.getElementById('sstv-rows').textContent, 10) > 20),
      'rows growing', 30000, 500);
   await until(() => page.evaluate(() => /slant ok|no fix/.test(document.getElementById('sstv-status').textContent)),
      'the slant step', 90000, 1000);
   await until(() => page.evaluate(() => document.getElementById('sstv-rows').textContent === '240 / 240'),
      'the redrawn picture', 20000, 200);
   const st = await page.evaluate(() => ({
      status: document.getElementById('sstv-status').textContent, id: document.getElementById('sstv-fsk').textContent,
      snr: document.getElementById('sstv-snr').textContent,
   }));
   console.log('status: ' + JSON.stringify(st));
   check(st.id === 'DL1ABC', 'the FSK identification (' + st.id + ')');
   // Each bar's colour in the middle of the picture.
   const bars = await page.evaluate(() => {
      const c = document.getElementById('sstv-pic'), d = c.getContext('2d').getImageData(0, 0, 320, 240).data, out = [];
      for (let b = 0; b < 8; b++) {
         const s = [0, 0, 0];
         let n = 0;
         for (let y = 30; y < 120; y++)
            for (let x = b * 40 + 10; x < b * 40 + 30; x++, n++)
               for (let k = 0; k < 3; k++) s[k] += d[4 * (y * 320 + x) + k];
         out.push(s.map((v) => Math.round(v / n)));
      }
      return out;
   });
   const want = [[255, 255, 255], [255, 255, 0], [0, 255, 255], [0, 255, 0], [255, 0, 255], [255, 0, 0], [0, 0, 255], [0, 0, 0]];
   console.log('bars: ' + JSON.stringify(bars));
   const worst = Math.max(...bars.flatMap((b, i) => b.map((v, k) => Math.abs(v - want[i][k]))));
   check(worst <= 30, 'the bars are where they were sent (worst channel off by ' + worst + ')');
   check(page.problems.length === 0, 'no console errors or failed requests:\n  ' + page.problems.join('\n  '));
   await shot(page, 'ext-sstv');
};

process.exitCode = await run_case(cases, {
   server: (name) => {
      const wav = name.startsWith('Fax')
         ? generate('fax_gen.py', ['--lpm', '120', '--lines', '60', '--lead', String(LEAD_S), '--phasing', '23'])
         : generate('sstv_gen.py', ['--mode', 'R36', '--lead', String(LEAD_S), '--fsk', 'DL1ABC']);
      return {
         prefix: 'sondrel-pic-', ready_path: null, poll_ms: 200,
         scene: { noise_dbm: -125, signals: [{ kind: 'file', freq_khz: DIAL_KHZ, dbm: -60, path: 'tx.wav', mod: 'usb' }] },
         files: { 'sim/tx.wav': wav },
      };
   },
   watchdog_ms: 175000,
});
