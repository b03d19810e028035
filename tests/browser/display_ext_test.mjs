#!/usr/bin/env node
// Browser tests of the display extensions' panels (I/Q display, FFT, Loran-C, antenna switch,
// time code, HFDL), each opened from the menu of the listener's page against the real
// sondrel on a simulated board with a signal that suits it; a screenshot of each goes to
// SONDREL_ARTIFACTS.
//   node display_ext_test.mjs CASE
// Exit 0 pass, 1 fail, 77 skipped.
import fs from 'node:fs';
import path from 'node:path';
import { env, sleep, check, until_every, page_opener, run_case } from './common.mjs';
import * as tcgen from './timecode_signals.mjs';

const until = until_every(200);
const open_page = page_opener({ warnings: true, failed: true, http: true });

// Two-channel 16-bit WAV of interleaved I/Q.
function wav_iq(iq, rate) {
   const n = iq.length;
   const b = Buffer.alloc(44 + 2 * n);
   b.write('RIFF', 0); b.writeUInt32LE(36 + 2 * n, 4); b.write('WAVE', 8); b.write('fmt ', 12);
   b.writeUInt32LE(16, 16); b.writeUInt16LE(1, 20); b.writeUInt16LE(2, 22); b.writeUInt32LE(rate, 24);
   b.writeUInt32LE(4 * rate, 28); b.writeUInt16LE(4, 32); b.writeUInt16LE(16, 34); b.write('data', 36);
   b.writeUInt32LE(2 * n, 40);
   for (let i = 0; i < n; i++) b.writeInt16LE(iq[i], 44 + 2 * i);
   return b;
}

const BPC_START = { y: 2026, mo: 12, d: 27, h: 18, mi: 40, dow: 7, summer: false };
// The looping recording starts this far before a frame's first second, with the last
// seconds of the frame before it, so the panel, open in about 3 s, hears that first frame whole.
const BPC_INTO_S = 8;

// The envelope turned round by `s` seconds: it starts with its own last s seconds.
function rotated({ re, im }, s) {
   const n = re.length, k = n - s * tcgen.RATE, turn = (a) => Float32Array.from({ length: n }, (_, i) => a[(i + k) % n]);
   return { re: turn(re), im: turn(im) };
}

function server(name) {
   const carrier = { kind: 'carrier', freq_khz: 7041, dbm: -60 };
   if (name === 'TimecodeDecodesBpc') {
      const env_ = tcgen.envelope('bpc', BPC_START, 2, { low: 0.1 });
      return {
         scene: { noise_dbm: -135, signals: [{ kind: 'file', path: 'bpc.wav', freq_khz: 68.5, dbm: -60 }] },
         files: { 'sim/bpc.wav': wav_iq(tcgen.iq16(rotated(env_, BPC_INTO_S), 0.5), tcgen.RATE) },
      };
   }
   if (name === 'HfdlRelaysTheProgramOutput' || name === 'HfdlSaysTheProgramCannotRun')
      return {
         scene: { noise_dbm: -125, signals: [carrier] },
         files: { 'media/mmcblk0p1/dumphfdl': fs.readFileSync(path.join(env.SONDREL_SOURCE_DIR, 'tests/extensions/py/hfdl_standin.py')) },
      };
   if (name === 'AntennaButtonsSwitch') return { scene: { signals: [carrier] }, main: { ant_switch: { denymixing: 0 } } };
   return { scene: { noise_dbm: -125, signals: [carrier] } };
}

// The listener on `where` with the panel open.
async function panel(server, browser, where, name, shown) {
   const page = await open_page(browser, server.url + '?' + where);
   await page.click('#rxui-start-btn');
   await until(() => page.evaluate(() => rxui_page.ch >= 0 && rxui_page.snd && rxui_page.snd.authed), 'a channel', 15000);
   await until(() => page.evaluate((n) => !!document.querySelector('#rxui-ext option[value="' + n + '"]'), name), 'the extension menu', 15000);
   await page.selectOption('#rxui-ext', name);
   await until(() => page.isVisible(shown), 'the ' + name + ' panel', 10000);
   return page;
}

