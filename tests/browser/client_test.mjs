#!/usr/bin/env node
// Browser tests of the listener's page: headless Chromium (driven by playwright-core) against
// the real sondrel on a simulated board root of its own.
//   node client_test.mjs CASE
// Environment: SONDREL_BINARY, SONDREL_SOURCE_DIR, SONDREL_NPM_DIR (playwright-core),
// SONDREL_ARTIFACTS (screenshots). Exit 0 pass, 1 fail, 77 skipped (the reason on one line).
import fs from 'node:fs';
import path from 'node:path';
import { env, Skip, sleep, check, until, get, page_opener, need, run_case } from './common.mjs';

// Every problem of the page counts: failed requests and HTTP errors too.
const open_page = page_opener({ failed: true, http: true });

async function start_receiver(page) {
   await page.click('#rxui-start-btn');
}

// The server answers the sockets at all (connection records and authentication exist).
async function need_streams(page) {
   await need(page, () => rxui_page.rx_chans > 0 || !!document.getElementById('norva-modal'), 'the first reply', 8000,
      'the server does not answer the receiver sockets yet');
}

async function need_waterfall(page) {
   await need_streams(page);
   await need(page, () => rxui_page.wf_lines > 3, 'waterfall lines', 15000, 'the server sends no waterfall frames yet');
}

async function need_audio(page) {
   await need_streams(page);
   await need(page, () => rxui_page.snd_frames > 2, 'audio frames', 15000, 'the server sends no audio frames yet');
}

// ---------------------------------------------------------------------------------------
// Cases

const cases = {};

// Loads with no console error and no failed request, the favicon included.
cases.PageLoadsClean = async ({ server, browser }) => {
   const page = await open_page(browser, server.url);
   await start_receiver(page);
   // The streams flowing a while, so that what they would set wrong has shown.
   await until(() => page.evaluate(() => rxui_page.snd_frames > 20 && rxui_page.wf_lines > 20), 'the streams', 10000).catch(() => {});
   const fav = await get(server.url + 'favicon.ico');
   check(fav.status === 200 && fav.body.length > 100, 'favicon.ico is served (' + fav.status + ')');
   check(fav.body.readUInt16LE(2) === 1, 'favicon.ico is an icon file');
   // The page's own reference to the icon is answered (a headless browser may not ask for it).
   if (!page.requests.some((r) => /favicon\.ico$/.test(r.url))) {
      const st = await page.evaluate(() => fetch(document.querySelector('link[rel="icon"]').href).then((r) => r.status));
      check(st === 200, 'the page\'s icon link is answered (' + st + ')');
   }
   for (const r of page.requests) check(r.status < 400, 'request ' + r.url + ' answered ' + r.status);
   check(page.problems.length === 0, 'no console errors or failed requests:\n  ' + page.problems.join('\n  '));
   // Every icon and font the page shows is a real file.
   const sizes = await page.evaluate(async () => {
      const out = {};
      for (const img of document.images) out[img.src] = img.naturalWidth;
      return out;
   });
   for (const [src, w] of Object.entries(sizes)) check(w > 1, 'image ' + src + ' has a size');
};

// With caching on, a reload fetches nothing but validations (all 304). The page itself is
// made from its template on every request, so it alone comes whole. A query on the page
// makes the server read its caching setting.
cases.ReloadRevalidates = async ({ server, browser }) => {
   const page = await open_page(browser, server.url + '?cache');
   await page.waitForLoadState('networkidle');
   const first = page.requests.length;
   check(first > 10, 'the first load fetched the page and its assets (' + first + ')');
   // What went over the wire on the reload: the raw responses that the network layer got
   // (answers from the browser's memory cache never reach it).
   const cdp = await page.context().newCDPSession(page);
   await cdp.send('Network.enable');
   const urls = {}, wire = [];
   cdp.on('Network.requestWillBeSent', (e) => { urls[e.requestId] = e.request.url; });
   cdp.on('Network.responseReceivedExtraInfo', (e) => wire.push({ id: e.requestId, status: e.statusCode }));
   await page.reload({ waitUntil: 'networkidle' });
   for (const w of wire) w.url = urls[w.id] || '?';
   check(wire.length > 0, 'the reload asked the server');
   const page_url = server.url + '?cache';
   check(wire.some((r) => r.url === page_url), 'the page itself was asked for');
   const not_304 = wire.filter((r) => r.status !== 304 && r.url !== page_url);
   check(not_304.length === 0, 'every reload request was a validation answered 304; not: ' +
      not_304.map((r) => r.status + ' ' + r.url).join(', '));
   check(wire.filter((r) => r.status === 304).length >= 10, 'the scripts and styles were validated');
   check(page.problems.length === 0, 'no console errors: ' + page.problems.join('; '));
};

