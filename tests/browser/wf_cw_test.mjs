#!/usr/bin/env node
// The listener's page on a carrier at a deep zoom (S-meter and waterfall levels, no skirts),
// and the CW decoder's panel on a keyed signal for a minute (SONDREL_CW_LONG_S seconds;
// bench/cw_long.sh plays three minutes): headless Chromium against the real sondrel on a
// simulated board.
//   node wf_cw_test.mjs CASE
// Environment: SONDREL_BINARY, SONDREL_SOURCE_DIR, SONDREL_NPM_DIR (playwright-core),
// SONDREL_ARTIFACTS (screenshots). Exit 0 pass, 1 fail, 77 skipped (the reason on one line).
import fs from 'node:fs';
import path from 'node:path';
import { env, sleep, check, until_every, page_opener, run_case } from './common.mjs';

const until = until_every(200);

const CARRIER_KHZ = 10000, CARRIER_DBM = -50;
// Words that end on dashes: the gaps after dots are all character gaps.
const CW_TEXT = 'CQ TEST', CW_WPM = 28;
const scene = {
   noise_dbm: -125, signals: [
      { kind: 'carrier', freq_khz: CARRIER_KHZ, dbm: CARRIER_DBM },
      { kind: 'cw', freq_khz: 7030, dbm: -70, wpm: CW_WPM, text: CW_TEXT },
   ],
};
const LONG_S = Number(env.SONDREL_CW_LONG_S || 60);

const open_page = page_opener({ warnings: true, failed: true, http: true });

async function listener(browser, server, query) {
   const page = await open_page(browser, server.url + query);
   await page.click('#rxui-start-btn');
   await until(() => page.evaluate(() => rxui.ch >= 0 && rxui.snd && rxui.snd.authed), 'a channel', 15000);
   return page;
}

async function screenshot(page, name) {
   fs.mkdirSync(env.SONDREL_ARTIFACTS, { recursive: true });
   const file = path.join(env.SONDREL_ARTIFACTS, name);
   await page.screenshot({ path: file });
   console.log('screenshot: ' + file);
}

const cases = {};

// At zoom 11 the carrier is one bright line on a dark floor: the S-meter and the waterfall
// read its level, and 1 kHz away the waterfall is down at the noise.
cases.CarrierAtZoom11 = async ({ server, browser }) => {
   const page = await listener(browser, server, '?f=' + CARRIER_KHZ + 'am&z=11');
   await until(() => page.evaluate(() => rxui.zoom === 11 && rxui.wf_lines > 40 && !!rxui.wf_last), 'lines at zoom 11', 20000);
   // The S-meter's average settles, and the lines of the zoom before (still in flight when
   // the page changed its zoom, and drawn in step with the audio) have gone by.
   await until(() => page.evaluate(([khz, dbm]) => {
      const px = Math.round(rxui.khz_to_px(khz));
      return Math.abs(rxui.smeter_dbm - dbm) <= 2 && Math.max(...Array.from(rxui.wf_last).slice(px - 3, px + 4)) > dbm - 10;
   }, [CARRIER_KHZ, CARRIER_DBM]), 'the S-meter and the lines to settle', 10000).catch(() => {});
   const r = await page.evaluate((khz) => {
      const db = Array.from(rxui.wf_last), px = Math.round(rxui.khz_to_px(khz));
      let peak = px;
      for (let x = px - 3; x <= px + 3; x++) if (db[x] > db[peak]) peak = x;
      const hz_px = (rxui.px_to_khz(1) - rxui.px_to_khz(0)) * 1000;
      const off = Math.round(1000 / hz_px);
      const sorted = [...db].sort((a, b) => a - b);
      return { px, peak, level: db[peak], at_1k: Math.max(db[peak - off], db[peak + off]), median: sorted[512],
         hz_px, smeter: rxui.smeter_dbm };
   }, CARRIER_KHZ);
   console.log('zoom 11: ' + JSON.stringify(r));
   check(Math.abs(r.peak - r.px) <= 2, 'the carrier at its pixel (' + r.peak + ' vs ' + r.px + ')');
   // The carrier's peak within three pixels of its place over the next n lines, and their median.
   const line_peaks = async (n) => {
      const peaks = [];
      for (let seq = -1; peaks.length < n;) {
         const p = await until(() => page.evaluate(([s, x]) => (rxui.wf_shown_seq !== s ?
            { seq: rxui.wf_shown_seq, v: Math.max(...Array.from(rxui.wf_last).slice(x - 3, x + 4)) } : null), [seq, r.px]),
         'the next line', 5000, 20);
         seq = p.seq;
         peaks.push(p.v);
      }
      return { peaks, med: [...peaks].sort((a, b) => a - b)[n >> 1] };
   };
   // IMA-ADPCM lines start each line with the smallest step, which grows by at most 8 steps a
   // pixel: a carrier one pixel wide, 90 dB out of the floor, is cut short unless its skirts
   // lead up to it (where it falls between two bins). So compressed lines show it well above
   // the floor, and uncompressed ones read its level.
   const adpcm = await line_peaks(10);
   console.log('carrier peaks of ten compressed lines: ' + adpcm.peaks.join(' '));
   check(adpcm.med >= r.median + 30, 'compressed lines show the carrier well above the floor (median ' + adpcm.med + ' dB)');
   await page.evaluate(() => rxui.wf.send('SET wf_comp=0'));
   await until(() => page.evaluate(() => rxui.wf_compressed === false), 'uncompressed lines', 5000);
   const raw = await line_peaks(10);
   console.log('carrier peaks of ten uncompressed lines: ' + raw.peaks.join(' '));
   check(Math.abs(raw.med - CARRIER_DBM) <= 2, 'the waterfall reads the carrier\'s level (median ' + raw.med + ' dB)');
   check(Math.abs(r.smeter - CARRIER_DBM) <= 2, 'the S-meter reads the carrier\'s level (' + r.smeter + ' dBm)');
   // Against the carrier's uncompressed level: a compressed line's peak is cut short at random.
   check(r.at_1k <= raw.med - 60 && r.at_1k <= r.median + 6,
      '1 kHz away the waterfall is at the floor (' + r.at_1k + ' dB, floor ' + r.median + ')');
   await screenshot(page, 'wf-carrier-zoom11-1280x800.png');
   check(page.problems.length === 0, 'no console errors or failed requests:\n  ' + page.problems.join('\n  '));
};

