// The receiver page's pure parts in node, without a browser or a server: the waterfall's
// scale, zoom and pan, tuning steps and snapping, typed frequencies (rxui/geometry.js), the
// authentication verdicts (norva/auth.js), and the page's hooks and tuning (rxui/rxui.js).
// Expected values come from the receiver's definitions written out here, not from the code:
// the 1024-pixel waterfall at zoom z spans bandwidth / 2^z, a bin is bandwidth / 2^(10 + zoom_max).
//   node client_modules_test.mjs CASE
// Exit 0 pass, 1 fail.
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const client = path.join(here, '../../web/client');

// The page's modules have no package.json to call them modules, and older node takes a
// bare .js for CommonJS: each is imported from its text.
const load = (file) => import('data:text/javascript,' + encodeURIComponent(fs.readFileSync(path.join(client, file), 'utf8')));
const geo = await load('rxui/geometry.js');
const { BADP, badp_allowed, badp_of, badp_text } = await load('norva/auth.js');
const near = (a, b, tol = 1e-9) => Math.abs(a - b) <= tol * Math.max(1, Math.abs(b));

// Collects the failures of a table's rows.
function rows(table, fn) {
   const bad = [];
   for (const r of table) {
      const why = fn(r);
      if (why) bad.push(why);
   }
   return bad.length ? bad.join('; ') : null;
}

const views = [
   { bandwidth: 30e6, zoom_max: 14, zoom: 0, start: 0, foff_khz: 0 },
   { bandwidth: 30e6, zoom_max: 14, zoom: 1, start: 1 << 23, foff_khz: 0 },
   { bandwidth: 30e6, zoom_max: 14, zoom: 10, start: 3915776, foff_khz: 0 },
   { bandwidth: 32e6, zoom_max: 13, zoom: 13, start: 1234567, foff_khz: 100000 },
   { bandwidth: 30e6, zoom_max: 14, zoom: 14, start: 16000000, foff_khz: -50 },
];
const khz_at = (v, px) => v.foff_khz + (v.start * v.bandwidth / 2 ** (10 + v.zoom_max) + px * v.bandwidth / (1024 * 2 ** v.zoom)) / 1000;

const cases = {};

cases.ScaleMapsFrequencyToPixel = () => {
   const fixed = [
      [views[0], 512, 15000], [views[0], 1024, 30000], [views[1], 0, 15000], [views[1], 1024, 30000],
   ];
   const f = rows(fixed, ([v, px, khz]) => (near(geo.px_to_khz(v, px), khz) ? null : `px ${px} zoom ${v.zoom} is ${geo.px_to_khz(v, px)}, not ${khz}`));
   if (f) return f;
   return rows(views, (v) => {
      for (const px of [0, 1, 333.5, 512, 1023, 1024]) {
         const khz = geo.px_to_khz(v, px);
         if (!near(khz, khz_at(v, px))) return `zoom ${v.zoom} px ${px}: ${khz} kHz, want ${khz_at(v, px)}`;
         if (!near(geo.khz_to_px(v, khz), px, 1e-7)) return `zoom ${v.zoom}: ${khz} kHz back to px ${geo.khz_to_px(v, khz)}, not ${px}`;
      }
      const span = v.bandwidth / 2 ** v.zoom / 1000;
      if (!near(geo.span_khz(v), span)) return `zoom ${v.zoom} spans ${geo.span_khz(v)} kHz, not ${span}`;
      return null;
   });
};

// A wheel step keeps the frequency under the pointer where it is: the view the server makes
// for the new zoom around the centre asked puts the same frequency under the same pixel.
cases.ZoomKeepsThePointersFrequency = () => rows(views.flatMap((v) => [0, 100, 512, 900].flatMap((px) =>
   [v.zoom - 1, v.zoom + 1].filter((z) => z >= 0 && z <= v.zoom_max).map((z) => [v, px, z]))), ([v, px, z]) => {
   const cf = geo.zoom_centre_khz(v, z, px);
   const bin_hz = v.bandwidth / 2 ** (10 + v.zoom_max), px_bins = 2 ** (v.zoom_max - z);
   const after = { ...v, zoom: z, start: ((cf - v.foff_khz) * 1000) / bin_hz - 512 * px_bins };
   const was = khz_at(v, px), now = khz_at(after, px);
   return near(now, was, 1e-12) ? null : `zoom ${v.zoom}->${z} px ${px}: ${was} kHz moved to ${now}`;
});