// The 1280x800 screenshot, saved as an artifact of the test run.
cases.Screenshot = async ({ server, browser }) => {
   // A listener on the 31 m broadcast band, zoomed in to a few stations.
   const page = await open_page(browser, server.url + '?f=9500am&z=6');
   await start_receiver(page);
   let streaming = true;
   try { await need_waterfall(page); } catch (e) { if (!(e instanceof Skip)) throw e; streaming = false; }
   if (streaming) {
      // Let the automatic range settle and the waterfall fill its canvas.
      await until(() => page.evaluate(() => rxui_page.maxdb !== -10), 'the automatic range', 15000);
      await until(() => page.evaluate(() => rxui_page.wf_lines >= document.getElementById('rxui-waterfall').height),
         'a screenful of waterfall', 60000, 500);
   }
   await sleep(500);
   fs.mkdirSync(env.SONDREL_ARTIFACTS, { recursive: true });
   const file = path.join(env.SONDREL_ARTIFACTS, 'receiver-1280x800.png');
   await page.screenshot({ path: file });
   check(fs.statSync(file).size > 20000, 'the screenshot has content');
   check(page.problems.length === 0, 'no console errors: ' + page.problems.join('; '));
   console.log('screenshot: ' + file + (streaming ? '' : ' (no streams yet)'));
};

// The carriers of the scene stand out at their pixels of the waterfall.
cases.WaterfallShowsCarriers = async ({ server, browser }) => {
   const page = await open_page(browser, server.url);
   await start_receiver(page);
   await need_waterfall(page);
   await until(() => page.evaluate(() => rxui_page.wf_lines > 30 && rxui_page.zoom === 0), 'lines at zoom 0', 15000);
   const r = await page.evaluate((carriers) => {
      const c = document.getElementById('rxui-waterfall');
      const g = c.getContext('2d');
      const rows = g.getImageData(0, 0, 1024, 20).data;
      const level = (x) => { let s = 0; for (let y = 0; y < 20; y++) { const i = (y * 1024 + x) * 4; s += rows[i] + rows[i + 1] + rows[i + 2]; } return s / 20; };
      const all = []; for (let x = 0; x < 1024; x++) all.push(level(x));
      const sorted = [...all].sort((a, b) => a - b), median = sorted[512];
      return carriers.map((khz) => {
         const px = Math.round(rxui_page.khz_to_px(khz));
         let best = 0; for (let x = px - 1; x <= px + 1; x++) best = Math.max(best, all[x]);
         return { khz, px, level: best, median };
      });
   }, [5000, 10000, 20000]);
   console.log('carriers: ' + r.map((c) => c.khz + ' kHz at px ' + c.px + ' level ' + c.level.toFixed(0)).join(', ') +
      ' (median ' + r[0].median.toFixed(0) + ')');
   for (const c of r) check(c.level > c.median + 120, 'carrier at ' + c.khz + ' kHz bright at pixel ' + c.px + ' (' + c.level.toFixed(0) + ' vs ' + c.median.toFixed(0) + ')');
};

