#!/usr/bin/env node
// Browser test of the DRM panel: headless Chromium (through playwright-core) on the
// listener's page against the real sondrel on a simulated board; the panel takes the
// receiver, starts the channel's DRM child and shows what the child reports.
//   node drm_test.mjs CASE
// Environment: SONDREL_BINARY, SONDREL_SOURCE_DIR, SONDREL_NPM_DIR (playwright-core),
// SONDREL_ARTIFACTS (screenshots). Exit 0 pass, 1 fail, 77 skipped (the reason on one line).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { execFileSync } from 'node:child_process';
import { env, check, until_every, page_opener, run_case, Skip } from './common.mjs';

const until = until_every(200);
const scene = { noise_dbm: -125, signals: [{ kind: 'am', freq_khz: 9500, dbm: -60, tone_hz: 1000, depth: 0.5 }] };
const open_page = page_opener({ warnings: true, failed: true, http: true });

const cases = {};

// The listener's page at 9.5 MHz (AM unless another mode is given) with a channel and the
// DRM panel chosen.
async function open_drm_panel(browser, server, mode = 'am') {
   const page = await open_page(browser, server.url + '?f=9500' + mode + '&z=10');
   await page.click('#rxui-start-btn');
   await until(() => page.evaluate(() => rxui.ch >= 0 && rxui.snd && rxui.snd.authed), 'a channel', 15000);
   await until(() => page.evaluate(() => !!document.querySelector('#rxui-ext option[value="DRM"]')),
      'the extension menu', 15000);
   await page.selectOption('#rxui-ext', 'DRM');
   return page;
}

// The panel locks the receiver, starts the child, shows its status lights and service list,
// and Stop and closing the panel reach the child's control record.
cases.DrmPanelLocksRunsAndReports = async ({ server, browser }) => {
   const page = await open_drm_panel(browser, server);
   // Said as the receiver's use it is, not as a lock on a signal that nothing receives yet.
   await until(() => page.evaluate(() => document.getElementById('drm-lock')?.textContent ===
      'DRM has the receiver: other listeners\' extensions wait until this panel closes'), 'the receiver taken for DRM', 15000);
   await until(() => server.log.includes('DRM run=1 rx_chan='), 'the run command on the server', 10000);
   // The child reports once a second: the input light leaves its grey.
   const io = await until(() => page.evaluate(() => {
      const c = document.getElementById('drm-light-io').className;
      return /drm-off/.test(c) ? null : c;
   }), 'a status report from the child', 20000);
   console.log('input light: ' + io + '; figures: ' + await page.textContent('#drm-figures'));
   check(await page.textContent('#drm-services') === 'no services yet', 'no services before synchronisation');
   check(/^IF -?\d+\.\d dB$/.test(await page.textContent('#drm-figures')), 'only the IF level before synchronisation');
   fs.mkdirSync(env.SONDREL_ARTIFACTS, { recursive: true });
   const file = path.join(env.SONDREL_ARTIFACTS, 'ext-drm-1280x800.png');
   await page.screenshot({ path: file });
   console.log('screenshot: ' + file);
   await page.click('#drm-run');
   await until(() => server.log.includes('DRM run=0 rx_chan='), 'Stop on the server', 10000);
   check(await page.textContent('#drm-run') === 'Start', 'the button offers Start again');
   await page.click('#ext-panel-close');
   await until(() => server.log.includes('DRM lock_clear'), 'the lock released when the panel closes', 10000);
   check(page.problems.length === 0, 'no console errors or failed requests:\n  ' + page.problems.join('\n  '));
};

// A recording of an independent DRM transmitter on the scene: the panel's lights go green and
// it shows the recording's label.
const ref_wav = ['SONDREL_REF_DIR', 'SONDREL_SOURCE_DIR'].map((k) => process.env[k])
   .filter(Boolean).map((d, i) => path.join(d, i ? '../shared/ref' : '', 'drm/signals/drm_B_so3_16qam_p0_tone_iq.wav'))
   .concat(['/work/shared/ref/drm/signals/drm_B_so3_16qam_p0_tone_iq.wav']).find((f) => fs.existsSync(f));
const ref_scene = ref_wav && { noise_dbm: -125, signals: [{ kind: 'file', freq_khz: 9500, dbm: -60, path: ref_wav }] };