// Dragging by dpx pixels moves the view so the frequency that was under the pointer follows it.
cases.PanFollowsThePointer = () => rows(views.flatMap((v) => [-300, -1, 7, 250].map((d) => [v, d])), ([v, d]) => {
   const start = geo.pan_start(v, v.start, d);
   const was = khz_at(v, 400), now = khz_at({ ...v, start }, 400 + d);
   return near(now, was, 1e-12) ? null : `zoom ${v.zoom} drag ${d}: ${was} kHz now at ${now}`;
});

cases.ScaleTicksAreOneTwoFive = () => rows([
   [30000, 1024, 5000], [30000, 1280, 5000], [960, 1024, 100], [960, 700, 200], [60, 1024, 10],
   [1.83, 1024, 0.2], [0.9, 1024, 0.1], [29.3, 1024, 5], [7, 1024, 1],
], ([span, w, want]) => {
   const t = geo.scale_ticks(span, w);
   if (!near(t, want)) return `${span} kHz on ${w} px: ticks ${t}, want ${want}`;
   return w * t / span >= 100 - 1e-9 ? null : `${span} kHz on ${w} px: ticks only ${w * t / span} px apart`;
});

// Steps land on multiples of themselves, as a dial with detents would.
cases.StepsLandOnDetents = () => rows([
   [7050.3, 1, 7051], [7050.3, -1, 7050], [7051, 1, 7052], [7051, -1, 7050], [7050.25, 0.1, 7050.3],
   [7050.3, 0.1, 7050.4], [7050.3, -0.1, 7050.2], [7050.25, -0.1, 7050.2], [9497, 5, 9500], [9500, -5, 9495],
   [0.05, -0.1, 0],
   // A dial on a detent whose quotient falls just short in floating point moves a whole step.
   [7000.4, 0.1, 7000.5], [7000.9, -0.1, 7000.8], [9.7, 0.1, 9.8], [0.3, -0.1, 0.2],
], ([f, s, want]) => {
   const got = geo.step_khz(f, s);
   return near(got, want, 1e-9) ? null : `${f} kHz step ${s}: ${got}, want ${want}`;
});

// A click snaps to the mode's channel grid unless a pixel is fine enough for a finer one.
cases.ClicksSnapToTheModesGrid = () => rows([
   [9497.4, 915, 'am', 9495], [9497.6, 915, 'am', 9500], [14201.4, 915, 'usb', 14201], [7030.04, 915, 'cw', 7030],
   [7030.06, 915, 'cw', 7030.1], [9497.4, 57, 'am', 9497.4], [9497.44, 7, 'am', 9497.44], [14201.44, 57, 'usb', 14201.4],
   [7030.044, 3.6, 'cw', 7030.04], [9497.4, 600, 'am', 9497], [9497.4, 625, 'am', 9495],
], ([khz, hz_px, mode, want]) => {
   const got = geo.snap_khz(khz, hz_px, mode);
   return near(got, want, 1e-12) ? null : `${khz} kHz at ${hz_px} Hz/px in ${mode}: ${got}, want ${want}`;
});

cases.ClicksFindTheNearbyPeak = () => {
   const line = new Float32Array(1024).map((_, i) => -100 + ((i * 37) % 5));
   line[515] = -60;
   line[700] = -93;   // within the noise's spread: no peak
   return rows([[513, 515.5], [518, 515.5], [519, 519], [700, 700], [701.2, 701.2], [0, 0]], ([px, want]) => {
      const got = geo.peak_near(line, px);
      return got === want ? null : `from px ${px}: ${got}, want ${want}`;
   }) || (geo.peak_near(null, 12.5) === 12.5 ? null : 'no line yet moves the pointer');
};