// A click on a carrier tunes there: the frequency display and the server agree.
cases.ClickTunesCarrier = async ({ server, browser }) => {
   const page = await open_page(browser, server.url);
   await start_receiver(page);
   await need_waterfall(page);
   await page.evaluate(() => { rxui_page.set_mode('am'); rxui_page.send_zoom(6, 10000); });
   await until(() => page.evaluate(() => rxui_page.zoom === 6 && rxui_page.wf_lines > 0), 'zoom 6', 10000);
   // The carrier's pixel, from the waterfall itself: the brightest column near 10 MHz.
   await sleep(1500);
   const x = await page.evaluate(() => {
      const c = document.getElementById('rxui-waterfall');
      const d = c.getContext('2d').getImageData(0, 0, 1024, 8).data;
      let best = -1, bx = 0;
      for (let x = 0; x < 1024; x++) {
         let s = 0; for (let y = 0; y < 8; y++) { const i = (y * 1024 + x) * 4; s += d[i] + d[i + 1] + d[i + 2]; }
         if (Math.abs(rxui_page.px_to_khz(x) - 10000) < 10 && s > best) { best = s; bx = x; }
      }
      const r = c.getBoundingClientRect();
      return { cx: r.left + (bx + 0.5) * r.width / 1024, cy: r.top + 40 };
   });
   await page.mouse.click(x.cx, x.cy);
   await until(() => page.evaluate(() => Math.abs(rxui_page.freq_khz - 10000) < 0.5), 'the display at 10000 kHz', 5000);
   const shown = await page.inputValue('#rxui-freq-input');
   check(Math.abs(Number(shown) - 10000) < 0.5, 'the frequency entry shows 10000 (' + shown + ')');
   // The server's record of this listener: its users list.
   await page.evaluate(() => rxui_page.snd.send('SET GET_USERS'));
   const f = await until(() => page.evaluate(() => {
      const t = document.querySelector('.rxui-user-own .rxui-user-freq');
      return t && t.textContent.includes('10\u2009000') ? t.textContent : null;
   }), 'the users list to show 10000 kHz', 10000);
   check(/10\u2009000/.test(f), 'the server has the listener at 10000 kHz');
   // The server's log of what it was told (the command trace) has the displayed frequency.
   const shown_khz = await page.evaluate(() => rxui_page.tune_khz());
   const told = [...server.log.matchAll(/mod=[a-z]+ low_cut=\S+ high_cut=\S+ freq=([0-9.]+)/g)].map((m) => Number(m[1]));
   check(told.length > 0, 'the server logged the tuning commands');
   check(Math.abs(told[told.length - 1] - shown_khz) < 0.001,
      'the last frequency the server was told (' + told[told.length - 1] + ') is the one shown (' + shown_khz + ')');
   // Typed as the display groups digits, with a mode after it; a comma is ambiguous and refused.
   for (const [text, khz, mode] of [['7 030', 7030, 'am'], ['7\u2009030.5', 7030.5, 'am'], ['14 200.00usb', 14200, 'usb'], ['7,030', 14200, 'usb']]) {
      await page.fill('#rxui-freq-input', text);
      await page.press('#rxui-freq-input', 'Enter');
      await until(() => page.evaluate(([khz, mode]) => Math.abs(rxui_page.freq_khz - khz) < 0.01 && rxui_page.mode === mode, [khz, mode]),
         'typing "' + text + '" to tune to ' + khz + ' kHz ' + mode, 5000);
   }
   check(await page.evaluate(() => document.getElementById('rxui-freq-input').classList.contains('rxui-bad')), 'a comma marks the entry as bad');
};

// USB on a USB tone plays that tone: the AudioWorklet's output has its frequency.
cases.UsbTonePlays = async ({ server, browser }) => {
   const page = await open_page(browser, server.url + '?f=14200usb');
   await start_receiver(page);
   await need_audio(page);
   await until(() => page.evaluate(() => rxui_page.audio && rxui_page.audio.stats.playing), 'audio playing', 15000);
   await sleep(1500);
   const r = await page.evaluate(async () => {
      const { data, rate, speed } = await rxui_page.audio.tap(16384);
      // The strongest frequency, by a DFT scan from 200 to 3000 Hz in 5 Hz steps.
      let best = 0, bf = 0, rms = 0;
      for (let i = 0; i < data.length; i++) rms += data[i] * data[i];
      for (let f = 200; f <= 3000; f += 5) {
         let re = 0, im = 0; const w = 2 * Math.PI * f / rate;
         for (let i = 0; i < data.length; i++) { re += data[i] * Math.cos(w * i); im += data[i] * Math.sin(w * i); }
         const p = re * re + im * im;
         if (p > best) { best = p; bf = f; }
      }
      return { f: bf, rms: Math.sqrt(rms / data.length), rate, speed };
   });
   check(r.rms > 0.01, 'the output is not silent (rms ' + r.rms + ')');
   // The buffer may play a little fast or slow to hold its delay: the tone moves with it.
   check(r.speed > 0.985 && r.speed < 1.025, 'playback within a few % of its rate (' + r.speed + ')');
   const want = 1200 * r.speed;
   check(Math.abs(r.f - want) <= 15, 'the tone is at 1200 Hz (found ' + r.f + ' Hz at ' + r.rate + ' Hz output, playback rate x' + r.speed.toFixed(4) + ')');
   console.log('tone: ' + r.f + ' Hz, rms ' + r.rms.toFixed(3) + ', output rate ' + r.rate + ' Hz, playback rate x' + r.speed.toFixed(4));
};