async function done(page, name) {
   fs.mkdirSync(env.SONDREL_ARTIFACTS, { recursive: true });
   const file = path.join(env.SONDREL_ARTIFACTS, 'ext-' + name + '-1280x800.png');
   await page.screenshot({ path: file });
   console.log('screenshot: ' + file);
   check(page.problems.length === 0, 'no console errors or failed requests:\n  ' + page.problems.join('\n  '));
}

const data = (page, id, key) => page.evaluate(([i, k]) => Number(document.getElementById(i).dataset[k] || 0), [id, key]);
const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);

const cases = {};

// Tuned to the carrier in I/Q mode, the loop locks: the offset reads near 0 Hz and the
// constellation frames keep coming.
cases.IqDisplayLocksOnACarrier = async ({ server, browser }) => {
   const page = await panel(server, browser, 'f=7041iq&z=10', 'IQ_display', '#iq-plot');
   await until(() => data(page, 'iq-plot', 'frames').then((n) => n > 20), 'constellation frames', 20000);
   const df = await until(() => text(page, 'iq-df').then((t) => (/Hz/.test(t) ? parseFloat(t) : null)), 'the offset', 10000);
   await page.waitForTimeout(3000);
   const settled = parseFloat(await text(page, 'iq-df'));
   console.log('I/Q display: offset ' + df + ' then ' + settled + ' Hz, clock ' + await text(page, 'iq-clock'));
   check(Math.abs(settled) < 2, 'the carrier sits within 2 Hz of the dial (' + settled + ' Hz)');
   check(/MHz/.test(await text(page, 'iq-clock')), 'the ADC clock shown');
   await done(page, 'IQ_display');
};

// A carrier 1 kHz above the dial in USB: the spectrum's peak in its bin (512 + 1000 / 12000 x 1024).
cases.FftShowsTheCarrier = async ({ server, browser }) => {
   const page = await panel(server, browser, 'f=7040usb&z=10', 'FFT', '#fft-plot');
   await until(() => data(page, 'fft-plot', 'frames').then((n) => n > 10), 'spectra', 20000);
   const peak = await data(page, 'fft-plot', 'peak'), level = await data(page, 'fft-plot', 'level');
   console.log('FFT: peak bin ' + peak + ' level ' + level + ' (' + await text(page, 'fft-peak') + ')');
   check(Math.abs(peak - (512 + 1000 / 12000 * 1024)) <= 3, 'the peak at the carrier\'s bin (' + peak + ')');
   await page.selectOption('#fft-func', '0');
   const before = await data(page, 'fft-plot', 'frames');
   await until(() => data(page, 'fft-plot', 'frames').then((n) => n > before + 10), 'waterfall rows', 20000);
   await done(page, 'FFT');
};

// Both traces come about once a second, as long as their GRIs at the channel's rate.
cases.LoranShowsTraces = async ({ server, browser }) => {
   const page = await panel(server, browser, 'f=100am&z=10', 'Loran_C', '#loran-trace0');
   await until(() => Promise.all([data(page, 'loran-trace0', 'frames'), data(page, 'loran-trace1', 'frames')]).then(([a, b]) => a >= 2 && b >= 2),
      'both traces', 20000);
   const b0 = await data(page, 'loran-trace0', 'bins'), b1 = await data(page, 'loran-trace1', 'bins');
   console.log('Loran-C: ' + b0 + ' and ' + b1 + ' bins; ' + await text(page, 'loran-info0'));
   // 9940 and 7499 in 10 us units at about 12 kHz.
   check(Math.abs(b0 - 0.0994 * 12000) < 4 && Math.abs(b1 - 0.07499 * 12000) < 4, 'bins per GRI');
   await done(page, 'Loran_C');
};