cases.TuningAndPassband = () => {
   const t = { freq_khz: 7030, foff_khz: 0, mode: 'cw', cw_offset: 500, lo: 300, hi: 700 };
   const bad = [];
   if (!near(geo.tune_khz(t), 7029.5)) bad.push('CW tunes ' + geo.tune_khz(t) + ' for 7030 dial');
   const [a, b] = geo.passband_khz(t);
   if (!near(a, 7029.8) || !near(b, 7030.2)) bad.push('CW passband ' + a + '..' + b);
   const u = { ...t, mode: 'usb', foff_khz: 100000, freq_khz: 114200 };
   if (!near(geo.tune_khz(u), 14200)) bad.push('USB with offset tunes ' + geo.tune_khz(u));
   const lim = rows([
      [[-6000, 6000, 12000], [-5999, 5999]], [[100, 110, 12000], [100, 120]], [[-4900, 4900, 12000], [-4900, 4900]],
      [[7000, 8000, 12000], [5999, 6019]], [[-6000, 6000, 20250], [-6000, 6000]],
   ], ([[lo, hi, rate], want]) => {
      const got = geo.limit_passband(lo, hi, rate);
      return got[0] === want[0] && got[1] === want[1] ? null : `passband ${lo}..${hi} at ${rate}: ${got}, want ${want}`;
   });
   if (lim) bad.push(lim);
   const v = views[3];
   for (const [khz, want] of [[-5, 100000], [114200.123, 114200.12], [200000, 132000]])
      if (!near(geo.limit_freq(v, khz), want)) bad.push(`dial ${khz} kHz becomes ${geo.limit_freq(v, khz)}, not ${want}`);
   return bad.length ? bad.join('; ') : null;
};

// The closest zoom that shows the whole band with a tenth to spare.
cases.BandZoomFitsTheBand = () => rows(['40m', '20m', 'MW', '10m', '30m', 'CB'].map((n) => geo.bands.find((b) => b[0] === n)),
   (band) => {
      const v = { bandwidth: 30e6, zoom_max: 14 };
      const width = band[2] - band[1];
      const want = Math.min(v.zoom_max, Math.floor(Math.log2(30000 / (1.1 * width))));
      const z = geo.band_zoom(v, band);
      if (z !== want) return `${band[0]}: zoom ${z}, want ${want}`;
      return geo.band_at((band[1] + band[2]) / 2)[0] === band[0] ? null : `${band[0]} not found by its middle`;
   }) || (geo.band_at(8000) === undefined ? null : '8000 kHz is in no band');

cases.TypedFrequencies = () => rows([
   ['7030', { khz: 7030, mode: '' }], ['7030cw', { khz: 7030, mode: 'cw' }], [' 7030.5 USB ', { khz: 7030.5, mode: 'usb' }],
   ['7 030', { khz: 7030, mode: '' }], ['7\u2009030.25', { khz: 7030.25, mode: '' }], ['12.', { khz: 12, mode: '' }],
   ['9500xyz', { khz: 9500, mode: 'xyz' }], ['abc', null], ['', null], ['7030 c w', null], ['-5', null], ['1e3', null],
   ['7.0.3', null],
], ([text, want]) => {
   const got = geo.parse_entry(text);
   return JSON.stringify(got) === JSON.stringify(want) ? null : `entry ${JSON.stringify(text)}: ${JSON.stringify(got)}`;
}) || rows([
   ['14200usb', { khz: 14200, mode: 'usb' }], ['14200', { khz: 14200, mode: '' }], ['9500 am', { khz: 9500, mode: 'am' }],
   ['x', null], ['14200usb!', null],
], ([text, want]) => {
   const got = geo.parse_url_freq(text);
   return JSON.stringify(got) === JSON.stringify(want) ? null : `address f=${JSON.stringify(text)}: ${JSON.stringify(got)}`;
});