// A wrong password shows the prompt again, the right one lets the listener in.
cases.WrongPasswordPrompts = async ({ server, browser }) => {
   const page = await open_page(browser, server.url);
   await start_receiver(page);
   await need_streams(page);
   await until(() => page.isVisible('#norva-modal-input'), 'the password prompt', 8000);
   await page.fill('#norva-modal-input', 'not-the-password');
   await page.keyboard.press('Enter');
   await until(() => page.evaluate(() => {
      const t = document.getElementById('norva-modal-text');
      return t && /wrong password/i.test(t.textContent);
   }), 'the prompt saying the password was wrong', 8000);
   await page.fill('#norva-modal-input', 'secret-word');
   await page.keyboard.press('Enter');
   await until(() => page.evaluate(() => !document.getElementById('norva-modal') && rxui_page.snd.authed), 'the prompt to go away', 8000);
};

// With every channel taken, a second listener is told that the receiver is busy.
cases.BusyServerSaysSo = async ({ server, browser }) => {
   const first = await open_page(browser, server.url);
   await start_receiver(first);
   await need_streams(first);
   await until(() => first.evaluate(() => rxui_page.ch >= 0), 'the first listener to get a channel', 8000);
   const second = await open_page(browser, server.url);
   await start_receiver(second);
   const text = await until(() => second.evaluate(() => {
      const m = document.getElementById('norva-modal-box');
      return m && /busy/i.test(m.textContent) ? m.textContent : null;
   }), 'the busy message', 10000);
   check(/in use/i.test(text), 'the message says the channels are in use: ' + text);
};

// Closing the tab frees the channel: the next listener gets it.
cases.ClosingTabFreesChannel = async ({ server, browser }) => {
   const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 } });
   const first = await open_page(browser, server.url, { context: ctx });
   await start_receiver(first);
   await need_streams(first);
   await until(() => first.evaluate(() => rxui_page.ch >= 0), 'the first listener to get a channel', 8000);
   await first.close();
   const second = await open_page(browser, server.url);
   await start_receiver(second);
   await until(() => second.evaluate(() => rxui_page.ch >= 0 && !document.getElementById('norva-modal')), 'the channel for the next listener', 15000);
};