cases.DrmPanelReceivesARecording = async ({ server, browser }) => {
   if (!ref_wav) throw new Skip('no DRM reference recording');
   const page = await open_drm_panel(browser, server);
   await until(() => server.log.includes('DRM run=1 rx_chan='), 'the run command on the server', 15000);
   const t0 = Date.now();
   const green = (k) => /drm-ok/.test(document.getElementById('drm-light-' + k).className);
   await until(() => page.evaluate((g) => ['time', 'frame', 'FAC', 'SDC', 'MSC'].every((k) => eval(g)(k)),
      green.toString()), 'the time, frame, FAC, SDC and MSC lights green', 30000);
   const label = await until(() => page.evaluate(() => {
      const s = document.getElementById('drm-svc-0');
      return s && /GR-DRM B 16 TONE/.test(s.textContent) ? s.textContent : null;
   }), 'the recording\'s label', 10000);
   const secs = (Date.now() - t0) / 1000;
   console.log('lights green and label "' + label + '" after ' + secs.toFixed(1) + ' s; figures: ' +
      await page.textContent('#drm-figures'));
   check(/mode B/.test(await page.textContent('#drm-figures')), 'mode B shown');
   check(/10 kHz/.test(await page.textContent('#drm-figures')), 'the occupancy shown');
   fs.mkdirSync(env.SONDREL_ARTIFACTS, { recursive: true });
   const file = path.join(env.SONDREL_ARTIFACTS, 'ext-drm-recording-1280x800.png');
   await page.screenshot({ path: file });
   console.log('screenshot: ' + file);
   check(page.problems.length === 0, 'no console errors or failed requests:\n  ' + page.problems.join('\n  '));
};

// The same recording heard in DRM mode: the page's audio output holds the programme's 1 kHz
// tone, and the panel shows the label, the text message and the codec.
cases.DrmPanelPlaysTheProgramme = async ({ server, browser }) => {
   if (!ref_wav) throw new Skip('no DRM reference recording');
   const page = await open_drm_panel(browser, server, 'drm');
   const text = 'gr-drm test: mode B, SO 3 (10 kHz), MSC 16-QAM R=0.5, SDC 4-QAM, AAC 12 kHz, 1 kHz tone';
   await until(() => page.evaluate((t) => document.getElementById('drm-text').textContent === t, text),
      'the text message in the panel', 45000);
   // With the constellation on, the channel's stream carries the I/Q for it: off, the audio.
   if (await page.evaluate(() => document.getElementById('drm-iq-btn').classList.contains('norva-sel')))
      await page.click('#drm-iq-btn');
   const audio = await page.textContent('#drm-audio');
   console.log('panel: ' + audio + ' | ' + await page.textContent('#drm-svc-0'));
   check(/GR-DRM B 16 TONE/.test(await page.textContent('#drm-svc-0')), 'the label');
   check(/^audio AAC  mono  12\.0 kHz/.test(audio), 'the codec, channels and rate (' + audio + ')');
   check(/ 0 bad$/.test(audio), 'no bad frame (' + audio + ')');
   await until(() => page.evaluate(() => rxui.audio && rxui.audio.stats.playing), 'audio playing', 15000);
   await new Promise((res) => setTimeout(res, 2000));  // the I/Q still buffered plays out
   const r = await page.evaluate(async () => {
      const { data, rate, speed } = await rxui.audio.tap(16384);
      // Power at each frequency from 200 to 3000 Hz in 5 Hz steps: the strongest and its
      // share of all of them.
      let best = 0, bf = 0, all = 0;
      for (let f = 200; f <= 3000; f += 5) {
         let re = 0, im = 0; const w = 2 * Math.PI * f / rate;
         for (let i = 0; i < data.length; i++) { re += data[i] * Math.cos(w * i); im += data[i] * Math.sin(w * i); }
         const p = re * re + im * im;
         all += p;
         if (p > best) { best = p; bf = f; }
      }
      let rms = 0;
      for (let i = 0; i < data.length; i++) rms += data[i] * data[i];
      return { f: bf, share: best / all, rms: Math.sqrt(rms / data.length), rate, speed };
   });
   console.log('page audio: ' + r.f + ' Hz, ' + (100 * r.share).toFixed(1) + ' % of the scan, rms ' + r.rms.toFixed(3) +
      ', playback rate x' + r.speed.toFixed(4));
   check(r.rms > 0.01, 'the output is not silent (rms ' + r.rms + ')');
   check(Math.abs(r.f - 1000 * r.speed) <= 15, 'the tone at 1000 Hz (found ' + r.f + ' Hz)');
   check(r.share > 0.2, 'the tone stands out of the scan');
   fs.mkdirSync(env.SONDREL_ARTIFACTS, { recursive: true });
   const file = path.join(env.SONDREL_ARTIFACTS, 'ext-drm-programme-1280x800.png');
   await page.screenshot({ path: file });
   console.log('screenshot: ' + file);
   check(page.problems.length === 0, 'no console errors or failed requests:\n  ' + page.problems.join('\n  '));
};