// Units as listeners type them: kHz by default, MHz when they say so or when a number with a
// decimal point lies below the top of a 30 MHz receiver; a suffix that is neither a unit nor a
// mode is an error, never quietly dropped.
cases.FrequencyUnits = () => rows([
   ['14.2 MHz', 14200, ''], ['14.2MHz', 14200, ''], ['14.2 M', 14200, ''], ['14.2m', 14200, ''], ['14200 kHz', 14200, ''],
   ['14200k', 14200, ''], ['14200', 14200, ''], ['14.2', 14200, ''], ['7.08 lsb', 7080, 'lsb'], ['29.6', 29600, ''],
   ['9500.5', 9500.5, ''], ['30.5', 30.5, ''], ['7.5 kHz', 7.5, ''], ['7', 7, ''], ['7.0305 mhz cw', 7030.5, 'cw'], ['7030 khz usb', 7030, 'usb'],
   ['7030cw', 7030, 'cw'], ['7 030 k', 7030, ''], ['.5 M', 500, ''],
   ['14.2 Mhzz', null], ['14.2 GHz', null], ['9500xyz', null], ['14200 k k', null], ['usb', null], ['', null],
   ['7030 cw usb', null], ['7030 cw khz', null], ['-5 k', null], ['1e3', null],
], ([text, khz, mode]) => {
   const got = geo.read_freq(text, 30);
   if (khz === null) return got.error && got.khz === undefined ? null : `${JSON.stringify(text)} was read as ${JSON.stringify(got)}`;
   return !got.error && near(got.khz, khz) && got.mode === mode ? null : `${JSON.stringify(text)}: ${JSON.stringify(got)}`;
});

// A band jump lands on the mode's grid inside the band, and the view holds the whole band.
cases.BandJumpsFitTheBand = () => rows(geo.bands.flatMap((b) => ['am', 'usb', 'cw'].map((m) => [b, m])), ([b, mode]) => {
   const v = { bandwidth: 30e6, zoom_max: 14, foff_khz: 0 };
   const j = geo.band_jump(v, b, mode), span = 30000 / Math.pow(2, j.zoom), grid = geo.mode_step_hz(mode) / 1000;
   if (!(j.khz >= b[1] - grid && j.khz <= b[2] + grid) || !near(j.khz / grid, Math.round(j.khz / grid)))
      return `${b[0]} ${mode}: dial ${j.khz}`;
   if (span < (b[2] - b[1]) || (j.zoom < 14 && span / 2 >= (b[2] - b[1]) * 1.1)) return `${b[0]}: zoom ${j.zoom} spans ${span} kHz`;
   return Math.abs(j.centre_khz - (b[1] + b[2]) / 2) < 1e-9 ? null : `${b[0]}: centre ${j.centre_khz}`;
});

// The waterfall's old lines move with the view: the bin under a pixel before a zoom or a pan
// is under its new pixel after it (bin = start + x * 2^(zoom_max - zoom)).
cases.HistoryFollowsTheView = () => rows([
   [{ zoom: 0, start: 0 }, { zoom: 1, start: 0 }], [{ zoom: 3, start: 4096 }, { zoom: 3, start: 6144 }],
   [{ zoom: 5, start: 100000 }, { zoom: 2, start: 0 }], [{ zoom: 14, start: 16777000 }, { zoom: 13, start: 16776000 }],
   [{ zoom: 4, start: 5000 }, { zoom: 4, start: 5000 }],
], ([a, b]) => {
   const zm = 14, { scale, dx } = geo.view_shift(zm, a, b);
   for (const x of [0, 17.5, 512, 1023]) {
      const bin = a.start + x * Math.pow(2, zm - a.zoom);
      const want = (bin - b.start) / Math.pow(2, zm - b.zoom);
      if (!near(x * scale + dx, want)) return `${JSON.stringify(a)} -> ${JSON.stringify(b)}: x ${x} to ${x * scale + dx}, not ${want}`;
   }
   return null;
});

