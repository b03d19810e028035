// The listener's receiver page: waterfall, spectrum and frequency scale, tuning, modes and
// passbands, audio with S-meter, volume and squelch, the users list and server messages.
'use strict';

// name, label, default low and high passband edge (Hz), presets [narrow, normal, wide]
const rxui_modes = [
   ['am', 'AM', -4900, 4900, [[-2500, 2500], [-4900, 4900], [-6000, 6000]]],
   ['amn', 'AMN', -2500, 2500, [[-1800, 1800], [-2500, 2500], [-3500, 3500]]],
   ['usb', 'USB', 300, 2700, [[300, 2100], [300, 2700], [100, 3300]]],
   ['lsb', 'LSB', -2700, -300, [[-2100, -300], [-2700, -300], [-3300, -100]]],
   ['cw', 'CW', 300, 700, [[450, 550], [300, 700], [100, 900]]],
   ['cwn', 'CWN', 470, 530, [[485, 515], [470, 530], [400, 600]]],
   ['nbfm', 'NBFM', -6000, 6000, [[-4000, 4000], [-6000, 6000], [-6000, 6000]]],
   ['iq', 'IQ', -5000, 5000, [[-2500, 2500], [-5000, 5000], [-5900, 5900]]],
   ['drm', 'DRM', -5000, 5000, [[-5000, 5000], [-5000, 5000], [-5000, 5000]]],
   ['usn', 'USN', 300, 2400, [[300, 1800], [300, 2400], [200, 2700]]],
   ['lsn', 'LSN', -2400, -300, [[-1800, -300], [-2400, -300], [-2700, -200]]],
   ['sam', 'SAM', -4900, 4900, [[-2500, 2500], [-4900, 4900], [-6000, 6000]]],
   ['sau', 'SAU', -2450, 4900, [[-1200, 2500], [-2450, 4900], [-3000, 6000]]],
   ['sal', 'SAL', -4900, 2450, [[-2500, 1200], [-4900, 2450], [-6000, 3000]]],
   ['sas', 'SAS', -4900, 4900, [[-2500, 2500], [-4900, 4900], [-6000, 6000]]],
   ['qam', 'QAM', -4900, 4900, [[-2500, 2500], [-4900, 4900], [-6000, 6000]]],
   ['nnfm', 'NNFM', -3000, 3000, [[-2500, 2500], [-3000, 3000], [-4000, 4000]]],
];
const rxui_mode_index = Object.fromEntries(rxui_modes.map((m, i) => [m[0], i]));
const rxui_cw_like = new Set(['cw', 'cwn']);

// Bands drawn above the scale (kHz).
const rxui_bands = [
   ['LW', 148.5, 283.5, 'bc'], ['MW', 526.5, 1606.5, 'bc'], ['160m', 1810, 2000, 'ham'],
   ['120m', 2300, 2495, 'bc'], ['90m', 3200, 3400, 'bc'], ['80m', 3500, 3800, 'ham'], ['75m', 3900, 4000, 'bc'],
   ['60m', 4750, 5060, 'bc'], ['49m', 5900, 6200, 'bc'], ['40m', 7000, 7200, 'ham'], ['41m', 7200, 7450, 'bc'],
   ['31m', 9400, 9900, 'bc'], ['30m', 10100, 10150, 'ham'], ['25m', 11600, 12100, 'bc'], ['22m', 13570, 13870, 'bc'],
   ['20m', 14000, 14350, 'ham'], ['19m', 15100, 15800, 'bc'], ['16m', 17480, 17900, 'bc'], ['17m', 18068, 18168, 'ham'],
   ['15m', 21000, 21450, 'ham'], ['13m', 21450, 21850, 'bc'], ['12m', 24890, 24990, 'ham'], ['11m', 25670, 26100, 'bc'],
   ['CB', 26965, 27405, 'ut'], ['10m', 28000, 29700, 'ham'], ['6m', 50000, 54000, 'ham'],
];

// Colour maps: lists of [position 0..1, r, g, b], interpolated into 256 entries.
const rxui_colormaps = [
   ['Norva', [[0, 0, 0, 12], [0.15, 8, 16, 90], [0.35, 20, 90, 200], [0.55, 30, 200, 200], [0.7, 240, 230, 40],
      [0.85, 250, 110, 20], [1, 255, 255, 255]]],
   ['Grey', [[0, 0, 0, 0], [1, 255, 255, 255]]],
   ['Linear', [[0, 0, 0, 64], [0.25, 0, 0, 255], [0.5, 0, 255, 255], [0.75, 255, 255, 0], [1, 255, 0, 0]]],
   ['Sea', [[0, 2, 8, 24], [0.3, 10, 60, 110], [0.6, 40, 170, 190], [0.85, 180, 240, 220], [1, 255, 255, 255]]],
   ['Ember', [[0, 0, 0, 0], [0.3, 90, 0, 20], [0.6, 220, 60, 0], [0.85, 255, 200, 40], [1, 255, 255, 220]]],
];

function rxui_make_lut(stops) {
   const lut = new Uint8ClampedArray(256 * 3);
   for (let i = 0; i < 256; i++) {
      const x = i / 255;
      let k = 0;
      while (k < stops.length - 2 && x > stops[k + 1][0]) k++;
      const a = stops[k], b = stops[k + 1];
      const t = b[0] > a[0] ? norva.clamp((x - a[0]) / (b[0] - a[0]), 0, 1) : 0;
      for (let c = 0; c < 3; c++) lut[i * 3 + c] = a[c + 1] + (b[c + 1] - a[c + 1]) * t;
   }
   return lut;
}

const rx = {
   // From the server
   cfg: {}, rx_chans: 0, wf_chans: 0, ch: -1, bandwidth: 30e6, foff_khz: 0, zoom_max: 14, wf_cal: -13,
   audio_rate: 12000, sample_rate: 12000, version: '',
   // Tuning, as this page wants it
   freq_khz: 7050, mode: 'lsb', lo: -2700, hi: -300, cw_offset: 500,
   // Waterfall geometry of the last frame (and of the last zoom reply)
   zoom: 0, start: 0, wf_lines: 0, wf_last: null, spec: new Float32Array(1024),
   mindb: -110, maxdb: -10, aper: 1, cmap: 0, speed: 4, lut: null, floor_db: 0, ceil_db: 5,
   // Audio
   smeter_dbm: -140, squelched: false, volume: 0.7, muted: false, squelch: 0, agc: true, agc_thresh: -100,
   man_gain: 50, snd_frames: 0,
   snd: null, wf: null, audio: null, adpcm: null, last_iq: false, started: false, tuned_once: false,
   password: '', prompt_open: false, users_n: 0, mon: false, busy: false,
};
window.rxui = rx;

// ---------------------------------------------------------------------------------------
// Frequency <-> waterfall pixel

rx.hz_per_bin = () => rx.bandwidth / Math.pow(2, 10 + rx.zoom_max);
rx.bins_per_px = (z = rx.zoom) => Math.pow(2, rx.zoom_max - z);
rx.hz_per_px = () => rx.hz_per_bin() * rx.bins_per_px();
rx.px_to_khz = (px) => (rx.hz_per_bin() * (rx.start + px * rx.bins_per_px())) / 1000 + rx.foff_khz;
rx.khz_to_px = (khz) => (((khz - rx.foff_khz) * 1000) / rx.hz_per_bin() - rx.start) / rx.bins_per_px();
rx.span_khz = () => (rx.hz_per_px() * 1024) / 1000;

// The frequency the receiver is tuned to (kHz, without offset) for the dial frequency.
rx.tune_khz = () => rx.freq_khz - rx.foff_khz - (rxui_cw_like.has(rx.mode) ? rx.cw_offset / 1000 : 0);
rx.passband_khz = () => {
   const f = rx.tune_khz() + rx.foff_khz;
   return [f + rx.lo / 1000, f + rx.hi / 1000];
};

// ---------------------------------------------------------------------------------------
// Commands to the server

rx.send_mod = function () {
   if (!rx.snd || !rx.snd.authed) return;
   rx.snd.send('SET mod=' + rx.mode + ' low_cut=' + Math.round(rx.lo) + ' high_cut=' + Math.round(rx.hi) +
      ' freq=' + rx.tune_khz().toFixed(3));
   if (window.extint) extint.on_tune();
};

