#!/usr/bin/env node
// Browser tests of the FSK and NAVTEX panels: headless Chromium on the listener's page
// against the real sondrel on a simulated board whose scene plays a recording (a `file`
// signal): minimodem's RTTY for FSK, a generated SITOR-B NAVTEX message for NAVTEX. The
// page decodes the channel's audio as it plays.
//   node fsk_ext_test.mjs CASE
// Environment: SONDREL_BINARY, SONDREL_SOURCE_DIR, SONDREL_NPM_DIR, SONDREL_ARTIFACTS.
// Exit 0 pass, 1 fail, 77 skipped.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { env, check, until_every, page_opener, run_case, Skip } from './common.mjs';
import * as gen from './fsk_signals.mjs';

const until = until_every(200);
const open_page = page_opener({ warnings: true, failed: true, http: true });

const RTTY_TEXT = 'CQ CQ DE DL0SND DL0SND PSE K';
// Chinese telegraph code in RTTY: 0022 0948 is "Zhongguo" (China) in the mainland book.
const CTC_TEXT = 'XINHUA 0022 0948 END';
const CTC_HAN = 'XINHUA \u4e2d\u56fd END';
const NAVTEX_BODY = 'NAVAREA I 45/26\r\nNORTH SEA. RIG ALPHA 56-10N 003-05E\r\nMOVED. WIDE BERTH REQUESTED.';

// minimodem's RTTY at the channel's audio rate, the text twice (the loop may start mid-call).
function rtty_wav(text) {
   const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'fsk-rec-'));
   try {
      const file = path.join(dir, 'rtty.wav');
      execFileSync('minimodem', ['--tx', 'rtty', '-R', '12000', '-f', file], { input: text + '\n' + text + '\n' });
      return fs.readFileSync(file);
   } catch (e) {
      if (e.code === 'ENOENT') throw new Skip('minimodem is not installed');
      throw e;
   } finally { fs.rmSync(dir, { recursive: true, force: true }); }
}

function navtex_wav() {
   const x = gen.fsk_audio(gen.sitor_b_bits(gen.navtex_text('L', 'A', 12, NAVTEX_BODY), 40), { rate: 12000, center: 1500, amp: 0.6 });
   return gen.wav16(x, 12000);
}

// Each recording plays as USB on 7040 kHz: in USB its tones sit where they are in the file.
function server(name) {
   const rec = name === 'FskShowsChineseTelegraphCode' ? rtty_wav(CTC_TEXT) : name.startsWith('Fsk') ? rtty_wav(RTTY_TEXT) : navtex_wav();
   return {
      scene: { noise_dbm: -125, signals: [{ kind: 'file', mod: 'usb', path: 'fsk.wav', freq_khz: 7040, dbm: -60 }] },
      files: { 'sim/fsk.wav': rec },
   };
}

async function listener(server, browser) {
   const page = await open_page(browser, server.url + '?f=7040usb&z=10');
   await page.click('#rxui-start-btn');
   await until(() => page.evaluate(() => rxui.ch >= 0 && rxui.snd && rxui.snd.authed && rxui.audio && !!rxui.audio.node), 'a channel with audio', 15000);
   await until(() => page.evaluate(() => !!document.querySelector('#rxui-ext option[value="FSK"]')), 'the extension menu', 15000);
   return page;
}

async function shot(page, name) {
   fs.mkdirSync(env.SONDREL_ARTIFACTS, { recursive: true });
   const file = path.join(env.SONDREL_ARTIFACTS, name);
   await page.screenshot({ path: file });
   console.log('screenshot: ' + file);
}

const cases = {};

cases.FskDecodesMinimodemRtty = async ({ server, browser }) => {
   const page = await listener(server, browser);
   await page.evaluate(() => localStorage.removeItem('fsk'));
   await page.selectOption('#rxui-ext', 'FSK');
   await until(() => page.isVisible('#fsk-text'), 'the FSK panel', 10000);
   check(await page.inputValue('#fsk-center') === '1500', 'the centre follows the USB passband');
   const text = await until(() => page.evaluate((t) => {
      const s = document.getElementById('fsk-text').textContent;
      return s.includes(t) ? s : null;
   }, RTTY_TEXT), 'the RTTY text in the panel', 60000, 500);
   console.log('decoded: ' + JSON.stringify(text.slice(0, 200)));
   await shot(page, 'ext-fsk-1280x800.png');
   // The menu's first DSC frequency: USB with the signal in the middle of the passband.
   await until(() => page.evaluate(() => document.querySelectorAll('#fsk-freqs option').length > 1), 'the frequency menu', 5000);
   await page.selectOption('#fsk-freqs', '0');
   const t = await page.evaluate(() => ({ f: rxui.freq_khz, m: rxui.mode, mode: document.getElementById('fsk-mode').value }));
   check(t.f === 2186 && t.m === 'usb' && t.mode === 'dsc', 'the menu tunes 2187.5 kHz DSC: ' + JSON.stringify(t));
   check(page.problems.length === 0, 'no console errors or failed requests:\n  ' + page.problems.join('\n  '));
};

