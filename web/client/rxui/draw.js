// The receiver page's canvases: the frequency scale with bands and passband, the spectrum,
// the waterfall kept in step with the audio, and the S-meter.
import * as geo from './geometry.js';

const rx = window.rxui_page;

// Colour maps: lists of [position 0..1, r, g, b], interpolated into 256 entries.
export const colormaps = [
   ['Norva', [[0, 0, 0, 12], [0.15, 8, 16, 90], [0.35, 20, 90, 200], [0.55, 30, 200, 200], [0.7, 240, 230, 40],
      [0.85, 250, 110, 20], [1, 255, 255, 255]]],
   ['Grey', [[0, 0, 0, 0], [1, 255, 255, 255]]],
   ['Linear', [[0, 0, 0, 64], [0.25, 0, 0, 255], [0.5, 0, 255, 255], [0.75, 255, 255, 0], [1, 255, 0, 0]]],
   ['Sea', [[0, 2, 8, 24], [0.3, 10, 60, 110], [0.6, 40, 170, 190], [0.85, 180, 240, 220], [1, 255, 255, 255]]],
   ['Ember', [[0, 0, 0, 0], [0.3, 90, 0, 20], [0.6, 220, 60, 0], [0.85, 255, 200, 40], [1, 255, 255, 220]]],
];

export function make_lut(stops) {
   const lut = new Uint8ClampedArray(256 * 3);
   for (let i = 0; i < 256; i++) {
      const x = i / 255;
      let k = 0;
      while (k < stops.length - 2 && x > stops[k + 1][0]) k++;
      const a = stops[k], b = stops[k + 1];
      const t = b[0] > a[0] ? geo.clamp((x - a[0]) / (b[0] - a[0]), 0, 1) : 0;
      for (let c = 0; c < 3; c++) lut[i * 3 + c] = a[c + 1] + (b[c + 1] - a[c + 1]) * t;
   }
   return lut;
}

// A canvas's 2-d context drawing in CSS pixels on a bitmap of the device's pixels; [g, W, H]
// in CSS pixels. css_w/css_h fix a size the layout does not give.
function hidpi(c, css_w, css_h) {
   const dpr = window.devicePixelRatio || 1;
   if (css_w) {
      const w = Math.round(css_w * dpr), h = Math.round(css_h * dpr);
      if (c.width !== w || c.height !== h) { c.width = w; c.height = h; c.style.width = css_w + 'px'; c.style.height = css_h + 'px'; }
   }
   const g = c.getContext('2d');
   const k = c.width / (c.clientWidth || c.width / dpr);
   g.setTransform(k, 0, 0, k, 0, 0);
   return [g, c.width / k, c.height / k];
}

rx.show_smeter = function () {
   const c = norva.el('rxui-smeter');
   if (!c) return;
   const [g, W, H] = hidpi(c, 236, 30);
   g.clearRect(0, 0, W, H);
   // S1 = -121 dBm ... S9 = -73 dBm, then +60 dB: the bar spans -127 .. -13 dBm.
   const lo = -127, hi = -5, x = (d) => ((geo.clamp(d, lo, hi) - lo) / (hi - lo)) * (W - 4) + 2;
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
   // A line is as tall as a waterfall pixel is wide, at least a CSS pixel: a wide window
   // fills as fast as a narrow one.
   const r = wf.getBoundingClientRect();
   const h = Math.max(100, Math.round(r.height * Math.min(1, 1024 / Math.max(1, r.width))));
   if (wf.height !== h) {
      // Keep what was drawn when the height changes.
      const keep = wf.getContext('2d').getImageData(0, 0, 1024, Math.min(h, wf.height));
      wf.height = h;
      wf.getContext('2d').fillStyle = '#00000c';
      wf.getContext('2d').fillRect(0, 0, 1024, h);
      wf.getContext('2d').putImageData(keep, 0, 0);
   }
   // Spectrum and scale carry text and fine lines: their bitmaps have the device's pixels.
   const dpr = window.devicePixelRatio || 1;
   for (const c of [sp, sc]) {
      const w = Math.round(Math.max(300, c.clientWidth) * dpr), hh = Math.round(Math.max(20, c.clientHeight) * dpr);
      if (c.width !== w || c.height !== hh) { c.width = w; c.height = hh; }
   }
   rx.draw_scale();
   rx.draw_spectrum();
};