rx.send_agc = function () {
   if (!rx.snd) return;
   rx.snd.send('SET agc=' + (rx.agc ? 1 : 0) + ' hang=0 thresh=' + rx.agc_thresh + ' slope=6 decay=1000 manGain=' + rx.man_gain);
};

rx.send_squelch = function () {
   if (rx.snd) rx.snd.send('SET squelch=' + rx.squelch + ' param=' + (rx.mode === 'nbfm' || rx.mode === 'nnfm' ? 0 : 0.5));
};

rx.send_zoom = function (z, cf_khz) {
   z = norva.clamp(Math.round(z), 0, rx.zoom_max);
   if (!rx.wf || !rx.wf.authed) return;
   if (cf_khz === undefined) cf_khz = rx.freq_khz;
   rx.wf.send('SET zoom=' + z + ' cf=' + (cf_khz - rx.foff_khz).toFixed(3));
};

rx.send_start = function (start) {
   if (rx.wf && rx.wf.authed) rx.wf.send('SET zoom=' + rx.zoom + ' start=' + Math.max(0, Math.round(start)));
};

rx.send_range = function () {
   if (rx.wf && rx.wf.authed) rx.wf.send('SET maxdb=' + Math.round(rx.maxdb) + ' mindb=' + Math.round(rx.mindb));
};

rx.send_aper = function () {
   if (rx.wf && rx.wf.authed) rx.wf.send('SET aper=' + (rx.aper ? 1 : 0) + ' algo=3 param=0');
};

// ---------------------------------------------------------------------------------------
// Tuning

rx.set_freq = function (khz, opts = {}) {
   if (!isFinite(khz)) return;
   const lo_lim = rx.foff_khz, hi_lim = rx.foff_khz + rx.bandwidth / 1000;
   rx.freq_khz = norva.clamp(Math.round(khz * 100) / 100, lo_lim, hi_lim);
   rx.send_mod();
   rx.show_freq();
   rx.draw_scale();
   if (!opts.no_follow) rx.follow_freq();
   rx.save_prefs();
};

rx.set_mode = function (mode, keep_passband) {
   const i = rxui_mode_index[mode];
   if (i === undefined) return;
   rx.mode = mode;
   if (!keep_passband) { rx.lo = rxui_modes[i][2]; rx.hi = rxui_modes[i][3]; }
   rx.limit_passband();
   rx.send_mod();
   rx.send_squelch();
   rx.show_mode();
   rx.show_freq();
   rx.draw_scale();
   rx.save_prefs();
};

rx.limit_passband = function () {
   const lim = Math.floor(rx.audio_rate / 2 - 1);
   rx.lo = norva.clamp(rx.lo, -lim, lim);
   rx.hi = norva.clamp(rx.hi, -lim, lim);
   if (rx.hi - rx.lo < 20) rx.hi = rx.lo + 20;
};

rx.set_passband = function (lo, hi) {
   rx.lo = lo; rx.hi = hi;
   rx.limit_passband();
   rx.send_mod();
   rx.show_passband();
   rx.draw_scale();
   rx.save_prefs();
};

rx.step = function (khz) {
   // Steps land on multiples of themselves, as a dial with detents would.
   const s = Math.abs(khz);
   const f = khz > 0 ? Math.floor(rx.freq_khz / s + 1e-6) * s + s : Math.ceil(rx.freq_khz / s - 1e-6) * s - s;
   rx.set_freq(f);
};

// Keeps the tuned frequency on screen when zoomed in.
rx.follow_freq = function () {
   if (rx.zoom === 0) return;
   const px = rx.khz_to_px(rx.freq_khz);
   if (px < 20 || px > 1004) rx.send_zoom(rx.zoom, rx.freq_khz);
};

// A click lands on the channel grid of the mode (broadcasts on 5 kHz, SSB on 1 kHz, CW on
// 100 Hz) unless the view is fine enough to pick finer, and is drawn to a signal peak within
// a few pixels of the pointer.
rx.mode_step_hz = () => {
   const m = rx.mode;
   if (rxui_cw_like.has(m)) return 100;
   if (m === 'usb' || m === 'lsb' || m === 'usn' || m === 'lsn' || m === 'iq') return 1000;
   return 5000;
};

rx.snap_khz = function (khz) {
   const hz_px = rx.hz_per_px(), step = rx.mode_step_hz();
   let snap = step;
   if (hz_px * 8 < step) snap = [10, 100, 1000].find((s) => s >= hz_px) || step;
   return Math.round((khz * 1000) / snap) * snap / 1000;
};

// The pixel of the strongest signal within 3 pixels of px, when it stands out of the noise.
rx.peak_near = function (px) {
   const d = rx.wf_last;
   if (!d) return px;
   const c = Math.round(px);
   let best = c;
   for (let i = Math.max(0, c - 3); i <= Math.min(1023, c + 3); i++) if (d[i] > d[best]) best = i;
   const floor = [...d.slice(Math.max(0, c - 40), Math.min(1024, c + 40))].sort((a, b) => a - b);
   const median = floor[floor.length >> 1];
   return d[best] > median + 12 ? best + 0.5 : px;
};

rx.click_khz = (px) => rx.snap_khz(rx.px_to_khz(rx.peak_near(px)));

// ---------------------------------------------------------------------------------------
// Display

rx.show_freq = function () {
   const e = norva.el('rxui-freq-input');
   if (e && document.activeElement !== e) e.value = rx.freq_khz.toFixed(2);
   const big = norva.el('rxui-freq-big');
   if (big) big.textContent = norva.fmt_khz(rx.freq_khz);
   rx.show_passband();
};

rx.show_mode = function () {
   const group = norva.el('rxui-modes');
   if (group) w3.select_in_group(group, norva.el('rxui-mode-' + rx.mode));
   const m = norva.el('rxui-mode-big');
   if (m) m.textContent = rxui_modes[rxui_mode_index[rx.mode]][1];
};

rx.show_passband = function () {
   const e = norva.el('rxui-pb-text');
   if (e) e.textContent = Math.round(rx.lo) + ' \u2026 ' + Math.round(rx.hi) + ' Hz  (' + ((rx.hi - rx.lo) / 1000).toFixed(2) + ' kHz)';
};

rx.show_smeter = function () {
   const c = norva.el('rxui-smeter');
   if (!c) return;
   const g = c.getContext('2d'), W = c.width, H = c.height;
   g.clearRect(0, 0, W, H);
   // S1 = -121 dBm ... S9 = -73 dBm, then +60 dB: the bar spans -127 .. -13 dBm.
   const lo = -127, hi = -5, x = (d) => ((norva.clamp(d, lo, hi) - lo) / (hi - lo)) * (W - 4) + 2;
   const grad = g.createLinearGradient(0, 0, W, 0);
   grad.addColorStop(0, '#3fbf5f'); grad.addColorStop(0.47, '#c9d83a'); grad.addColorStop(0.75, '#f0902c'); grad.addColorStop(1, '#e8412c');
   g.fillStyle = 'rgba(255,255,255,0.08)';
   g.fillRect(2, 18, W - 4, 10);
   g.fillStyle = grad;
   g.fillRect(2, 18, x(rx.smeter_dbm) - 2, 10);
   g.fillStyle = '#cfd8e3'; g.font = '10px sans-serif'; g.textAlign = 'center';
   for (let s = 1; s <= 9; s += 2) { const d = -127 + s * 6; g.fillText('S' + s, x(d), 12); g.fillRect(x(d), 14, 1, 4); }
   for (const p of [20, 40, 60]) { const d = -73 + p; g.fillStyle = '#f2a65a'; g.fillText('+' + p, x(d), 12); g.fillRect(x(d), 14, 1, 4); }
   const t = norva.el('rxui-smeter-text');
   if (t) {
      const s = rx.smeter_dbm <= -73 ? 'S' + Math.max(0, Math.round((rx.smeter_dbm + 127) / 6)) : 'S9+' + Math.round(rx.smeter_dbm + 73);
      t.textContent = rx.smeter_dbm.toFixed(0) + ' dBm  ' + s;
   }
   const sq = norva.el('rxui-sq-led');
   if (sq) sq.classList.toggle('rxui-led-on', rx.squelched);
};

