#!/usr/bin/env node
// Browser tests of the extension loader and the CW decoder panel: headless Chromium (through
// playwright-core) on the listener's page against the real sondrel on a simulated board
// whose scene has a keyed carrier.
//   node ext_test.mjs CASE
// Environment: SONDREL_BINARY, SONDREL_SOURCE_DIR, SONDREL_NPM_DIR (playwright-core),
// SONDREL_ARTIFACTS (screenshots). Exit 0 pass, 1 fail, 77 skipped (the reason on one line).
import fs from 'node:fs';
import path from 'node:path';
import { env, sleep, check, until_every, page_opener, run_case } from './common.mjs';

const until = until_every(200);

const TEXT = 'CQ DE DL1ABC K';
const scene = { noise_dbm: -125, signals: [{ kind: 'cw', freq_khz: 7030, dbm: -70, wpm: 20, text: TEXT }] };

// The receiver's test recording for the decoder: a Sun audio file of a keyed 500 Hz tone
// (the CW mode's offset) at 20 wpm, 12 kHz, 16-bit big-endian.
const TEST_TEXT = 'TEST DE SONDREL';
function test_au(text) {
   const pat = { T: '-', E: '.', S: '...', D: '-..', O: '---', N: '-.', R: '.-.', L: '.-..' };
   const unit = 720, rate = 12000, runs = [[false, 7 * unit]];
   for (const ch of text) {
      if (ch === ' ') { runs.push([false, 4 * unit]); continue; }
      for (const [i, e] of [...pat[ch]].entries()) {
         runs.push([true, (e === '-' ? 3 : 1) * unit]);
         runs.push([false, (i < pat[ch].length - 1 ? 1 : 3) * unit]);
      }
   }
   const n = runs.reduce((a, r) => a + r[1], 0);
   const b = Buffer.alloc(24 + 2 * n);
   [0x2e736e64, 24, 2 * n, 3, rate, 1].forEach((v, i) => b.writeUInt32BE(v, 4 * i));
   let k = 0;
   for (const [on, len] of runs)
      for (let i = 0; i < len; i++, k++) b.writeInt16BE(on ? Math.round(9000 * Math.sin(2 * Math.PI * 500 * k / rate)) : 0, 24 + 2 * k);
   return b;
}

// Console warnings count as problems too, and so do failed requests and HTTP errors.
const open_page = page_opener({ warnings: true, failed: true, http: true });

// The listener on 7030 kHz in CW mode with the extension menu filled in.
async function listener_with_menu(server, browser) {
   const page = await open_page(browser, server.url + '?f=7030cw&z=10');
   await page.click('#rxui-start-btn');
   await until(() => page.evaluate(() => rxui_page.ch >= 0 && rxui_page.snd && rxui_page.snd.authed), 'a channel', 15000);
   await until(() => page.evaluate(() => !!document.querySelector('#rxui-ext option[value="CW_decoder"]')),
      'the extension menu', 15000);
   return page;
}

const squeeze = (s) => s.replace(/\s+/g, ' ').trim();

const cases = {};

// Opening the CW decoder from the menu shows the keyed carrier's text in its panel.
cases.CwPanelDecodesSimulatedSignal = async ({ server, browser }) => {
   const page = await listener_with_menu(server, browser);
   const opened = Date.now();
   await page.selectOption('#rxui-ext', 'CW_decoder');
   await until(() => page.isVisible('#cw-text'), 'the CW panel', 10000);
   check(await page.evaluate(() => !!document.querySelector('script[src="extensions/CW_decoder/CW_decoder.js"]')),
      'the panel\'s script was loaded on demand');
   const text = await until(() => page.evaluate((t) => {
      const s = document.getElementById('cw-text').textContent.replace(/\s+/g, ' ');
      return s.includes(t) ? s : null;
   }, TEXT), 'the decoded text in the panel', 100000, 500);
   console.log('decoded after ' + ((Date.now() - opened) / 1000).toFixed(1) + ' s: [' + squeeze(text) + ']');
   const st = await page.evaluate(() => ({
      wpm: document.getElementById('cw-wpm').textContent, tone: document.getElementById('cw-tone').textContent,
      train: document.getElementById('cw-train').textContent,
   }));
   console.log('status: ' + JSON.stringify(st));
   check(st.tone === '500 Hz', 'the tone is the CW offset (' + st.tone + ')');
   check(st.train === 'trained', 'the decoder says it is trained (' + st.train + ')');
   // The speed line follows the text by a message or two.
   const wpm = await until(() => page.evaluate(() => parseInt(document.getElementById('cw-wpm').textContent, 10) || null),
      'a speed in the display', 10000);
   st.wpm = wpm + ' wpm';
   check(wpm >= 16 && wpm <= 24, 'the speed display is near 20 wpm (' + st.wpm + ')');
   // Let the level plot fill before the picture.
   await sleep(2000);
   fs.mkdirSync(env.SONDREL_ARTIFACTS, { recursive: true });
   const file = path.join(env.SONDREL_ARTIFACTS, 'ext-cw-1280x800.png');
   await page.screenshot({ path: file });
   console.log('screenshot: ' + file);
   check(page.problems.length === 0, 'no console errors or failed requests:\n  ' + page.problems.join('\n  '));
};