// The code book chosen in the panel turns the figure groups into characters, and plain
// shows the figures again.
cases.FskShowsChineseTelegraphCode = async ({ server, browser }) => {
   const page = await listener(server, browser);
   await page.evaluate(() => localStorage.removeItem('norva.fsk'));
   await page.selectOption('#rxui-ext', 'FSK');
   await until(() => page.evaluate(() => document.getElementById('fsk-state').textContent === 'listening'), 'the FSK panel listening', 10000);
   await page.selectOption('#fsk-ctc', 'mainland');
   const seen = (t) => page.evaluate((t) => document.getElementById('fsk-text').textContent.includes(t), t);
   await until(() => seen(CTC_HAN), 'the characters in the panel', 60000, 500);
   check(JSON.parse(await page.evaluate(() => localStorage.getItem('norva.fsk'))).ctc === 'mainland', 'the code book is kept');
   await shot(page, 'ext-fsk-ctc-1280x800.png');
   await page.click('button[title="clear the text"]');
   await page.selectOption('#fsk-ctc', '');
   await until(() => seen(CTC_TEXT), 'the figures again with the book off', 60000, 500);
   check(page.problems.length === 0, 'no console errors or failed requests:\n  ' + page.problems.join('\n  '));
};

// NAVTEX after the FSK panel was open and closed on the same page: the audio tap is set up
// again and the shared decoders are not loaded twice.
cases.NavtexDecodesSitorB = async ({ server, browser }) => {
   const page = await listener(server, browser);
   await page.selectOption('#rxui-ext', 'FSK');
   await until(() => page.evaluate(() => document.getElementById('fsk-state').textContent === 'listening'), 'the FSK panel listening', 10000);
   await page.click('#ext-panel-close');
   await page.selectOption('#rxui-ext', 'NAVTEX');
   await until(() => page.isVisible('#navtex-text'), 'the NAVTEX panel', 10000);
   // The recording repeats: a starved browser can lose audio in one pass (the panel then says
   // "lost"), so the case waits for a pass that came through whole, and shows the others.
   const seen = [];
   const msg = await until(() => page.evaluate(() => [...document.querySelectorAll('#navtex-list .navtex-msg')].map((m) =>
      ({ id: m.dataset.id, head: m.querySelector('.navtex-head').textContent, body: m.querySelector('.navtex-body').textContent }))).then((all) => {
      for (const m of all) if (!seen.some((x) => JSON.stringify(x) === JSON.stringify(m))) { seen.push(m); console.log('message: ' + JSON.stringify(m)); }
      return all.find((m) => !/lost/.test(m.head)) || null;
   }), 'a NAVTEX message without lost characters in the panel', 110000, 500);
   check(msg.id === 'LA12', 'the header is LA12 (' + msg.id + ')');
   check(/navigational warning/.test(msg.head) && !/lost/.test(msg.head), 'the subject, no characters lost: ' + msg.head);
   check(msg.body === NAVTEX_BODY.replace(/\r/g, ''), 'the message text: ' + JSON.stringify(msg.body));
   check(await page.evaluate(() => document.querySelectorAll('script[data-fsk="JNX.js"]').length === 1), 'the decoders loaded once');
   await until(() => page.evaluate(() => document.querySelectorAll('#navtex-freqs option').length > 1), 'the frequency menu', 5000);
   await page.selectOption('#navtex-freqs', '0');
   check(await page.evaluate(() => rxui.freq_khz === 516.5 && rxui.mode === 'usb'), 'the menu tunes 518 kHz');
   await shot(page, 'ext-navtex-1280x800.png');
   check(page.problems.length === 0, 'no console errors or failed requests:\n  ' + page.problems.join('\n  '));
   // The panel on a phone (the page's own resize warnings are not this panel's).
   await page.setViewportSize({ width: 390, height: 844 });
   await shot(page, 'ext-navtex-390x844.png');
};

process.exitCode = await run_case(cases, { server, watchdog_ms: 200000 });