rx.resize = function () {
   const wf = norva.el('rxui-waterfall'), sp = norva.el('rxui-spectrum'), sc = norva.el('rxui-scale');
   if (!wf) return;
   const h = Math.max(100, Math.round(wf.getBoundingClientRect().height));
   if (wf.height !== h) {
      // Keep what was drawn when the height changes.
      const keep = wf.getContext('2d').getImageData(0, 0, 1024, Math.min(h, wf.height));
      wf.height = h;
      wf.getContext('2d').fillStyle = '#00000c';
      wf.getContext('2d').fillRect(0, 0, 1024, h);
      wf.getContext('2d').putImageData(keep, 0, 0);
   }
   for (const c of [sp, sc]) {
      const r = c.getBoundingClientRect();
      const w = Math.max(300, Math.round(r.width)), hh = Math.max(20, Math.round(r.height));
      if (c.width !== w || c.height !== hh) { c.width = w; c.height = hh; }
   }
   rx.draw_scale();
   rx.draw_spectrum();
};

rx.scale_ticks = function (span_khz, width_px) {
   // Major tick spacing: 1, 2 or 5 x 10^n kHz, about 100 px apart.
   const want = (span_khz * 100) / width_px;
   const p = Math.pow(10, Math.floor(Math.log10(want)));
   for (const m of [1, 2, 5, 10]) if (m * p >= want) return m * p;
   return 10 * p;
};

rx.draw_scale = function () {
   const c = norva.el('rxui-scale');
   if (!c) return;
   const g = c.getContext('2d'), W = c.width, H = c.height;
   const k = W / 1024;                           // canvas px per waterfall px
   const f0 = rx.px_to_khz(0), f1 = rx.px_to_khz(1024), span = f1 - f0;
   const xk = (khz) => (rx.khz_to_px(khz)) * k;
   g.fillStyle = '#1b2430';
   g.fillRect(0, 0, W, H);
   // Bands
   for (const [name, lo, hi, kind] of rxui_bands) {
      if (hi < f0 || lo > f1) continue;
      const a = Math.max(0, xk(lo)), b = Math.min(W, xk(hi));
      g.fillStyle = kind === 'ham' ? 'rgba(86,180,120,0.55)' : kind === 'bc' ? 'rgba(90,140,220,0.5)' : 'rgba(200,160,80,0.45)';
      g.fillRect(a, 0, Math.max(1, b - a), 11);
      if (b - a > 24) {
         g.fillStyle = '#e9f1fb'; g.font = 'bold 9px sans-serif'; g.textAlign = 'center';
         g.fillText(name, (a + b) / 2, 9);
      }
   }
   // Passband and the tuned frequency
   const [pa, pb] = rx.passband_khz();
   const xa = xk(pa), xb = xk(pb), xf = xk(rx.freq_khz);
   g.fillStyle = 'rgba(255, 214, 90, 0.35)';
   g.fillRect(Math.min(xa, xb), 12, Math.max(2, Math.abs(xb - xa)), H - 12);
   g.fillStyle = '#ffd65a';
   g.fillRect(Math.min(xa, xb), 12, Math.max(2, Math.abs(xb - xa)), 3);
   g.beginPath(); g.moveTo(xf - 6, 12); g.lineTo(xf + 6, 12); g.lineTo(xf, 20); g.closePath(); g.fill();
   // Ticks
   const major = rx.scale_ticks(span, W), minor = major / 5;
   g.strokeStyle = '#8ea3bb'; g.fillStyle = '#dce6f2'; g.lineWidth = 1;
   g.font = '11px sans-serif'; g.textAlign = 'center';
   g.beginPath();
   for (let f = Math.ceil(f0 / minor) * minor; f <= f1; f += minor) {
      const x = Math.round(xk(f)) + 0.5, is_major = Math.abs(f / major - Math.round(f / major)) < 1e-6;
      g.moveTo(x, H); g.lineTo(x, H - (is_major ? 10 : 5));
      if (is_major) {
         const txt = major >= 1000 ? (f / 1000).toFixed(major >= 1000 ? 0 : 3) + ' MHz' :
            norva.fmt_khz(f, major >= 1 ? 0 : major >= 0.1 ? 1 : 2);
         const half = g.measureText(txt).width / 2 + 2;
         if (x - half >= 0 && x + half <= W) g.fillText(txt, x, H - 13);
      }
   }
   g.stroke();   if (window.rxui_dx) rxui_dx.view_changed();  // frequency labels (dx.js)
};

rx.draw_spectrum = function () {
   const c = norva.el('rxui-spectrum');
   if (!c) return;
   const g = c.getContext('2d'), W = c.width, H = c.height;
   const bg = g.createLinearGradient(0, 0, 0, H);
   bg.addColorStop(0, '#0a1220'); bg.addColorStop(1, '#101c2e');
   g.fillStyle = bg;
   g.fillRect(0, 0, W, H);
   const lo = rx.mindb, hi = rx.maxdb + 10, y = (d) => H - ((d - lo) / (hi - lo)) * H;
   g.strokeStyle = 'rgba(150,170,200,0.16)'; g.fillStyle = 'rgba(190,205,225,0.7)';
   g.font = '10px sans-serif'; g.textAlign = 'left'; g.lineWidth = 1;
   g.beginPath();
   for (let d = Math.ceil(lo / 10) * 10; d <= hi; d += 10) {
      const yy = Math.round(y(d)) + 0.5;
      g.moveTo(0, yy); g.lineTo(W, yy);
      if (d % 20 === 0) g.fillText(d + ' dB', 4, yy - 2);
   }
   g.stroke();
   // Passband shade
   const k = W / 1024, [pa, pb] = rx.passband_khz();
   const xa = rx.khz_to_px(pa) * k, xb = rx.khz_to_px(pb) * k;
   g.fillStyle = 'rgba(255, 214, 90, 0.12)';
   g.fillRect(Math.min(xa, xb), 0, Math.max(2, Math.abs(xb - xa)), H);
   if (!rx.wf_lines) return;
   const grad = g.createLinearGradient(0, 0, 0, H);
   grad.addColorStop(0, 'rgba(120, 220, 255, 0.85)'); grad.addColorStop(1, 'rgba(40, 110, 200, 0.25)');
   g.beginPath();
   g.moveTo(0, H);
   for (let i = 0; i < 1024; i++) g.lineTo(i * k, y(rx.spec[i]));
   g.lineTo(W, H);
   g.closePath();
   g.fillStyle = grad; g.fill();
   g.strokeStyle = '#9fe6ff';
   g.beginPath();
   for (let i = 0; i < 1024; i++) { const yy = y(rx.spec[i]); if (i) g.lineTo(i * k, yy); else g.moveTo(0, yy); }
   g.stroke();
};

// Waterfall lines wait in a queue until the audio reaches the frame they were made with
// (their sequence number), so that what is seen is what is heard; each animation frame draws
// every line that is due with one scroll of the canvas, so the page keeps up at any speed and
// input is never held up for long.
rx.wf_queue = [];
rx.wf_shown_seq = -1;
rx.audio_seq = -1; rx.audio_seq_at = 0;
const RXUI_WF_QUEUE_MAX = 96;         // lines; beyond this the oldest are drawn at once

// The audio frame being heard now, extrapolated from the worklet's last report; -1 if none.
rx.heard_seq = function () {
   if (rx.audio_seq < 0 || !rx.audio || !rx.audio.stats || !rx.audio.stats.playing) return -1;
   const per_frame_ms = 1000 * (rx.frame_samples || 512) / (rx.sample_rate || 12000);
   const age = performance.now() - rx.audio_seq_at;
   return rx.audio_seq + Math.floor(age / per_frame_ms);
};

rx.wf_line = function (db, seq) {
   const line = { db, seq: seq === undefined ? -1 : seq };
   const heard = rx.heard_seq();
   if (!rx.wf_queue.length && (heard < 0 || line.seq <= heard)) rx.wf_draw_lines([line]);
   else { rx.wf_queue.push(line); rx.wf_schedule(); }
};

rx.wf_schedule = function () {
   if (rx.wf_pending) return;
   rx.wf_pending = true;
   requestAnimationFrame(rx.wf_draw_due);
};