// Two antennas mixed, one of them taken out again, then all grounded.
cases.AntennaButtonsSwitch = async ({ server, browser }) => {
   const page = await panel(server, browser, 'f=7040usb&z=10', 'ant_switch', '#ant-btn-1');
   await until(() => text(page, 'ant-state').then((t) => t === 'all antennas grounded'), 'the grounded start', 10000);
   await page.click('#ant-btn-2');
   await page.click('#ant-btn-5');
   await until(() => text(page, 'ant-state').then((t) => t === 'connected: 2, 5'), 'antennas 2 and 5', 10000);
   await page.click('#ant-btn-2');
   await until(() => text(page, 'ant-state').then((t) => t === 'connected: 5'), 'antenna 5 alone', 10000);
   check(await page.evaluate(() => document.getElementById('ant-btn-5').classList.contains('norva-sel')), 'its button marked');
   check((await text(page, 'ant-mix')) === 'antennas may be mixed', 'mixing allowed');
   await done(page, 'ant_switch');
   await page.click('#ant-ground');
   await until(() => text(page, 'ant-state').then((t) => t === 'all antennas grounded'), 'grounded again', 10000);
};

// A generated BPC signal on 68.5 kHz through the server's loop: the panel decodes one of
// the frames' times as sent.
cases.TimecodeDecodesBpc = async ({ server, browser }) => {
   const page = await panel(server, browser, 'f=68.5iq&z=10', 'timecode', '#tc-station');
   await until(() => page.evaluate(() => !!(window.tc && tc.stations.bpc)), 'the decoders', 10000);
   await page.selectOption('#tc-station', 'bpc');
   const sent = [];
   for (let k = 0; k < 2; k++) sent.push(...tcgen.sent_times('bpc', tcgen.minute_after(BPC_START, k)).map((t) =>
      t.y + '-' + String(t.mo).padStart(2, '0') + '-' + String(t.d).padStart(2, '0') + ' ' + String(t.h).padStart(2, '0') + ':' +
      String(t.mi).padStart(2, '0') + ':' + String(t.s).padStart(2, '0') + ' ' + t.zone));
   const got = await until(() => text(page, 'tc-time').then((t) => (t !== '-' ? t : null)), 'a decoded time', 100000);
   console.log('time code: ' + got + ' (bits ' + await text(page, 'tc-bits') + ', carrier ' + await text(page, 'tc-df') + '), ' +
      ((Date.now() - server.spawned_at) / 1000).toFixed(1) + ' s after the server\'s start');
   check(sent.includes(got), 'a time that was sent: ' + got + ' in ' + JSON.stringify(sent));
   await done(page, 'timecode');
};

// Every station's code, from our generators, through the page's own decoders in Chromium:
// each minute (BPC: each 20 s frame) between the first and the last decodes to what was sent.
cases.TimecodeDecodersInThePage = async ({ server, browser }) => {
   const page = await panel(server, browser, 'f=68.5iq&z=10', 'timecode', '#tc-station');
   await until(() => page.evaluate(() => !!(window.tc && Object.keys(tc.stations).length === 7)), 'the decoders', 10000);
   const start = { y: 2027, mo: 3, d: 1, h: 9, mi: 58, dow: 1, summer: true };
   const text = (t) => t.y + '-' + String(t.mo).padStart(2, '0') + '-' + String(t.d).padStart(2, '0') + ' ' + String(t.h).padStart(2, '0') +
      ':' + String(t.mi).padStart(2, '0') + ':' + String(t.s).padStart(2, '0') + ' ' + t.zone;
   const minutes = 3;
   const signal = (name) => Buffer.from(tcgen.bytes_of(tcgen.envelope(name, start, minutes, { lead_s: 2 }), 22, 5)).toString('base64');
   let next = signal(tcgen.STATIONS[0]);
   for (const [i, name] of tcgen.STATIONS.entries()) {
      const per = name === 'bpc' ? 3 : 1;
      const decoding = page.evaluate(([n, b64]) => {
         const b = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0)), out = [];
         const d = new tc.TcDecoder(tc.stations[n], (t) => out.push(tc.tc_text(t)));
         for (let i = 0; i < b.length; i += 512) d.feed(b.subarray(i, i + 512));
         return out;
      }, [name, next]);
      // The next station's signal is made while the page decodes this one (after a moment
      // for the request to go out: making it holds up this process).
      await sleep(50);
      next = i + 1 < tcgen.STATIONS.length ? signal(tcgen.STATIONS[i + 1]) : null;
      const got = await decoding;
      const sent = [];
      for (let k = 0; k < minutes; k++) sent.push(...tcgen.sent_times(name, tcgen.minute_after(start, k)).map(text));
      console.log(name + ': ' + JSON.stringify(got));
      const missing = sent.slice(per, -per).filter((w) => !got.includes(w));
      check(!missing.length && got.every((g) => sent.includes(g)), name + ': sent ' + JSON.stringify(sent) + ', decoded ' + JSON.stringify(got));
   }
   await done(page, 'timecode-decoders');
};