// Closing the panel stops the decoder on the server; opening it again rebinds the tab's
// one EXT socket and the decoder starts over.
cases.PanelClosesAndReopens = async ({ server, browser }) => {
   const page = await listener_with_menu(server, browser);
   await page.selectOption('#rxui-ext', 'CW_decoder');
   await until(() => page.evaluate(() => /^training/.test(document.getElementById('cw-train').textContent)),
      'training progress from the server', 15000);
   await page.evaluate(() => { extint.stream.ws.first_socket = true; });
   await page.click('#ext-panel-close');
   await until(() => server.log.includes('CW: close task_created=1'), 'the decoder to stop on the server', 5000);
   check(!(await page.isVisible('#ext-panel')), 'the panel is gone');
   check(await page.evaluate(() => document.getElementById('rxui-ext').value === ''), 'the menu is back at its heading');
   const starts = (server.log.match(/CW rx\d+ start/g) || []).length;
   await page.selectOption('#rxui-ext', 'CW_decoder');
   await until(() => (server.log.match(/CW rx\d+ start/g) || []).length === starts + 1, 'a second start', 10000);
   await until(() => page.evaluate(() => /^training|^trained/.test(document.getElementById('cw-train').textContent)),
      'the reopened panel to hear from the server', 15000);
   check(await page.evaluate(() => extint.stream.ws.first_socket === true && extint.stream.ws.readyState === WebSocket.OPEN),
      'the same EXT socket serves both');
   check(!/NEW EXT|UNKNOWN EXT/.test(server.log), 'no second EXT connection and no unknown extension');
   check(page.problems.length === 0, 'no console errors:\n  ' + page.problems.join('\n  '));
};

// Each control of the panel gives the decoder its command (the server logs them), and the
// test recording plays through the decoder with its progress bar.
cases.ControlsReachTheDecoder = async ({ server, browser }) => {
   const page = await listener_with_menu(server, browser);
   await page.selectOption('#rxui-ext', 'CW_decoder');
   await until(() => /CW rx\d+ start training_interval=100/.test(server.log) && /AudioFilter_CalcGoertzel f=500/.test(server.log),
      'the start and the tone', 15000);
   const steps = [
      ['fixed speed', () => page.selectOption('#cw-speed', '25'), /CW rx\d+ wpm 25\n[^]*CW WPM FIXED INIT 25/],
      ['automatic speed', () => page.selectOption('#cw-speed', '0'), /CW rx\d+ wpm 0\n[^]*CwDecode_Init wpm=0 AUTO/],
      ['manual threshold', () => page.click('#cw-auto'), /CW rx\d+ isAutoThreshold=0[^]*threshold_lin=10000\n/],
      ['threshold slider', () => page.fill('#cw-thresh', '50'), /threshold_lin=100000\n/],
      ['automatic threshold', () => page.click('#cw-auto'), /CW rx\d+ isAutoThreshold=1/],
      ['training', () => page.click('#cw-train-btn'), /CW rx\d+ train 100/],
      ['wider passband', () => page.evaluate(() => rxui_page.set_passband(300, 900)), /AudioFilter_CalcGoertzel f=600/],
      ['test recording', () => page.click('#cw-test'), /CW rx\d+ test=1/],
   ];
   for (const [what, act, want] of steps) {
      const from = server.log.length;
      await act();
      await until(() => want.test(server.log.slice(from)), what + ' on the server', 5000, 50);
   }
   await page.evaluate(() => rxui_page.set_passband(300, 700));
   await until(() => page.evaluate(() => parseFloat(document.querySelector('.cw-bar > div').style.width) > 3),
      'the progress bar to move', 10000);
   const text = await until(() => page.evaluate((t) => {
      const s = document.getElementById('cw-text').textContent.replace(/\s+/g, ' ');
      return s.includes(t) ? s : null;
   }, TEST_TEXT), 'the test recording\'s text', 60000, 500);
   console.log('with the test recording: [' + text.trim() + ']');
   check(page.problems.length === 0, 'no console errors:\n  ' + page.problems.join('\n  '));
};

// Closing the tab ends the extension with the tab's audio socket, within a poll of its task.
cases.ClosingTabStopsTheDecoder = async ({ server, browser }) => {
   const page = await listener_with_menu(server, browser);
   await page.selectOption('#rxui-ext', 'CW_decoder');
   await until(() => page.evaluate(() => /^training/.test(document.getElementById('cw-train').textContent)),
      'training progress from the server', 15000);
   check(!server.log.includes('CW: close'), 'the decoder runs');
   const t0 = Date.now();
   await page.context().close();
   await until(() => server.log.includes('CW: close task_created=1'), 'the decoder to stop on the server', 5000, 20);
   console.log('decoder closed ' + (Date.now() - t0) + ' ms after the tab');
};

process.exitCode = await run_case(cases, {
   server: () => ({
      prefix: 'sondrel-ext-', scene, ready_path: null, poll_ms: 200,
      files: { 'media/mmcblk0p1/config/samples/CW.test.au': test_au((TEST_TEXT + ' ').repeat(2)) },
   }),
   watchdog_ms: 160000, no_chromium_skips: true,
});