rx.wf_draw_due = function () {
   rx.wf_pending = false;
   const q = rx.wf_queue;
   if (!q.length) return;
   const heard = rx.heard_seq();
   let n = 0;
   // A line is due when its frame is heard, when no audio plays, or when it is from before a
   // restart of the numbering (far ahead of what is heard).
   while (n < q.length) {
      const s = q[n].seq;
      if (heard < 0 || s < 0 || s <= heard || s - heard > 200 || q.length - n > RXUI_WF_QUEUE_MAX) n++;
      else break;
   }
   if (n) rx.wf_draw_lines(q.splice(0, n));
   if (q.length) rx.wf_schedule();
};

rx.wf_draw_lines = function (lines) {
   const c = norva.el('rxui-waterfall');
   const g = c.getContext('2d'), H = c.height;
   const k = Math.min(lines.length, H);
   if (!rx.lines_img || rx.lines_img.height < k) rx.lines_img = g.createImageData(1024, Math.max(k, 8));
   const d = rx.lines_img.data, lut = rx.lut, lo = rx.mindb, range = Math.max(1, rx.maxdb - rx.mindb);
   // Newest line on top.
   for (let j = 0; j < k; j++) {
      const db = lines[lines.length - 1 - j].db, row = j * 4096;
      for (let i = 0; i < 1024; i++) {
         const v = Math.round(norva.clamp((db[i] - lo) / range, 0, 1) * 255) * 3;
         const o = row + i * 4;
         d[o] = lut[v]; d[o + 1] = lut[v + 1]; d[o + 2] = lut[v + 2]; d[o + 3] = 255;
      }
   }
   if (k < H) g.drawImage(c, 0, 0, 1024, H - k, 0, k, 1024, H - k);
   g.putImageData(rx.lines_img, 0, 0, 0, 0, 1024, k);
   // Spectrum: fast attack, slow decay.
   for (const line of lines) {
      const db = line.db;
      for (let i = 0; i < 1024; i++) rx.spec[i] = rx.wf_lines ? Math.max(db[i], rx.spec[i] * 0.7 + db[i] * 0.3) : db[i];
      rx.wf_lines++;
      rx.wf_last = db;
      rx.wf_shown_seq = line.seq;
   }
   rx.wf_shown_at = performance.now();
   if (!rx.spec_pending) {
      rx.spec_pending = true;
      requestAnimationFrame(() => { rx.spec_pending = false; rx.draw_spectrum(); });
   }
};

// ---------------------------------------------------------------------------------------
// Streams

rx.wf_frame = function (b, dv) {
   if (b.length < 16 || b[0] !== 0x57 || b[1] !== 0x2f || b[2] !== 0x46) return;   // "W/F "
   const start = dv.getUint32(4, true), zw = dv.getUint32(8, true);
   const zoom = zw & 0xffff, compressed = (zw & 0x10000) !== 0;
   let px;
   if (compressed) {
      const vals = new Uint8Array((b.length - 16) * 2);
      ima_waterfall_decoder().decode(b.subarray(16), vals);
      px = vals.subarray(10, 10 + 1024);
   } else {
      px = b.subarray(16, 16 + 1024);
   }
   if (zoom !== rx.zoom || start !== rx.start) {
      rx.zoom = zoom; rx.start = start;
      rx.draw_scale();
      rx.show_zoom();
   }
   const db = new Float32Array(1024);
   for (let i = 0; i < 1024; i++) db[i] = (i < px.length ? px[i] : 0) - 255 + rx.wf_cal;
   rx.wf_line(db, dv.getUint32(12, true));
};

// A frame's header: S-meter and squelch for the page.
rx.snd_info = function (flags, smeter) {
   rx.smeter_dbm = smeter;
   rx.squelched = (flags & 0x40) !== 0;
   rx.snd_frames++;
   if (!rx.smeter_pending) {
      rx.smeter_pending = true;
      requestAnimationFrame(() => { rx.smeter_pending = false; rx.show_smeter(); });
   }
};

// A frame that reached the page itself (no audio worker, or made by a test): decoded here.
rx.snd_frame = function (b, dv) {
   const f = snd_frame_decode(b, dv, rx.adpcm, rx.last_iq);
   if (!f) return;
   rx.last_iq = f.iq;
   rx.frame_samples = f.left.length;
   rx.snd_info(f.flags, f.smeter);
   if (rx.audio && rx.audio.node) rx.audio.push(f.left, f.right);
};

// The audio socket in a worker: the same face as norva.open_stream's, but its audio frames go
// from the worker to the AudioWorklet without passing through this thread.
rx.open_snd = function (handlers) {
   if (typeof Worker === 'undefined' || rx.snd_in_page) return norva.open_stream('SND', handlers);
   const w = new Worker('rxui/snd_worker.js');
   const s = {
      name: 'SND', ws: null, worker: w, handlers, authed: false, closed: false, password: '', timer: 0, queued: [], open: false,
      send(text) {
         if (this.open) w.postMessage({ cmd: 'send', text });
         else if (!this.closed) this.queued.push(text);
      },
      auth(password) {
         this.password = password || '';
         this.send('SET auth t=norva p=' + (this.password ? norva.encode(this.password) : '#'));
      },
      close() {
         this.closed = true;
         clearInterval(this.timer);
         w.postMessage({ cmd: 'close' });
      },
   };
   w.onmessage = (e) => {
      const m = e.data;
      if (m.cmd === 'snd') {
         rx.frame_samples = m.n;
         rx.snd_info(m.flags, m.smeter);
      } else if (m.cmd === 'bytes') {
         const bytes = new Uint8Array(m.data);
         if (bytes.length >= 4 && bytes[0] === 0x4d && bytes[1] === 0x53 && bytes[2] === 0x47 && bytes[3] === 0x20) {
            norva.dispatch_msg(s, new TextDecoder().decode(bytes));
         } else if (bytes.length >= 4 && bytes[0] === 0x45 && bytes[1] === 0x58 && bytes[2] === 0x54 && bytes[3] === 0x20) {
            if (handlers.ext) handlers.ext(new TextDecoder().decode(bytes));
         } else if (handlers.frame) {
            handlers.frame(bytes, new DataView(m.data), s);
         }
      } else if (m.cmd === 'open') {
         s.open = true;
         s.auth(norva.password || '');
         for (const t of s.queued) w.postMessage({ cmd: 'send', text: t });
         s.queued = [];
         s.timer = setInterval(() => s.send('SET keepalive'), norva.keepalive_ms);
         if (handlers.open) handlers.open(s);
      } else if (m.cmd === 'close') {
         clearInterval(s.timer);
         const was = s.closed;
         s.closed = true; s.open = false;
         if (handlers.close) handlers.close(m, was);
      }
   };
   w.postMessage({ cmd: 'open', url: norva.ws_url('SND') });
   norva.streams.SND = s;
   return s;
};

// Connects the audio worker to the worklet once both exist.
rx.audio_link = function () {
   if (!rx.snd || !rx.snd.worker || rx.snd.linked || !rx.audio || !rx.audio.node) return;
   const port = rx.audio.data_port();
   rx.snd.worker.postMessage({ cmd: 'port', port }, [port]);
   rx.snd.linked = true;
};