// A PNG of w x h RGB pixels from f(x, y) -> [r, g, b], written here from the PNG layout.
function png(w, h, f) {
   const crc_table = Array.from({ length: 256 }, (_, n) => {
      let c = n;
      for (let k = 0; k < 8; k++) c = c & 1 ? 0xEDB88320 ^ (c >>> 1) : c >>> 1;
      return c >>> 0;
   });
   const crc = (b) => { let c = 0xFFFFFFFF; for (const x of b) c = crc_table[(c ^ x) & 0xFF] ^ (c >>> 8); return (c ^ 0xFFFFFFFF) >>> 0; };
   const chunk = (type, data) => {
      const t = Buffer.concat([Buffer.from(type, 'latin1'), data]);
      const len = Buffer.alloc(4); len.writeUInt32BE(data.length);
      const c = Buffer.alloc(4); c.writeUInt32BE(crc(t));
      return Buffer.concat([len, t, c]);
   };
   const raw = Buffer.alloc(h * (1 + 3 * w));
   for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) raw.set(f(x, y), y * (1 + 3 * w) + 1 + 3 * x);
   const ihdr = Buffer.alloc(13);
   ihdr.writeUInt32BE(w, 0); ihdr.writeUInt32BE(h, 4); ihdr[8] = 8; ihdr[9] = 2;
   return Buffer.concat([Buffer.from([0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A]), chunk('IHDR', ihdr),
      chunk('IDAT', zlib.deflateSync(raw, { level: 9 })), chunk('IEND', Buffer.alloc(0))]);
}

// Our transmitter's signal with a slide show of three pictures and a news service: made once
// per run into a temporary folder; the pictures kept for the comparison.
const slides = {};
const news_tree = { title: 'Sondrel News', items: [
   { title: 'Weather', text: 'Sunny, 21 degrees.\nLight wind from the west.' },
   { title: '<b>Markets</b> & more', text: 'Prices <i>up</i> & "steady".' },
] };
function data_scene() {
   const tx = path.join(path.dirname(env.SONDREL_BINARY || ''), 'drm_tx');
   if (!fs.existsSync(tx)) throw new Skip('no drm_tx beside the server binary');
   const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sondrel-drm-data-'));
   fs.mkdirSync(path.join(dir, 'slides'));
   const colours = [[220, 40, 40], [40, 200, 60], [40, 90, 230]];
   colours.forEach((c, i) => {
      const name = 'slide' + (i + 1) + '.png';
      const b = png(48, 32, (x, y) => ((x >> 3) + (y >> 3) + i) % 2 ? c : [255 - c[0], 255 - c[1], (x * 5 + y * 3) & 255]);
      fs.writeFileSync(path.join(dir, 'slides', name), b);
      slides[name] = 'data:image/png;base64,' + b.toString('base64');
   });
   fs.writeFileSync(path.join(dir, 'news.json'), JSON.stringify(news_tree));
   const wav = path.join(dir, 'drm_data.wav');
   execFileSync(tx, [wav, '--iq', '--seconds', '90', '--label', 'SONDREL DATA', '--slides', path.join(dir, 'slides'),
      '--news', path.join(dir, 'news.json')], { stdio: 'ignore' });
   process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
   return { noise_dbm: -125, signals: [{ kind: 'file', freq_khz: 9500, dbm: -60, path: wav }] };
}

// The picture the panel shows, once loaded and captioned with its name, against its source
// decoded in the same page: how many of its bytes differ.
function shown_picture(page) {
   return page.evaluate(async (src) => {
      const img = document.getElementById('drm-slide-img');
      const name = img && img.dataset.name;
      if (!name || !img.complete || !img.naturalWidth || img.hidden ||
         document.getElementById('drm-slide-name').textContent !== name) return null;
      const pixels = async (im) => {
         const c = document.createElement('canvas');
         c.width = im.naturalWidth, c.height = im.naturalHeight;
         const g = c.getContext('2d', { willReadFrequently: true });
         g.drawImage(im, 0, 0);
         return Array.from(g.getImageData(0, 0, c.width, c.height).data);
      };
      const shown = await pixels(img);
      if (!src[name]) return { name, known: false };
      const ref = new Image();
      ref.src = src[name];
      await ref.decode();
      const want = await pixels(ref);
      let diff = Math.abs(want.length - shown.length);
      for (let i = 0; i < want.length; i++) diff += shown[i] !== want[i];
      return { name, known: true, diff, n: want.length, w: img.naturalWidth, h: img.naturalHeight };
   }, slides);
}