// The stand-in decoder program on the board's SD card: its canned lines reach the panel.
cases.HfdlRelaysTheProgramOutput = async ({ server, browser }) => {
   fs.chmodSync(path.join(server.root, 'media/mmcblk0p1/dumphfdl'), 0o755);
   const page = await panel(server, browser, 'f=13270iq&z=10', 'HFDL', '#hfdl-text');
   await until(() => text(page, 'hfdl-text').then((t) => t.includes('LPDU 59:')), 'the program\'s lines', 30000);
   const t = await text(page, 'hfdl-text');
   check(t.startsWith('[2026-12-27 10:00:00 UTC]'), 'the lines from the first: ' + t.slice(0, 60));
   check(t.includes('100% & more'), 'text as printed');
   await done(page, 'HFDL');
   await page.click('#ext-panel-close');
   await until(() => server.log.includes('HFDL: close'), 'the program stopped', 10000);
};

// A decoder program that cannot run (here: not executable, as on a card it was never
// installed on) is said in the panel and the log, never as a started decoder; one that ends
// by itself says so too.
cases.HfdlSaysTheProgramCannotRun = async ({ server, browser }) => {
   const prog = path.join(server.root, 'media/mmcblk0p1/dumphfdl');
   fs.chmodSync(prog, 0o644);
   let page = await panel(server, browser, 'f=13270iq&z=10', 'HFDL', '#hfdl-text');
   const state = () => page.textContent('#hfdl-state');
   const said = await until(async () => { const t = await state(); return t.includes('cannot be run') && t; }, 'the panel to say so', 15000);
   check(said.includes('/media/mmcblk0p1/dumphfdl') && /denied/i.test(said), 'the program and the reason: ' + said);
   check(server.log.includes('HFDL: decoder program /media/mmcblk0p1/dumphfdl cannot be run: Permission denied'), 'the log says it');
   await page.context().close();
   // A program that runs and ends at once.
   fs.writeFileSync(prog, '#!/bin/sh\nexit 3\n');
   fs.chmodSync(prog, 0o755);
   page = await panel(server, browser, 'f=13270iq&z=10', 'HFDL', '#hfdl-text');
   await until(async () => (await state()).includes('ended (status 3)'), 'the end to be said', 15000);
   check(server.log.includes('HFDL: decoder program /media/mmcblk0p1/dumphfdl ended (status 3)'), 'the log says the end');
   await done(page, 'HFDL-ended');
};

// The page's own decoders of seven stations' three minutes take long on a starved machine.
process.exitCode = await run_case(cases, { server, watchdog_ms: (n) => (n === 'TimecodeDecodesBpc' ? 170000 : n === 'TimecodeDecodersInThePage' ? 240000 : 90000) });