rx.common_msg = function (name, value, s) {
   switch (name) {
      case 'rx_chans': rx.rx_chans = Number(value); return true;
      case 'badp': rx.badp(Number(value), s); return true;
      case 'too_busy':
         rx.busy = true;
         norva.ui.modal({ title: 'The receiver is busy', icon: 'users',
            text: (value === '1' ? 'The receiver\'s only channel is' : 'All ' + value + ' receiver channels are') +
               ' in use right now. Please try again in a few minutes.',
            buttons: [[[w3.icon('refresh'), ' Try again'], () => window.location.reload()]] });
         norva.ui.status('All channels busy', 'warn');
         return true;
      case 'redirect': {
         const url = norva.decode(value);
         rx.busy = true;
         norva.ui.modal({ title: 'The receiver is busy', icon: 'share',
            text: 'All channels are in use. You are being sent on to another receiver: ' + url,
            buttons: [[[w3.icon('share'), ' Go now'], () => { window.location.href = url; }]] });
         if (/^https?:\/\//i.test(url)) setTimeout(() => { window.location.href = url; }, 3000);
         return true;
      }
      case 'reason_disabled':
         norva.ui.modal({ title: 'The receiver is offline', icon: 'power-off',
            text: norva.decode(value) || 'The receiver has been taken off the air for now.', buttons: [] });
         return true;
      case 'exclusive_use':
         norva.ui.modal({ title: 'The receiver is busy', icon: 'lock',
            text: 'A DRM listener has the receiver for exclusive use. Please try again later.',
            buttons: [[[w3.icon('refresh'), ' Try again'], () => window.location.reload()]] });
         return true;
      case 'password_timeout':
         norva.ui.modal({ title: 'Disconnected', icon: 'clock-o', text: 'The password was not given in time.',
            buttons: [[[w3.icon('refresh'), ' Try again'], () => window.location.reload()]] });
         return true;
      case 'norva_kick':
         norva.ui.modal({ title: 'Disconnected', icon: 'ban', text: norva.decode(value), buttons: [] });
         rx.close_all();
         norva.ui.status('Disconnected', 'warn');
         return true;
      case 'ip_limit': {
         const [mins] = norva.decode(value).split(',');
         norva.ui.modal({ title: 'Time limit reached', icon: 'hourglass-end',
            text: 'This receiver allows ' + mins + ' minutes of listening a day from one address.', buttons: [] });
         return true;
      }
      case 'status_msg_html': {
         const e = norva.el('rxui-server-msg');
         if (e) { e.innerHTML = norva.decode(value); norva.show(e, !!e.textContent.trim()); }
         return true;
      }
      case 'load_cfg':
         rx.cfg = norva.parse_cjson(norva.decode(value)) || {};
         rx.apply_cfg();
         return true;
      case 'freq_offset': rx.foff_khz = Number(value); rx.draw_scale(); return true;
      case 'center_freq': return true;
      case 'bandwidth':
         rx.bandwidth = Number(value);
         rx.draw_scale(); rx.draw_spectrum(); rx.show_zoom();
         return true;
      case 'version_maj': rx.version = value + rx.version.replace(/^[^.]*/, ''); return true;
      case 'version_min': rx.version = rx.version.replace(/\..*$/, '') + '.' + value; rx.show_version(); return true;
      case 'user_cb': {
         const list = norva.parse_cjson(value);
         rx.users_n = norva.ui.users(list, rx.ch, rx.foff_khz);
         const u = norva.el('rxui-users-count');
         if (u) u.textContent = rx.users_n + ' / ' + (rx.rx_chans || (list ? list.length : 0));
         return true;
      }
   }
   return false;
};

rx.badp = function (code, s) {
   if (code === 0 || code === 7) {
      if (rx.prompt_open) { rx.prompt_open = false; norva.ui.modal_close(); }
      // A channel holder hears "is_local" before the verdict; a monitor connection does not.
      if (s === rx.snd && !rx.got_is_local && !rx.mon) rx.monitor_start(s);
      else if (s === rx.snd) rx.snd_authed();
      if (s === rx.wf) rx.wf_authed();
      return;
   }
   if (code === 1) {
      // Both sockets ask; one prompt serves them.
      if (s !== rx.snd) return;
      const again = rx.password !== '';
      rx.prompt_open = true;
      norva.ui.modal({
         title: 'Password', icon: 'key',
         text: again ? 'Wrong password. Please try again.' : 'This receiver needs a password to listen right now.',
         input: { type: 'password', placeholder: 'password' },
         buttons: [[[w3.icon('sign-in'), ' Log in'], (pw) => {
            rx.password = pw || '';
            norva.password = rx.password;
            rx.snd.auth(rx.password);
            if (rx.wf) rx.wf.auth(rx.password);
         }]],
      });
      if (again) norva.el('norva-modal-text').classList.add('norva-modal-error');
      return;
   }
   if (s !== rx.snd) return;
   norva.ui.modal({ title: 'Not connected', icon: 'exclamation-triangle',
      text: norva.badp_text[code] || ('The server refused the connection (' + code + ').'),
      buttons: [[[w3.icon('refresh'), ' Try again'], () => window.location.reload()]] });
};

rx.snd_msg = function (name, value, s) {
   if (norva.monitor.msg(name, value)) return;
   if (rx.common_msg(name, value, s)) return;
   switch (name) {
      case 'is_local': rx.got_is_local = true; rx.ch = Number(String(value).split(',')[0]); rx.show_channel(); break;
      case 'monitor': if (!rx.mon) rx.monitor_start(s); break;
      case 'audio_init':
         // On the receiver's own network the uncompressed stream: one block a frame, the
         // least delay; elsewhere the compressed one (a quarter of the data, four blocks a frame).
         rx.snd_local = String(value).split(',')[0] === '1';
         if (rx.compression === undefined && rx.snd_local && rx.snd && rx.snd.authed) rx.snd.send('SET compression=0');
         break;
      case 'audio_camp':
         break;
      case 'audio_rate':
         rx.audio_rate = Number(value);
         break;
      case 'sample_rate':
         rx.sample_rate = Number(value);
         if (rx.audio) rx.audio.set_rate(rx.sample_rate);
         rx.snd_setup();
         break;
      case 'audio_adpcm_state': {
         const [i, p] = value.split(',').map(Number);
         if (rx.adpcm) rx.adpcm.reset(i, p);
         if (rx.snd && rx.snd.worker) rx.snd.worker.postMessage({ cmd: 'adpcm', index: i, prev: p });
         break;
      }
      case 'audio_passband': break;
   }
};

rx.wf_msg = function (name, value, s) {
   if (rx.common_msg(name, value, s)) return;
   if (window.rxui_dx && rxui_dx.msg(name, value)) return;  // frequency labels (dx.js)
   switch (name) {
      case 'rx_chan': rx.ch = Number(value); rx.show_channel(); break;
      case 'zoom_max': rx.zoom_max = Number(value); break;
      case 'wf_chans': rx.wf_chans = Number(value); break;
      case 'wf_cal': rx.wf_cal = Number(value); break;
      case 'wf_setup': rx.wf_setup(); break;
      case 'zoom': rx.zoom = Number(value); rx.show_zoom(); rx.draw_scale(); break;
      case 'start': rx.start = Number(value); rx.draw_scale(); break;
      // The automatic range, widened by the receiver's configured floor and ceiling margins.
      case 'maxdb': if (rx.aper) { rx.maxdb = Number(value) + rx.ceil_db; rx.show_range(); } break;
      case 'mindb': if (rx.aper) { rx.mindb = Number(value) - rx.floor_db; rx.show_range(); } break;
      case 'extint_list_json': if (window.extint) extint.list(norva.decode(value)); break;
   }
};

rx.monitor_start = function (s) {
   rx.mon = true;
   rx.busy = true;
   norva.ui.status('All channels busy', 'warn');
   norva.monitor.start(s, rx);
};

// The page's own address says whether it came over the receiver's own network, where
// the fourfold data rate of the uncompressed stream costs nothing.
rx.host_is_local = () => /^(localhost|127\.|10\.|192\.168\.|172\.(1[6-9]|2\d|3[01])\.|\[(::1|f[cd][0-9a-f]*:)|[^.]*\.local$)/i
   .test(window.location.hostname);
rx.snd_compression = () => rx.compression !== undefined ? rx.compression : (rx.snd_local || rx.host_is_local() ? 0 : 1);

rx.snd_authed = function () {
   rx.snd.send('SERVER DE CLIENT norva SND');
   rx.snd.send('SET compression=' + rx.snd_compression());
   rx.snd.send('SET browser=' + norva.encode(navigator.userAgent));
   const ident = norva.store_get('ident', '');
   rx.snd.send('SET ident_user=' + norva.encode(ident));
   rx.snd.send('SET need_status=1');
   rx.snd.send('SET GET_USERS');
   clearInterval(rx.users_timer);
   rx.users_timer = setInterval(() => rx.snd && !rx.snd.closed && rx.snd.send('SET GET_USERS'), 5000);
   norva.snr.start(rx.snd, () => rx.ch);
};

// After the server said its audio rate: confirm ours and tune.
rx.snd_setup = function () {
   if (rx.mon) return;
   const out = rx.audio && rx.audio.ctx ? rx.audio.ctx.sampleRate : 0;
   rx.snd.send('SET AR OK in=' + rx.audio_rate + ' out=' + (out || 48000));
   rx.limit_passband();
   rx.send_agc();
   rx.send_mod();
   rx.send_squelch();
   // Our own row, now that the server has logged our arrival and knows our tuning.
   rx.snd.send('SET GET_USERS');
   rx.tuned_once = true;
   norva.ui.status('Connected', 'ok');
};

rx.wf_authed = function () {
   rx.wf.send('SERVER DE CLIENT norva W/F');
};

rx.wf_setup = function () {
   const z = rx.initial_zoom !== undefined ? rx.initial_zoom : 0;
   if (z) rx.send_zoom(z, rx.freq_khz);
   else rx.wf.send('SET zoom=0 start=0');
   rx.send_range();
   rx.wf.send('SET wf_speed=' + rx.speed);
   rx.wf.send('SET interp=10');
   rx.send_aper();
   // A receiver beyond the board's waterfalls has audio only: say so where the waterfall would be.
   const note = norva.el('rxui-wf-note');
   if (note) note.remove();
   if (rx.ch >= rx.wf_chans) {
      norva.el('rxui-main').appendChild(norva.make('div', { id: 'rxui-wf-note', class: 'rxui-wf-note',
         text: 'RX' + rx.ch + ' has no waterfall of its own: audio only' }));
   }
};

rx.apply_cfg = function () {
   const c = rx.cfg;
   const name = norva.cfg_get(c, 'rx_name', '');
   const loc = norva.cfg_get(c, 'rx_location', '');
   const ant = norva.cfg_get(c, 'rx_antenna', '');
   if (name) { norva.el('rxui-title').textContent = name; document.title = name; }
   norva.el('rxui-location').textContent = [loc, ant ? 'Antenna: ' + ant : ''].filter(Boolean).join('  \u00b7  ');
   rx.cw_offset = Number(norva.cfg_get(c, 'init.cw_offset', 500)) || 500;
   rx.floor_db = Number(norva.cfg_get(c, 'init.floor_dB', 0)) || 0;
   rx.ceil_db = Number(norva.cfg_get(c, 'init.ceil_dB', 5)) || 0;
   if (!rx.have_prefs) {
      const mode = String(norva.cfg_get(c, 'init.mode', rx.mode)).toLowerCase();
      const f = Number(norva.cfg_get(c, 'init.freq', 0));
      if (rxui_mode_index[mode] !== undefined) { rx.mode = mode; rx.lo = rxui_modes[rxui_mode_index[mode]][2]; rx.hi = rxui_modes[rxui_mode_index[mode]][3]; }
      if (f > 0) rx.freq_khz = f;
      const mn = Number(norva.cfg_get(c, 'init.min_dB', rx.mindb)), mx = Number(norva.cfg_get(c, 'init.max_dB', rx.maxdb));
      if (mn < mx) { rx.mindb = mn; rx.maxdb = mx; }
      rx.cmap = norva.clamp(Number(norva.cfg_get(c, 'init.colormap', rx.cmap)) || 0, 0, rxui_colormaps.length - 1);
      rx.aper = Number(norva.cfg_get(c, 'init.aperture', rx.aper)) ? 1 : 0;
   }
   rx.apply_url();
   rx.lut = rxui_make_lut(rxui_colormaps[rx.cmap][1]);
   rx.show_all();
};

// ?f=14200usb  &z=5
rx.apply_url = function () {
   const p = norva.url_params();
   if (p.f) {
      const m = /^([0-9.]+)\s*([a-z]*)$/i.exec(p.f);
      if (m) {
         rx.freq_khz = Number(m[1]);
         const mode = m[2].toLowerCase();
         if (rxui_mode_index[mode] !== undefined) {
            rx.mode = mode; rx.lo = rxui_modes[rxui_mode_index[mode]][2]; rx.hi = rxui_modes[rxui_mode_index[mode]][3];
         }
      }
   }
   if (p.z !== undefined && isFinite(Number(p.z))) rx.initial_zoom = norva.clamp(Number(p.z), 0, 14);
};

rx.save_prefs = function () {
   if (!rx.tuned_once) return;
   norva.store_set('tune', { f: rx.freq_khz, m: rx.mode, lo: rx.lo, hi: rx.hi });
};

rx.load_prefs = function () {
   const t = norva.store_get('tune', null);
   if (t && rxui_mode_index[t.m] !== undefined && isFinite(t.f)) {
      rx.have_prefs = true;
      rx.freq_khz = t.f; rx.mode = t.m; rx.lo = t.lo; rx.hi = t.hi;
   }
   const d = norva.store_get('display', null);
   if (d) {
      rx.cmap = norva.clamp(d.cmap | 0, 0, rxui_colormaps.length - 1);
      if (d.mindb < d.maxdb) { rx.mindb = d.mindb; rx.maxdb = d.maxdb; }
      rx.aper = d.aper ? 1 : 0;
   }
   const a = norva.store_get('audio', null);
   if (a) { rx.volume = norva.clamp(Number(a.v), 0, 1); rx.squelch = a.sq | 0; }
};

rx.save_display = () => norva.store_set('display', { cmap: rx.cmap, mindb: rx.mindb, maxdb: rx.maxdb, aper: rx.aper });
rx.save_audio = () => norva.store_set('audio', { v: rx.volume, sq: rx.squelch });

rx.show_all = function () {
   rx.show_freq(); rx.show_mode(); rx.show_range(); rx.show_zoom(); rx.show_smeter(); rx.draw_scale(); rx.draw_spectrum();
   const cm = norva.el('rxui-cmap');
   if (cm) cm.value = String(rx.cmap);
};

rx.show_range = function () {
   if (rx.ui_min) rx.ui_min.set(rx.mindb);
   if (rx.ui_max) rx.ui_max.set(rx.maxdb);
   const a = norva.el('rxui-aper');
   if (a) a.classList.toggle('norva-sel', !!rx.aper);
   rx.draw_spectrum();
};

rx.show_zoom = function () {
   const z = norva.el('rxui-zoom-text');
   if (z) z.textContent = 'zoom ' + rx.zoom + '  \u00b7  ' + (rx.span_khz() >= 1000 ? (rx.span_khz() / 1000).toFixed(2) + ' MHz' : rx.span_khz().toFixed(1) + ' kHz') + ' wide';
};

rx.show_channel = function () {
   const e = norva.el('rxui-channel');
   if (e && rx.ch >= 0) e.textContent = 'RX' + rx.ch;
};

rx.show_version = function () {
   const e = norva.el('rxui-version');
   if (e) e.textContent = 'v' + rx.version;
};

rx.close_all = function () {
   for (const s of [rx.snd, rx.wf]) if (s) s.close();
   if (window.extint) extint.close();
};

// ---------------------------------------------------------------------------------------
// Pointer: click to tune, drag to pan, wheel to zoom, passband edges on the scale

rx.canvas_px = function (canvas, ev) {
   const r = canvas.getBoundingClientRect();
   return ((ev.clientX - r.left) / r.width) * 1024;
};

rx.bind_pointer = function () {
   for (const id of ['rxui-waterfall', 'rxui-spectrum']) {
      const c = norva.el(id);
      let down = null;
      c.addEventListener('pointerdown', (ev) => {
         down = { x: ev.clientX, px: rx.canvas_px(c, ev), start: rx.start, moved: false };
         c.setPointerCapture(ev.pointerId);
      });
      c.addEventListener('pointermove', (ev) => {
         const px = rx.canvas_px(c, ev);
         const tip = norva.el('rxui-cursor');
         if (tip) { tip.textContent = norva.fmt_khz(rx.px_to_khz(px)) + ' kHz'; }
         if (!down) return;
         if (Math.abs(ev.clientX - down.x) > 4) down.moved = true;
         if (down.moved && rx.zoom > 0) {
            const start = down.start - (px - down.px) * rx.bins_per_px();
            const now = performance.now();
            if (!rx.pan_at || now - rx.pan_at > 60) { rx.pan_at = now; rx.send_start(start); }
         }
      });
      c.addEventListener('pointerup', (ev) => {
         if (!down) return;
         const px = rx.canvas_px(c, ev);
         if (!down.moved) rx.set_freq(rx.click_khz(px), { no_follow: true });
         else if (rx.zoom > 0) rx.send_start(down.start - (px - down.px) * rx.bins_per_px());
         down = null;
      });
      c.addEventListener('wheel', (ev) => {
         ev.preventDefault();
         const now = performance.now();
         if (rx.wheel_at && now - rx.wheel_at < 150) return;
         rx.wheel_at = now;
         const z = rx.zoom + (ev.deltaY < 0 ? 1 : -1);
         if (z < 0 || z > rx.zoom_max) return;
         // Keep the frequency under the pointer where it is.
         const px = rx.canvas_px(c, ev), f = rx.px_to_khz(px);
         const span_new = (rx.span_khz() * Math.pow(2, rx.zoom - z));
         rx.send_zoom(z, f + span_new * (0.5 - px / 1024));
      }, { passive: false });
   }
   // The scale: drag the passband's edges (when zoomed in enough to see them), or drag to tune.
   const sc = norva.el('rxui-scale');
   let edge = null;
   sc.addEventListener('pointerdown', (ev) => {
      const px = rx.canvas_px(sc, ev), [pa, pb] = rx.passband_khz();
      const da = Math.abs(px - rx.khz_to_px(pa)), db = Math.abs(px - rx.khz_to_px(pb));
      edge = Math.min(da, db) < 6 && rx.zoom >= 6 ? (da < db ? 'lo' : 'hi') : 'tune';
      sc.setPointerCapture(ev.pointerId);
      if (edge === 'tune') rx.set_freq(rx.snap_khz(rx.px_to_khz(px)), { no_follow: true });
   });
   sc.addEventListener('pointermove', (ev) => {
      if (!edge) return;
      const now = performance.now();
      if (rx.scale_at && now - rx.scale_at < 40) return;
      rx.scale_at = now;
      const khz = rx.px_to_khz(rx.canvas_px(sc, ev));
      if (edge === 'tune') { rx.set_freq(rx.snap_khz(khz), { no_follow: true }); return; }
      const hz = (khz - rx.tune_khz() - rx.foff_khz) * 1000;
      if (edge === 'lo') rx.set_passband(Math.min(hz, rx.hi - 20), rx.hi);
      else rx.set_passband(rx.lo, Math.max(hz, rx.lo + 20));
   });
   sc.addEventListener('pointerup', () => { edge = null; });
};

rx.bind_keys = function () {
   document.addEventListener('keydown', (ev) => {
      if (ev.target && (ev.target.tagName === 'INPUT' || ev.target.tagName === 'SELECT')) return;
      const big = ev.shiftKey ? 10 : 1;
      if (ev.key === 'ArrowRight') rx.step(0.1 * big);
      else if (ev.key === 'ArrowLeft') rx.step(-0.1 * big);
      else if (ev.key === 'ArrowUp') rx.step(1 * big);
      else if (ev.key === 'ArrowDown') rx.step(-1 * big);
      else if (ev.key === 'z') rx.send_zoom(rx.zoom + 1);
      else if (ev.key === 'Z') rx.send_zoom(rx.zoom - 1);
      else if (ev.key === 'm') rx.toggle_mute();
      else return;
      ev.preventDefault();
   });
};

// ---------------------------------------------------------------------------------------
// Control panel

rx.toggle_mute = function () {
   rx.muted = !rx.muted;
   if (rx.audio) rx.audio.set_mute(rx.muted);
   if (rx.snd) rx.snd.send('SET mute=' + (rx.muted ? 1 : 0));
   const b = norva.el('rxui-mute');
   if (b) { b.classList.toggle('norva-sel', rx.muted); b.firstChild.className = 'fa fa-' + (rx.muted ? 'volume-off' : 'volume-up'); }
};

rx.build_panel = function () {
   const M = norva.make;
   // Frequency entry and steps
   const input = M('input', { id: 'rxui-freq-input', class: 'rxui-freq-input', type: 'text', inputmode: 'decimal',
      title: 'Frequency in kHz (a mode may follow: 7030cw)', autocomplete: 'off' });
   input.addEventListener('keydown', (ev) => {
      if (ev.key !== 'Enter') return;
      // Digits grouped as the display shows them ("7 030", a thin space: \s has it) read as one number.
      const text = input.value.replace(/(\d)\s+(?=\d)/g, '$1');
      const m = /^\s*([0-9]+(?:\.[0-9]*)?)\s*([a-z]*)\s*$/i.exec(text);
      if (!m) { input.classList.add('rxui-bad'); return; }
      input.classList.remove('rxui-bad');
      const mode = m[2].toLowerCase();
      if (mode && rxui_mode_index[mode] !== undefined) rx.set_mode(mode);
      rx.set_freq(Number(m[1]));
      input.blur();
   });
   input.addEventListener('blur', () => rx.show_freq());
   const steps = M('div', { class: 'rxui-steps' },
      w3.img_button('rxui/icons/stepdn.20.png', '-5 kHz', '', () => rx.step(-5), 'down 5 kHz'),
      w3.img_button('rxui/icons/stepdn.18.png', '-1 kHz', '', () => rx.step(-1), 'down 1 kHz'),
      w3.img_button('rxui/icons/stepdn.16.png', '-100 Hz', '', () => rx.step(-0.1), 'down 100 Hz'),
      w3.img_button('rxui/icons/stepup.16.png', '+100 Hz', '', () => rx.step(0.1), 'up 100 Hz'),
      w3.img_button('rxui/icons/stepup.18.png', '+1 kHz', '', () => rx.step(1), 'up 1 kHz'),
      w3.img_button('rxui/icons/stepup.20.png', '+5 kHz', '', () => rx.step(5), 'up 5 kHz'));
   const freq_row = M('div', { class: 'rxui-row rxui-freq-row' },
      input, M('span', { class: 'rxui-unit', text: 'kHz' }), steps);

   // Modes
   const modes = M('div', { id: 'rxui-modes', class: 'rxui-modes' });
   for (const [name, label] of rxui_modes) {
      modes.appendChild(w3.button(label, 'rxui-mode-btn', () => rx.set_mode(name), label + ' mode'));
      modes.lastChild.id = 'rxui-mode-' + name;
   }
   // Passband presets and edges
   const pb = M('div', { class: 'rxui-row rxui-pb-row' },
      M('span', { class: 'rxui-label', text: 'Passband' }),
      ...['narrow', 'normal', 'wide'].map((t, i) => w3.button(t, 'norva-btn-small rxui-pb-btn', () => {
         const p = rxui_modes[rxui_mode_index[rx.mode]][4][i];
         rx.set_passband(p[0], p[1]);
      }, t + ' passband')),
      w3.button('\u2212', 'norva-btn-small', () => rx.set_passband(rx.lo + (rx.lo < 0 ? 100 : 0), rx.hi - (rx.hi > 0 ? 100 : 0)), 'narrower'),
      w3.button('+', 'norva-btn-small', () => rx.set_passband(rx.lo - (rx.lo <= 0 ? 100 : 0), rx.hi + (rx.hi >= 0 ? 100 : 0)), 'wider'));
   const pb_text = M('div', { class: 'rxui-row rxui-pb-text', id: 'rxui-pb-text' });

   // Zoom
   const zoom = M('div', { class: 'rxui-row rxui-zoom-row' },
      w3.img_button('rxui/icons/zoomin.png', 'zoom in', '', () => rx.send_zoom(rx.zoom + 1), 'zoom in'),
      w3.img_button('rxui/icons/zoomout.png', 'zoom out', '', () => rx.send_zoom(rx.zoom - 1), 'zoom out'),
      w3.img_button('rxui/icons/zoomband.png', 'zoom to band', '', () => rx.zoom_band(), 'whole band'),
      w3.img_button('rxui/icons/maxout.png', 'all', '', () => rx.send_zoom(0, rx.foff_khz + rx.bandwidth / 2000), 'whole range'),
      w3.img_button('rxui/icons/maxin.png', 'closest', '', () => rx.send_zoom(rx.zoom_max), 'closest zoom'),
      M('span', { id: 'rxui-zoom-text', class: 'rxui-zoom-text' }));

   // Audio
   const vol = w3.slider('rxui-volume', 'Volume', 0, 100, 1, Math.round(rx.volume * 100), (v) => {
      rx.volume = v / 100; if (rx.audio) rx.audio.set_volume(rx.volume); rx.save_audio();
   }, (v) => v + '%');
   const mute = w3.button(w3.icon('volume-up'), 'norva-btn-small rxui-mute', () => rx.toggle_mute(), 'mute (m)');
   mute.id = 'rxui-mute';
   const sq = w3.slider('rxui-squelch', 'Squelch', 0, 40, 1, rx.squelch, (v) => {
      rx.squelch = v; rx.send_squelch(); rx.save_audio();
   }, (v) => (v ? v + ' dB' : 'off'));
   const agc = w3.button('AGC', 'norva-btn-small norva-sel', () => {
      rx.agc = !rx.agc; agc.classList.toggle('norva-sel', rx.agc); rx.send_agc();
      rx.ui_gain.input.disabled = rx.agc;
   }, 'automatic gain control');
   rx.ui_gain = w3.slider('rxui-gain', 'Gain', 0, 120, 1, rx.man_gain, (v) => { rx.man_gain = v; rx.send_agc(); }, (v) => v + ' dB');
   rx.ui_gain.input.disabled = true;
   const smeter = M('div', { class: 'rxui-smeter-box' },
      M('canvas', { id: 'rxui-smeter', width: 236, height: 30 }),
      M('div', { class: 'rxui-smeter-side' },
         M('span', { id: 'rxui-smeter-text', class: 'rxui-smeter-text' }),
         M('span', { id: 'rxui-sq-led', class: 'rxui-led', title: 'squelch closed' }, 'SQ')));

   // Waterfall display
   const cmap = w3.select('rxui-cmap', rxui_colormaps.map((c, i) => [String(i), c[0]]), String(rx.cmap), (v) => {
      rx.cmap = Number(v); rx.lut = rxui_make_lut(rxui_colormaps[rx.cmap][1]); rx.save_display();
   }, 'colour map');
   rx.ui_max = w3.slider('rxui-maxdb', 'Max', -100, 20, 1, rx.maxdb, (v) => {
      rx.aper = 0; rx.send_aper(); rx.maxdb = Math.max(v, rx.mindb + 10); rx.send_range(); rx.show_range(); rx.save_display();
   }, (v) => v + ' dB');
   rx.ui_min = w3.slider('rxui-mindb', 'Min', -160, -30, 1, rx.mindb, (v) => {
      rx.aper = 0; rx.send_aper(); rx.mindb = Math.min(v, rx.maxdb - 10); rx.send_range(); rx.show_range(); rx.save_display();
   }, (v) => v + ' dB');
   const aper = w3.button('Auto', 'norva-btn-small', () => {
      rx.aper = rx.aper ? 0 : 1; rx.send_aper(); rx.show_range(); rx.save_display();
   }, 'automatic range');
   aper.id = 'rxui-aper';
   const speed = w3.select('rxui-speed', [['0', 'stopped'], ['1', '1 fps'], ['2', '5 fps'], ['3', '13 fps'], ['4', '23 fps']],
      String(rx.speed), (v) => { rx.speed = Number(v); if (rx.wf) rx.wf.send('SET wf_speed=' + rx.speed); }, 'waterfall speed');

   const tab = (id, label, body) => M('div', { class: 'rxui-section', id }, M('div', { class: 'rxui-section-title', text: label }), body);
   // The controls scroll inside the panel when the window is too low for all of them.
   const panel = M('div', { class: 'rxui-control-body', id: 'rxui-control-body' });
   norva.el('rxui-control').appendChild(panel);
   panel.append(
      M('div', { class: 'rxui-readout' },
         M('span', { id: 'rxui-freq-big', class: 'rxui-freq-big' }), M('span', { class: 'rxui-unit-big', text: 'kHz' }),
         M('span', { id: 'rxui-mode-big', class: 'rxui-mode-big' })),
      freq_row, modes, pb, pb_text,
      tab('rxui-sec-audio', 'Audio', M('div', {}, smeter, M('div', { class: 'rxui-row' }, mute, vol),
         M('div', { class: 'rxui-row' }, agc, rx.ui_gain), sq)),
      tab('rxui-sec-wf', 'Waterfall', M('div', {}, zoom,
         M('div', { class: 'rxui-row' }, cmap, speed, aper), rx.ui_max, rx.ui_min)),
      M('div', { class: 'rxui-row rxui-ext-row', id: 'rxui-ext-row' }));
   if (window.rxui_dx) rxui_dx.build_panel(panel);  // frequency labels (dx.js)
};

rx.zoom_band = function () {
   const f = rx.freq_khz;
   const b = rxui_bands.find(([, lo, hi]) => f >= lo && f <= hi);
   if (!b) { rx.send_zoom(Math.max(rx.zoom, 7)); return; }
   const width = b[2] - b[1];
   let z = 0;
   while (z < rx.zoom_max && (rx.bandwidth / 1000) / Math.pow(2, z + 1) >= width * 1.1) z++;
   rx.send_zoom(z, (b[1] + b[2]) / 2);
};

// ---------------------------------------------------------------------------------------
// Start

rx.audio_start = async function () {
   if (!rx.audio) rx.audio = new NorvaAudio();
   try {
      await rx.audio.start();
      rx.audio.set_rate(rx.sample_rate);
      rx.audio.set_volume(rx.volume);
      rx.audio_link();
      rx.audio.stats_every(100);
      rx.audio.on_stats = (st) => {
         // The frame being heard, for the waterfall to keep in step with.
         rx.audio_seq = st.playing ? st.seq : -1;
         rx.audio_seq_at = performance.now();
         const e = norva.el('rxui-audio-stat');
         if (e) e.textContent = 'audio ' + (st.playing ? Math.round(st.fill * 1000) + ' ms' : 'buffering') +
            (st.underruns ? ', ' + st.underruns + (st.underruns === 1 ? ' dropout' : ' dropouts') : '');
         if (st.underruns > (rx.underruns_sent || 0) && rx.snd && rx.snd.authed) {
            rx.underruns_sent = st.underruns;
            rx.snd.send('SET underrun=' + st.underruns);
         }
      };
   } catch (e) {
      norva.ui.status('This browser cannot play the audio', 'warn');
   }
};

rx.connect = function () {
   if (rx.started) return;
   rx.started = true;
   norva.show('rxui-start', false);
   rx.adpcm = ima_audio_decoder();
   rx.audio_start();
   norva.password = rx.password;
   // The server pairs the tab's sockets in the order they come (the first one decides
   // whether this is a listener or a monitor): the waterfall's follows the audio's.
   rx.snd = rx.open_snd({
      msg: rx.snd_msg, frame: rx.snd_frame,
      open: () => { if (!rx.wf) rx.wf = norva.open_stream('W/F', { msg: rx.wf_msg, frame: rx.wf_frame }); },
      close: (ev, ours) => { if (!ours && !rx.busy) norva.ui.status('Connection to the receiver lost', 'warn'); },
   });
   rx.audio_link();
   window.addEventListener('pagehide', rx.close_all);
};

rx.init = function () {
   rx.load_prefs();
   rx.apply_url();
   rx.lut = rxui_make_lut(rxui_colormaps[rx.cmap][1]);
   rx.build_panel();
   rx.bind_pointer();
   rx.bind_keys();
   window.addEventListener('resize', rx.resize);
   rx.resize();
   rx.show_all();
   norva.el('rxui-start-btn').addEventListener('click', rx.connect);
   const panel_toggle = norva.el('rxui-control-toggle');
   if (panel_toggle) panel_toggle.addEventListener('click', () => document.body.classList.toggle('rxui-panel-hidden'));
   const ident = norva.el('rxui-ident');
   if (ident) {
      ident.value = norva.store_get('ident', '');
      ident.addEventListener('change', () => {
         norva.store_set('ident', ident.value);
         if (rx.snd && rx.snd.authed) rx.snd.send('SET ident_user=' + norva.encode(ident.value));
      });
   }
   if (norva.url_params().autostart !== undefined) rx.connect();
};

document.addEventListener('DOMContentLoaded', rx.init);