// The panel shows each picture of the slide show as it arrives (the same pixels as the
// source), and the news service as a menu: an article opens by clicking, back returns, and
// markup in the broadcast text stays text.
cases.DrmPanelShowsSlidesAndNews = async ({ server, browser }) => {
   const page = await open_drm_panel(browser, server, 'drm');
   await until(() => page.evaluate(() => !!document.getElementById('drm-svc-1')), 'the news service in the list', 60000);
   // Each picture as the panel shows it, against the source drawn in the same page.
   const seen = new Set();
   const t0 = Date.now();
   while (seen.size < 3) {
      check(Date.now() - t0 < 90000, 'all three pictures within 90 s (seen: ' + [...seen].join(', ') + ')');
      const r = await shown_picture(page);
      if (r && !seen.has(r.name)) {
         check(r.known, 'a picture that was sent (' + r.name + ')');
         check(r.diff === 0 && r.n === 48 * 32 * 4, r.name + ' shows the source pixels (' + r.diff + ' differ)');
         console.log('picture ' + r.name + ' ' + r.w + 'x' + r.h + ' after ' + ((Date.now() - t0) / 1000).toFixed(1) + ' s');
         seen.add(r.name);
         if (seen.size === 1) {
            fs.mkdirSync(env.SONDREL_ARTIFACTS, { recursive: true });
            await page.screenshot({ path: path.join(env.SONDREL_ARTIFACTS, 'ext-drm-slides-1280x800.png') });
         }
      }
      await new Promise((res) => setTimeout(res, 200));
   }
   // The news service: chosen in the list, its menu arrives.
   await page.click('#drm-svc-1');
   await until(() => page.evaluate(() => document.getElementById('drm-news-title')?.textContent === 'Sondrel News' &&
      document.querySelectorAll('#drm-news-items button').length === 2), 'the news menu with two items', 30000);
   const items = await page.$$eval('#drm-news-items button', (b) => b.map((x) => x.textContent));
   check(JSON.stringify(items) === JSON.stringify(['Weather', '<b>Markets</b> & more']), 'the menu items as sent: ' + items);
   check(await page.evaluate(() => !document.querySelector('#drm-news-items b, #drm-news-items i, #drm-news-title *')), 'broadcast markup is not markup');
   check(await page.isHidden('#drm-news-back'), 'no way back from the top page');
   await page.click('#drm-news-items button:has-text("Weather")');
   await until(() => page.evaluate(() => document.getElementById('drm-news-title').textContent === 'Weather'),
      'the article opened', 15000);
   const text = await page.textContent('#drm-news-items');
   check(text === 'Sunny, 21 degrees. Light wind from the west.', 'the article text (' + text + ')');
   fs.mkdirSync(env.SONDREL_ARTIFACTS, { recursive: true });
   const file = path.join(env.SONDREL_ARTIFACTS, 'ext-drm-news-1280x800.png');
   await page.screenshot({ path: file });
   console.log('screenshot: ' + file);
   await page.click('#drm-news-back');
   await until(() => page.evaluate(() => document.getElementById('drm-news-title').textContent === 'Sondrel News'),
      'back at the menu', 15000);
   await page.click('#drm-news-items button:nth-child(2)');
   await until(() => page.evaluate(() => document.getElementById('drm-news-title').textContent === '<b>Markets</b> & more'),
      'the second article', 15000);
   check(await page.textContent('#drm-news-items') === 'Prices <i>up</i> & "steady".', 'markup in the article as text');
   check(page.problems.length === 0, 'no console errors or failed requests:\n  ' + page.problems.join('\n  '));
   // The other window sizes, after the check: the waterfall's resize reads its canvas back,
   // which Chromium notes on the console.
   for (const [w, h] of [[1920, 1080], [390, 844]]) {
      await page.setViewportSize({ width: w, height: h });
      await page.screenshot({ path: path.join(env.SONDREL_ARTIFACTS, 'ext-drm-news-' + w + 'x' + h + '.png') });
   }
};