rx.draw_scale = function () {
   const c = norva.el('rxui-scale');
   if (!c) return;
   const [g, W, H] = hidpi(c);
   const k = W / 1024;                           // canvas px per waterfall px
   const f0 = rx.px_to_khz(0), f1 = rx.px_to_khz(1024), span = f1 - f0;
   const xk = (khz) => (rx.khz_to_px(khz)) * k;
   g.fillStyle = '#1b2430';
   g.fillRect(0, 0, W, H);
   // Bands
   for (const [name, lo, hi, kind] of geo.bands) {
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
   const major = geo.scale_ticks(span, W), minor = major / 5;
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
   g.stroke();
   rx.hooks.run('view');
};

rx.draw_spectrum = function () {
   const c = norva.el('rxui-spectrum');
   if (!c) return;
   const [g, W, H] = hidpi(c);
   const bg = g.createLinearGradient(0, 0, 0, H);
   bg.addColorStop(0, '#0a1220'); bg.addColorStop(1, '#101c2e');
   g.fillStyle = bg;
   g.fillRect(0, 0, W, H);
   const lo = rx.mindb, hi = rx.maxdb + 10, y = (d) => H - ((d - lo) / (hi - lo)) * H;
   g.strokeStyle = 'rgba(150,170,200,0.16)'; g.fillStyle = 'rgba(190,205,225,0.7)';
   g.font = '10px sans-serif'; g.textAlign = 'left'; g.lineWidth = 1;
   g.beginPath();
   const marks = [];
   for (let d = Math.ceil(lo / 10) * 10; d <= hi; d += 10) {
      const yy = Math.round(y(d)) + 0.5;
      g.moveTo(0, yy); g.lineTo(W, yy);
      if (d % 20 === 0) marks.push([d, yy]);
   }
   g.stroke();
   // The scale's figures go over the trace, each on a dark ground, so that noise never hides them.
   const figures = () => {
      g.font = '10px sans-serif'; g.textAlign = 'left'; g.textBaseline = 'alphabetic';
      for (const [d, yy] of marks) {
         const t = d + ' dB', w = g.measureText(t).width;
         if (yy - 13 < 0) continue;
         g.fillStyle = 'rgba(6, 12, 22, 0.78)';
         g.fillRect(2, yy - 13, w + 5, 12);
         g.fillStyle = 'rgba(205, 218, 235, 0.95)';
         g.fillText(t, 4, yy - 3);
      }
   };
   // Passband shade
   const k = W / 1024, [pa, pb] = rx.passband_khz();
   const xa = rx.khz_to_px(pa) * k, xb = rx.khz_to_px(pb) * k;
   g.fillStyle = 'rgba(255, 214, 90, 0.12)';
   g.fillRect(Math.min(xa, xb), 0, Math.max(2, Math.abs(xb - xa)), H);
   if (!rx.wf_lines) { figures(); return; }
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
   figures();
};

// Waterfall lines wait in a queue until the audio reaches the frame they were made with
// (their sequence number), so that what is seen is what is heard; each animation frame draws
// every line that is due with one scroll of the canvas, so the page keeps up at any speed and
// input is never held up for long.
rx.wf_queue = [];
rx.wf_shown_seq = -1;
rx.audio_seq = -1; rx.audio_seq_at = 0;
const WF_QUEUE_MAX = 96;         // lines; beyond this the oldest are drawn at once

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
      if (heard < 0 || s < 0 || s <= heard || s - heard > 200 || q.length - n > WF_QUEUE_MAX) n++;
      else break;
   }
   if (n) rx.wf_draw_lines(q.splice(0, n));
   if (q.length) rx.wf_schedule();
};

// The view the waterfall's picture shows. When the view changes (zoom or pan) the picture is
// moved and scaled with it, so that the history stays under its frequencies; lines still
// waiting for their audio are drawn first, in the view they were made in.
rx.img_view = null;
const HISTORY_STRETCH_MAX = 8;   // three zoom steps
rx.wf_view_to = function (zoom, start) {
   const v = rx.img_view;
   if (v && v.zoom === zoom && v.start === start) return;
   if (rx.wf_queue.length) rx.wf_draw_lines(rx.wf_queue.splice(0));
   rx.img_view = { zoom, start };
   if (!v) return;
   const c = norva.el('rxui-waterfall'), g = c.getContext('2d'), H = c.height;
   const { scale, dx } = geo.view_shift(rx.zoom_max, v, rx.img_view);
   if (!rx.wf_copy) rx.wf_copy = document.createElement('canvas');
   const t = rx.wf_copy;
   if (t.width !== 1024 || t.height !== H) { t.width = 1024; t.height = H; }
   t.getContext('2d').drawImage(c, 0, 0);
   g.fillStyle = '#00000c';
   g.fillRect(0, 0, 1024, H);
   // Stretched, each old bin keeps its own sharp column; beyond a few zoom steps the old lines
   // hold too few bins for the view and would only smear into a block, so the view starts afresh.
   if (scale <= HISTORY_STRETCH_MAX) {
      g.imageSmoothingEnabled = scale < 1;
      g.drawImage(t, 0, 0, 1024, H, dx, 0, 1024 * scale, H);
      g.imageSmoothingEnabled = true;
   }
   rx.spec_fresh = true;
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
         const v = Math.round(geo.clamp((db[i] - lo) / range, 0, 1) * 255) * 3;
         const o = row + i * 4;
         d[o] = lut[v]; d[o + 1] = lut[v + 1]; d[o + 2] = lut[v + 2]; d[o + 3] = 255;
      }
   }
   if (k < H) g.drawImage(c, 0, 0, 1024, H - k, 0, k, 1024, H - k);
   g.putImageData(rx.lines_img, 0, 0, 0, 0, 1024, k);
   // Spectrum: fast attack, slow decay.
   for (const line of lines) {
      const db = line.db;
      const fresh = !rx.wf_lines || rx.spec_fresh;
      rx.spec_fresh = false;
      for (let i = 0; i < 1024; i++) rx.spec[i] = fresh ? db[i] : Math.max(db[i], rx.spec[i] * 0.7 + db[i] * 0.3);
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