// A minute or more of the keyed signal in the decoder's panel: every word comes out whole, none split
// by a spurious gap, from the first to the last, and the speed shows.
cases.CwDecodesForMinutes = async ({ server, browser }) => {
   const page = await listener(browser, server, '?f=7030cw&z=10');
   await until(() => page.evaluate(() => !!document.querySelector('#rxui-ext option[value="CW_decoder"]')),
      'the extension menu', 15000);
   await page.selectOption('#rxui-ext', 'CW_decoder');
   await until(() => page.isVisible('#cw-text'), 'the CW panel', 10000);
   await until(() => page.evaluate(() => /CQ|TEST/.test(document.getElementById('cw-text').textContent)),
      'the first words', 60000, 500);
   const t0 = Date.now();
   const speeds = new Set();
   while (Date.now() - t0 < LONG_S * 1000) {
      await sleep(5000);
      speeds.add(await page.evaluate(() => document.getElementById('cw-wpm').textContent));
   }
   const text = await page.evaluate(() => document.getElementById('cw-text').textContent);
   const words = text.replace(/\s+/g, ' ').trim().split(' ');
   const inner = words.slice(1, -1);  // the first may have begun before the decoder, the last is going on
   const wrong = inner.filter((w) => w !== 'CQ' && w !== 'TEST');
   // "CQ TEST" and the sender's gap before it repeats: 62 dot lengths of 1.2 / wpm s.
   const expected = LONG_S / (62 * 1.2 / CW_WPM) * 2;
   console.log(LONG_S + ' s at ' + CW_WPM + ' wpm: ' + words.length + ' words (about ' + expected.toFixed(0) +
      ' expected), wrong: [' + wrong.slice(0, 20).join(' ') + '], speeds shown: ' + [...speeds].join(', '));
   check(wrong.length === 0, 'every word whole (' + wrong.length + ' wrong of ' + inner.length + ')');
   check(inner.length >= expected * 0.8, 'the words kept coming (' + inner.length + ')');
   const wpm = parseInt([...speeds].pop(), 10);
   check(Math.abs(wpm - CW_WPM) <= 3, 'the speed shows about ' + CW_WPM + ' wpm (' + wpm + ')');
   await screenshot(page, 'cw-long-1280x800.png');
   check(page.problems.length === 0, 'no console errors or failed requests:\n  ' + page.problems.join('\n  '));
};

process.exitCode = await run_case(cases, {
   server: () => ({ prefix: 'sondrel-wfcw-', scene, ready_path: null, poll_ms: 200 }),
   watchdog_ms: (name) => (name === 'CwDecodesForMinutes' ? (LONG_S + 120) * 1000 : 90000), no_chromium_skips: true,
});