// Hostile slide-show objects on the air: names that carry folders and "..", a control
// character in a name, a gzip bomb. Each is cleaned or refused, every file stays in the data
// folder under the child's prefix, and the child goes on to show the next good picture.
let hostile_dir = '';
function hostile_scene() {
   const tx = path.join(path.dirname(env.SONDREL_BINARY || ''), 'drm_tx');
   if (!fs.existsSync(tx)) throw new Skip('no drm_tx beside the server binary');
   hostile_dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sondrel-drm-hostile-'));
   const deep = path.join(hostile_dir, 'a', 'b');
   fs.mkdirSync(deep, { recursive: true });
   fs.mkdirSync(path.join(hostile_dir, 'slides'));
   const pic = (c) => png(16, 16, (x, y) => ((x ^ y) & 4 ? c : [0, 0, 0]));
   fs.writeFileSync(path.join(hostile_dir, 'slides', 'bad\x01name.png'), pic([250, 200, 0]));
   fs.writeFileSync(path.join(hostile_dir, 'slides', 'bomb.png'), zlib.gzipSync(Buffer.alloc(2 << 20)));
   fs.writeFileSync(path.join(hostile_dir, 'slides', 'good.png'), pic([0, 200, 250]));
   slides['good.png'] = 'data:image/png;base64,' + pic([0, 200, 250]).toString('base64');
   slides['bad_name.png'] = 'data:image/png;base64,' + pic([250, 200, 0]).toString('base64');
   const wav = path.join(hostile_dir, 'drm_hostile.wav');
   // Run from a folder two down, so that the pictures' names start with "../../".
   execFileSync(tx, [wav, '--iq', '--seconds', '90', '--slide-paths', '--slides', '../../slides'], { stdio: 'ignore', cwd: deep });
   process.on('exit', () => fs.rmSync(hostile_dir, { recursive: true, force: true }));
   return { noise_dbm: -125, signals: [{ kind: 'file', freq_khz: 9500, dbm: -60, path: wav }] };
}

cases.DrmPanelRefusesHostileObjects = async ({ server, browser }) => {
   const page = await open_drm_panel(browser, server, 'drm');
   const shown = new Set();
   const t0 = Date.now();
   while (!(shown.has('good.png') && shown.has('bad_name.png'))) {
      check(Date.now() - t0 < 120000, 'the good pictures within 120 s (shown: ' + [...shown].join(', ') + ')');
      const r = await shown_picture(page);
      if (r && r.known && !shown.has(r.name)) {
         check(r.diff === 0, r.name + ' shows its source pixels (' + r.diff + ' differ)');
         shown.add(r.name);
         console.log('shown: ' + r.name + ' after ' + ((Date.now() - t0) / 1000).toFixed(1) + ' s');
      }
      await new Promise((res) => setTimeout(res, 200));
   }
   // The bomb is written empty under its name with ".gz", never inflated; the names lost their
   // folders and control character; nothing else was written anywhere under the root.
   const data = path.join(server.root, 'tmp/norva.data');
   await until(() => fs.existsSync(path.join(data, 'drm.ch0_bomb.png.gz')), 'the bomb written as it came', 60000);
   check(fs.statSync(path.join(data, 'drm.ch0_bomb.png.gz')).size === 0, 'the bomb written empty');
   const files = fs.readdirSync(data).filter((f) => /png/.test(f)).sort();
   check(JSON.stringify(files) === JSON.stringify(['drm.ch0_bad_name.png', 'drm.ch0_bomb.png.gz', 'drm.ch0_good.png']),
      'only the cleaned names in the data folder: ' + files.join(', '));
   const strays = [];
   const walk = (d) => {
      for (const e of fs.readdirSync(d, { withFileTypes: true })) {
         const p = path.join(d, e.name);
         if (e.isDirectory()) walk(p);
         else if (/good|bomb|name\.png/.test(e.name) && path.dirname(p) !== data) strays.push(p);
      }
   };
   walk(server.root);
   check(strays.length === 0, 'nothing outside the data folder: ' + strays.join(', '));
   check(await page.evaluate(() => /drm-ok/.test(document.getElementById('drm-light-FAC').className)), 'the child still receiving');
};

process.exitCode = await run_case(cases, {
   server: (name) => ({ prefix: 'sondrel-drm-', scene: name === 'DrmPanelShowsSlidesAndNews' ? data_scene()
      : name === 'DrmPanelRefusesHostileObjects' ? hostile_scene()
      : (name === 'DrmPanelReceivesARecording' || name === 'DrmPanelPlaysTheProgramme') && ref_scene ? ref_scene : scene,
      ready_path: null, poll_ms: 200 }),
   watchdog_ms: (name) => (/Slides|Hostile/.test(name) ? 230000 : 90000), no_chromium_skips: true,
});