// The page's own decoding, fed with frames made here by an independent IMA-ADPCM encoder:
// a compressed 12 kHz audio stream of a 1 kHz tone comes out of the AudioWorklet at the
// browser's rate with its frequency, and a compressed waterfall line puts its peak at its pixel.
cases.FramesDecodeInPage = async ({ server, browser }) => {
   const page = await open_page(browser, server.url);
   // Audio without the receiver's sockets: only the frames made here reach the decoders.
   await page.evaluate(() => { rxui_page.adpcm = ima_audio_decoder(); return rxui_page.audio_start(); });
   await until(() => page.evaluate(() => rxui_page.audio && rxui_page.audio.node), 'the audio worklet', 10000);
   const r = await page.evaluate(async () => {
      const step = [7, 8, 9, 10, 11, 12, 13, 14, 16, 17, 19, 21, 23, 25, 28, 31, 34, 37, 41, 45, 50, 55, 60, 66, 73, 80, 88, 97,
         107, 118, 130, 143, 157, 173, 190, 209, 230, 253, 279, 307, 337, 371, 408, 449, 494, 544, 598, 658, 724, 796, 876,
         963, 1060, 1166, 1282, 1411, 1552, 1707, 1878, 2066, 2272, 2499, 2749, 3024, 3327, 3660, 4026, 4428, 4871, 5358,
         5894, 6484, 7132, 7845, 8630, 9493, 10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086,
         29794, 32767];
      const adj = [-1, -1, -1, -1, 2, 4, 6, 8];
      const encoder = (lo, hi) => {
         let idx = 0, prev = 0;
         return (x) => {
            const st = step[idx]; let d = x - prev, code = 0;
            if (d < 0) { code = 8; d = -d; }
            let delta = st >> 3;
            if (d >= st) { code |= 4; d -= st; delta += st; }
            if (d >= st >> 1) { code |= 2; d -= st >> 1; delta += st >> 1; }
            if (d >= st >> 2) { code |= 1; delta += st >> 2; }
            prev = Math.min(hi, Math.max(lo, code & 8 ? prev - delta : prev + delta));
            idx = Math.min(88, Math.max(0, idx + adj[code & 7]));
            return code;
         };
      };
      rxui_page.sample_rate = 12000; rxui_page.audio.set_rate(12000);
      const enc = encoder(-32768, 32767);
      let n = 0;
      for (let f = 0; f < 7; f++) {                   // 7 frames of 2048 samples: 1.2 s, within the buffer
         const b = new Uint8Array(10 + 1024);
         b.set([0x53, 0x4e, 0x44, 0x10], 0);
         new DataView(b.buffer).setUint16(8, 1000, false);     // -40 dBm
         for (let i = 0; i < 1024; i++) {
            const s0 = Math.round(8000 * Math.sin(2 * Math.PI * 1000 * n++ / 12000));
            const s1 = Math.round(8000 * Math.sin(2 * Math.PI * 1000 * n++ / 12000));
            b[10 + i] = enc(s0) | (enc(s1) << 4);
         }
         rxui_page.snd_frame(b, new DataView(b.buffer));
      }
      // Read before awaiting anything: the server's own frames keep arriving meanwhile.
      const smeter = rxui_page.smeter_dbm;
      const { data, rate, speed } = await rxui_page.audio.tap(8192);
      let best = 0, bf = 0;
      for (let f = 500; f <= 1500; f += 2) {
         let re = 0, im = 0; const w = 2 * Math.PI * f / rate;
         for (let i = 0; i < data.length; i++) { re += data[i] * Math.cos(w * i); im += data[i] * Math.sin(w * i); }
         if (re * re + im * im > best) { best = re * re + im * im; bf = f; }
      }
      let peak = 0; for (const v of data) peak = Math.max(peak, Math.abs(v));
      // A compressed waterfall line at zoom 2 with a peak at pixel 300.
      const wenc = encoder(0, 255);
      const vals = []; for (let i = 0; i < 1024; i++) vals.push(i === 300 ? 235 : 95);
      const line = [...Array(10).fill(vals[0]), ...vals];
      const w = new Uint8Array(16 + 517);
      w.set([0x57, 0x2f, 0x46, 0x20], 0);
      const dv = new DataView(w.buffer);
      dv.setUint32(4, 1 << 20, true); dv.setUint32(8, 2 | 0x10000, true);
      for (let i = 0; i < 517; i++) w[16 + i] = wenc(line[2 * i]) | (wenc(line[2 * i + 1]) << 4);
      rxui_page.wf_frame(w, dv);
      let px = 0; for (let i = 1; i < 1024; i++) if (rxui_page.wf_last[i] > rxui_page.wf_last[px]) px = i;
      return { f: bf, rate, speed, peak, smeter, zoom: rxui_page.zoom, start: rxui_page.start, px };
   });
   // Played a little fast or slow to hold the buffer's delay, the tone moves by as much.
   check(r.speed > 0.985 && r.speed < 1.025, 'playback within a few % of its rate (' + r.speed + ')');
   check(Math.abs(r.f - 1000 * r.speed) <= 4, 'the tone comes out at 1000 Hz (found ' + r.f + ' Hz at ' + r.rate + ' Hz, playback rate x' + r.speed.toFixed(4) + ')');
   check(r.peak > 0.15 && r.peak < 0.35, 'the tone keeps its level (peak ' + r.peak.toFixed(3) + ', sent 0.244)');
   check(Math.abs(r.smeter + 40) < 0.01, 'the S-meter reads -40 dBm (' + r.smeter + ')');
   check(r.zoom === 2 && r.start === 1 << 20, 'the line sets zoom and start');
   check(r.px === 300, 'the decompressed line peaks at pixel 300 (' + r.px + ')');
};

// Server settings per case.
const carriers_scene = { noise_dbm: -125, signals: [
   { kind: 'carrier', freq_khz: 5000, dbm: -60 }, { kind: 'carrier', freq_khz: 10000, dbm: -50 },
   { kind: 'carrier', freq_khz: 20000, dbm: -60 }, { kind: 'usb', freq_khz: 14200, dbm: -70, tone_hz: 1200 }] };
const setups = {
   WaterfallShowsCarriers: { scene: carriers_scene },
   ClickTunesCarrier: { args: ['-cmd_debug'] },
   UsbTonePlays: { scene: carriers_scene },
   ReloadRevalidates: { main: { webserver_caching: true } },
   WrongPasswordPrompts: { admin: { user_password: 'secret-word' } },
   BusyServerSaysSo: { fpga: { rx_chans: 1, wf_chans: 1 } },
   ClosingTabFreesChannel: { fpga: { rx_chans: 1, wf_chans: 1 } },
};

process.exitCode = await run_case(cases, { server: (name) => setups[name] });
