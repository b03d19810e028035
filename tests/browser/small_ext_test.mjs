#!/usr/bin/env node
// Browser tests of the small extensions' panels (S_meter, noise_blank, noise_filter,
// colormap, waterfall, iframe, IBP_scan, digi_modes): each opens from the menu on the
// listener's page against the real sondrel on a simulated board with a carrier on 7040 kHz
// and does what it says; a screenshot of each goes to SONDREL_ARTIFACTS.
//   node small_ext_test.mjs CASE
// Exit 0 pass, 1 fail, 77 skipped.
import fs from 'node:fs';
import path from 'node:path';
import { env, check, until_every, page_opener, run_case } from './common.mjs';

const until = until_every(100);
const open_page = page_opener({ warnings: true, failed: true, http: true });

// A Sun audio file of n 16-bit samples of silence.
function sun_au(n) {
   const b = Buffer.alloc(24 + 2 * n);
   b.write('.snd', 0);
   b.writeUInt32BE(24, 4); b.writeUInt32BE(2 * n, 8); b.writeUInt32BE(3, 12); b.writeUInt32BE(12000, 16); b.writeUInt32BE(1, 20);
   return b;
}

function server() {
   return {
      scene: { noise_dbm: -125, signals: [{ kind: 'carrier', freq_khz: 7040.5, dbm: -60 }] },
      main: { iframe: { url: '/robots.txt', title: 'Receiver notes' }, navtex: { test_file: 'navtex_silence.au' } },
      files: { 'media/mmcblk0p1/config/samples/navtex_silence.au': sun_au(12000) },
   };
}