// The codes as the server sends them in "MSG badp=N".
cases.VerdictsAsTheServerSendsThem = () => {
   const want = { OK: 0, PASSWORD: 1, LOCAL_UNKNOWN: 2, ADDRESS_REFUSED: 3, NO_ADMIN_PASSWORD: 4, DUPLICATE_ADDRESS: 5,
      ADMIN_NOT_OPEN: 6, OK_ANOTHER_ADMIN: 7 };
   if (JSON.stringify(BADP) !== JSON.stringify(want)) return 'codes ' + JSON.stringify(BADP);
   if (!Object.isFrozen(BADP)) return 'the codes can be changed';
   return rows([['0', true], ['7', true], ['1', false], ['5', false], ['6', false], ['', false], ['07x', false], [' 0', false]],
      ([v, allowed]) => (badp_allowed(badp_of(v)) === allowed ? null : `badp=${JSON.stringify(v)} allowed is not ${allowed}`)) ||
      rows([1, 2, 3, 4, 5, 6], (c) => (badp_text[c] ? null : `no text for refusal ${c}`)) ||
      (badp_text[0] || badp_text[7] ? 'an allowing verdict has a refusal text' : null);
};

// The page's hooks run in the order parts hung on them, a message stops at the first part
// that takes it, the tuning an extension gets is a copy it cannot write through, and the
// page shows its optional parts the hooks and the tuning alone.
cases.HooksAndTuning = () => {
   const ctx = { window: {} };
   vm.runInNewContext(fs.readFileSync(path.join(client, 'rxui/rxui.js'), 'utf8'), ctx);
   const rx = ctx.window.rxui_page, seen = [];
   const shown = ctx.window.rxui;
   if (Object.keys(shown).join() !== 'hooks,tuning' || !Object.isFrozen(shown)) return 'the page shows its parts ' + Object.keys(shown).join();
   if (shown.hooks !== rx.hooks || shown.tuning !== rx.tuning) return 'the parts see other hooks or tuning';
   rx.hooks.on('tune', (t) => seen.push('a' + t.freq_khz));
   rx.hooks.on('tune', (t) => seen.push('b' + t.mode));
   rx.hooks.on('message', (n) => { seen.push('m1 ' + n); return n === 'mkr'; });
   rx.hooks.on('message', (n) => { seen.push('m2 ' + n); return n === 'extint_list_json'; });
   rx.freq_khz = 9500; rx.mode = 'am'; rx.ch = 3;
   const t = rx.tuning();
   rx.hooks.run('tune', t);
   const took = [rx.hooks.take('message', 'mkr'), rx.hooks.take('message', 'extint_list_json'), rx.hooks.take('message', 'zoom')];
   const order = 'a9500,bam,m1 mkr,m1 extint_list_json,m2 extint_list_json,m1 zoom,m2 zoom';
   if (seen.join(',') !== order) return 'hooks ran as ' + seen.join(',');
   if (took.join() !== 'true,true,false') return 'messages taken ' + took.join();
   try { t.freq_khz = 1; } catch (e) { /* strict code throws; either way nothing changes */ }
   if (rx.freq_khz !== 9500 || t.freq_khz !== 9500) return 'the tuning was written through';
   if (JSON.stringify(t) !== JSON.stringify({ freq_khz: 9500, mode: 'am', lo: -2700, hi: -300, ch: 3 })) return 'tuning ' + JSON.stringify(t);
   let refused = false;
   try { rx.hooks.on('tuned', () => {}); } catch (e) { refused = true; }
   return refused ? null : 'a misspelt hook was taken';
};

const name = process.argv[2];
if (!cases[name]) {
   console.error('unknown case ' + name + '; cases: ' + Object.keys(cases).join(' '));
   process.exit(2);
}
const err = cases[name]();
console.log((err ? 'FAIL ' : 'PASS ') + name + (err ? ': ' + err : ''));
process.exitCode = err ? 1 : 0;