// The listener on 7040 kHz USB (the carrier a 500 Hz tone) with the panel open; the page's
// audio commands are recorded.
async function panel(server, browser, name, shown) {
   const page = await open_page(browser, server.url + '?f=7040usb&z=10');
   await page.click('#rxui-start-btn');
   await until(() => page.evaluate(() => rxui_page.ch >= 0 && rxui_page.snd && rxui_page.snd.authed), 'a channel', 15000);
   await until(() => page.evaluate((n) => !!document.querySelector('#rxui-ext option[value="' + n + '"]'), name), 'the extension menu', 15000);
   await page.evaluate(() => {
      window.snd_sent = [];
      const send = rxui_page.snd.send.bind(rxui_page.snd);
      rxui_page.snd.send = (t) => { window.snd_sent.push(t); return send(t); };
   });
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

const sent = (page) => page.evaluate(() => window.snd_sent.slice());
// What a click sent on the audio socket: the page's own keepalives may come after it.
async function sent_by(page, click) {
   const from = (await sent(page)).length;
   await page.click(click);
   return (await sent(page)).slice(from).filter((t) => t !== 'SET keepalive');
}

const cases = {};

// The carrier's level (-60 dBm) in the panel and its chart, S9+13 or so.
cases.SMeterShowsTheCarrier = async ({ server, browser }) => {
   const page = await panel(server, browser, 'S_meter', '#smeter-plot');
   // The first readings of a new channel may still be its noise before the carrier's blocks:
   // the level is read once it has settled (or as it is after 15 s).
   const level = () => page.evaluate(() => document.getElementById('smeter-now').textContent);
   await until(async () => { const t = await level(); return /dBm/.test(t) && Math.abs(parseFloat(t) + 60) < 6; },
      'the carrier\'s level in the panel', 15000).catch(() => {});
   const now = await level();
   const dbm = parseFloat(now);
   console.log('S-meter: ' + now);
   check(dbm > -66 && dbm < -54, 'the level is the carrier\'s -60 dBm (' + now + ')');
   check(/S9\+/.test(now), 'the S units say S9+ (' + now + ')');
   await done(page, 'S_meter');
};

// Each choice of the blanker panel reaches the channel's audio stream, parameters first.
cases.NoiseBlankerReachesTheChannel = async ({ server, browser }) => {
   const page = await panel(server, browser, 'noise_blank', '#nb-algo');
   await page.selectOption('#nb-algo', '1');
   await until(() => sent(page).then((s) => s.includes('SET nb type=0 en=1')), 'the blanker on', 5000);
   let s = await sent(page);
   const want = ['SET nb algo=1', 'SET nb type=0 param=0 pval=100', 'SET nb type=0 param=1 pval=50', 'SET nb type=0 en=1'];
   check(JSON.stringify(s.slice(-4)) === JSON.stringify(want), 'the blanker\'s commands in order: ' + JSON.stringify(s));
   await page.fill('#nb-p0', '400');
   await page.selectOption('#nb-test', '2');
   await page.selectOption('#nb-algo', '2');
   s = await sent(page);
   for (const w of ['SET nb type=0 param=0 pval=400', 'SET nb type=2 en=2', 'SET nb algo=2', 'SET nb type=0 param=2 pval=7'])
      check(s.includes(w), 'sent ' + w + ': ' + JSON.stringify(s));
   check(await page.textContent('#nb-state') === 'predictive blanker on, test pulse on', 'the state line');
   await done(page, 'noise_blank');
   const closing = await sent_by(page, '#ext-panel-close');
   check(closing.includes('SET nb type=2 en=0'), 'closing ends the test pulse: ' + JSON.stringify(closing));
};

// The noise filter's algorithms with their parameters as the channel takes them.
cases.NoiseFilterReachesTheChannel = async ({ server, browser }) => {
   const page = await panel(server, browser, 'noise_filter', '#nf-algo');
   const rows = [
      ['1', ['SET nr algo=1', 'SET nr type=0 param=2 pval=' + 0.08192 / 2 ** 10, 'SET nr type=0 param=3 pval=' + 8192 / 2 ** 16, 'SET nr type=0 en=1', 'SET nr type=1 en=0']],
      ['2', ['SET nr algo=2', 'SET nr type=0 param=1 pval=0.05', 'SET nr type=1 param=0 pval=48', 'SET nr type=0 en=1']],
      ['3', ['SET nr algo=3', 'SET nr type=0 param=0 pval=1', 'SET nr type=0 param=2 pval=30', 'SET nr type=0 en=1', 'SET nr type=1 en=0']],
   ];
   for (const [algo, want] of rows) {
      const from = (await sent(page)).length;
      await page.selectOption('#nf-algo', algo);
      const s = (await sent(page)).slice(from);
      for (const w of want) check(s.includes(w), 'algorithm ' + algo + ' sent ' + w + ': ' + JSON.stringify(s));
   }
   await page.selectOption('#nf-algo', '1');
   const notch = await sent_by(page, '#nf-an');
   check(notch.pop() === 'SET nr type=1 en=1', 'the notch on: ' + JSON.stringify(notch));
   check(await page.textContent('#nf-state') === 'NLMS (adaptive leakage): denoiser and notch on', 'the state line');
   await done(page, 'noise_filter');
};

// The listener's map draws the waterfall; the page's map comes back on request.
cases.ColormapRedrawsTheWaterfall = async ({ server, browser }) => {
   const page = await panel(server, browser, 'colormap', '#cmap-bar');
   const before = await page.evaluate(() => Array.from(rxui_page.lut.slice(0, 3)));
   await page.evaluate(() => {
      const set = (id, v) => { const i = document.getElementById(id); i.value = v; i.dispatchEvent(new Event('input')); };
      set('cmap-lo', '#400000'); set('cmap-mid', '#ff0000'); set('cmap-hi', '#ffffff');
   });
   check(JSON.stringify(await page.evaluate(() => Array.from(rxui_page.lut.slice(0, 3)))) === '[64,0,0]', 'the map starts at the weak colour');
   // New lines come in the map's reds: no blue below white.
   await until(() => page.evaluate(() => {
      const c = document.getElementById('rxui-waterfall');
      const row = document.createElement('canvas');
      row.width = c.width; row.height = 1;
      const g = row.getContext('2d', { willReadFrequently: true });
      g.drawImage(c, 0, 0, c.width, 1, 0, 0, c.width, 1);
      const d = g.getImageData(0, 0, c.width, 1).data;
      let red = 0;
      for (let i = 0; i < d.length; i += 4) if (d[i] >= 64 && d[i + 2] <= d[i + 1] + 1 && d[i + 1] <= d[i]) red++;
      return red > 0.95 * c.width;
   }), 'a waterfall line in the new map', 10000);
   await done(page, 'colormap');
   await page.click('#cmap-page');
   check(JSON.stringify(await page.evaluate(() => Array.from(rxui_page.lut.slice(0, 3)))) === JSON.stringify(before), 'the page\'s map is back');
};

// A PNG of the scale and the waterfall at their own size, named after the span.
cases.WaterfallPicture = async ({ server, browser }) => {
   const page = await panel(server, browser, 'waterfall', '#wfx-snap');
   // No empty picture before the first one.
   check(!(await page.isVisible('#wfx-thumb')) && !(await page.isVisible('#wfx-link')), 'nothing shown before the first picture');
   await page.click('#wfx-snap');
   const pic = await until(() => page.evaluate(() => {
      const i = document.getElementById('wfx-thumb'), a = document.getElementById('wfx-link');
      const w = document.getElementById('rxui-waterfall'), s = document.getElementById('rxui-scale');
      return i.complete && i.naturalWidth ? { w: i.naturalWidth, h: i.naturalHeight, cw: w.width, ch: w.height + s.height, name: a.download } : null;
   }), 'the picture', 5000);
   console.log('picture: ' + JSON.stringify(pic));
   check(pic.w === pic.cw && pic.h === pic.ch, 'the picture is the scale and the waterfall at their size');
   check(/^waterfall_70\d\dkHz_\d{8}_\d{6}Z\.png$/.test(pic.name), 'the file name: ' + pic.name);
   check(/70\d\d\.\d \u2026 70\d\d\.\d kHz, zoom 10/.test(await page.textContent('#wfx-span')), 'the span line');
   await done(page, 'waterfall');
};

// The administrator's page of this receiver shows; another host's would not.
cases.IframeShowsOnlyLocalPages = async ({ server, browser }) => {
   const page = await panel(server, browser, 'iframe', '#iframe-frame');
   check(await page.textContent('#ext-panel-title') === 'Receiver notes', 'the title from the settings');
   // The frame may still be navigating when the panel shows: look it up each time.
   await until(async () => {
      const f = page.frame({ url: /robots\.txt$/ });
      return f && /User-agent/i.test(await f.content());
   }, 'the page in the frame', 10000);
   await done(page, 'iframe');
   await page.click('#ext-panel-close');
   // Settings naming another host: nothing is requested, the panel says why.
   for (const url of ['http://example.invalid/', '//example.invalid/x', '/\\example.invalid', 'javascript:alert(1)']) {
      await page.evaluate((u) => { rxui_page.cfg.iframe = { url: u }; }, url);
      await page.selectOption('#rxui-ext', 'iframe');
      await until(() => page.isVisible('#iframe-note'), 'the note for ' + url, 5000);
      check(!(await page.$('#iframe-frame')), 'no frame for ' + url);
      await page.click('#ext-panel-close');
   }
   check(!page.requests.some((r) => !r.url.startsWith(server.url)), 'no request to another host');
};

// The table agrees with the schedule worked out here; following a beacon tunes to its band.
cases.BeaconsFollowTheSchedule = async ({ server, browser }) => {
   const page = await panel(server, browser, 'IBP_scan', '#ibp-table');
   const calls = ['4U1UN', 'VE8AT', 'W6WX', 'KH6RS', 'ZL6B', 'VK6RBP', 'JA2IGY', 'RR9O', 'VR2B', '4S7B', 'ZS6DN', '5Z4B', '4X6TU', 'OH2B', 'CS3B', 'LU4AA', 'OA4B', 'YV5B'];
   const bands = [14100, 18110, 21150, 24930, 28200];
   const got = await page.evaluate(() => ({ t: Date.now(), rows: [...document.querySelectorAll('#ibp-table tr[data-band]')].map((r) => r.children[1].textContent) }));
   // Slot s of a three-minute round: beacon s on 14100 kHz, beacon s - 1 on 18110 kHz, ...
   const s = Math.floor((got.t / 1000 % 180) / 10);
   const want = bands.map((_, b) => calls[(s - b + 18) % 18]);
   if (JSON.stringify(got.rows) !== JSON.stringify(want)) {
      // Read across a slot's edge: once more.
      await page.waitForTimeout(600);
   }
   const again = await page.evaluate(() => ({ t: Date.now(), rows: [...document.querySelectorAll('#ibp-table tr[data-band]')].map((r) => r.children[1].textContent) }));
   const s2 = Math.floor((again.t / 1000 % 180) / 10);
   check(JSON.stringify(again.rows) === JSON.stringify(bands.map((_, b) => calls[(s2 - b + 18) % 18])), 'the schedule: ' + JSON.stringify(again));
   // Follow the beacon on 21150 kHz now: it is there now.
   const k = calls.indexOf(again.rows[2]);
   await page.selectOption('#ibp-follow', String(k));
   await until(() => page.evaluate(() => rxui_page.mode === 'cw' && [21150, 24930].includes(Math.round(rxui_page.freq_khz))), 'the beacon\'s band', 5000);
   await done(page, 'IBP_scan');
};

// The panel starts the server's RSID task and its test recording; the close ends the task.
cases.DigiModesStartsAndTests = async ({ server, browser }) => {
   const page = await panel(server, browser, 'digi_modes', '#digi-text');
   await until(() => page.evaluate(() => document.getElementById('digi-state').textContent === 'listening for RSID'), 'the start', 10000);
   await page.click('#digi-test');
   await until(() => server.log.includes('digi test'), 'the test on the server', 5000);
   await done(page, 'digi_modes');
};

// Every Test button answers: a panel without a recording on this receiver says so (the
// simulated board has none of these), one with a recording says which plays and when it has
// played (NAVTEX here, a second of silence).
cases.TestButtonsSayWhatTheyPlay = async ({ server, browser }) => {
   const note = (page) => page.evaluate(() => { const e = document.getElementById('ext-panel-test'); return e ? e.textContent : ''; });
   for (const [name, shown, button, missing] of [['FSK', '#fsk-text', '#fsk-test', ''], ['digi_modes', '#digi-text', '#digi-test', 'digi.test.au'],
      ['CW_decoder', '#cw-text', '#cw-test', 'CW.test.au'], ['CW_skimmer', '#cws-table', '#cws-test', 'CW.test.au'],
      ['ALE_2G', '#ale-log', '#ale-test', 'ALE.test.12k.au']]) {
      const page = await panel(server, browser, name, shown);
      await page.waitForTimeout(300);  // the panel's start first
      await page.click(button);
      const said = await until(async () => (await note(page)) || false, name + ': the answer to Test', 5000);
      check(said === 'This receiver has no test recording to play' + (missing ? ' (' + missing + ' is missing).' : ' (none is set).'),
         name + ': ' + said);
      check(!(await page.evaluate(() => document.body.textContent.includes('test recording done'))), name + ': nothing said to be done');
      check(await page.evaluate((b) => !document.querySelector(b).classList.contains('norva-sel'), button), name + ': the button let go');
      if (name === 'CW_decoder') await done(page, 'test-none');
      await page.context().close();
   }
   const page = await panel(server, browser, 'NAVTEX', '#navtex-text');
   await page.waitForTimeout(300);
   await page.click('#navtex-test');
   await until(async () => (await note(page)) === 'Playing the test recording navtex_silence.au.', 'the recording named', 5000);
   await until(async () => (await note(page)) === 'The test recording navtex_silence.au has played.', 'its end said', 10000);
   check((await page.textContent('#navtex-state')) === 'test recording done', 'the panel\'s own state');
};

// The developer stub's commands need an administrator: a listener's menu does not offer it,
// and every extension it offers has a panel.
cases.MenuOffersOnlyUsablePanels = async ({ server, browser }) => {
   const page = await panel(server, browser, 'S_meter', '#smeter-plot');
   const names = await page.evaluate(() => [...document.querySelectorAll('#rxui-ext option')].map((o) => o.value).filter(Boolean));
   check(names.length > 10 && !names.includes('devl'), 'the menu: ' + names.join(' '));
   const missing = await page.evaluate(async (ns) => {
      const bad = [];
      for (const n of ns) await extint.load(n).catch(() => bad.push(n));
      return bad;
   }, names);
   check(missing.length === 0, 'offered without a panel: ' + missing.join(' '));
};

process.exitCode = await run_case(cases, { server, watchdog_ms: 120000 });
