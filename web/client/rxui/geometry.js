// The receiver page's arithmetic, free of the page: modes and bands, the waterfall's
// frequency <-> pixel scale, zoom and pan, tuning steps and snapping, and reading typed
// frequencies. A view is { bandwidth (Hz), zoom_max, zoom, start (bins), foff_khz }; a
// tuning is { freq_khz (dial), foff_khz, mode, cw_offset (Hz), lo, hi (passband, Hz) }.
// The waterfall is 1024 pixels wide at every zoom.

export const WF_PX = 1024;

// name, label, default low and high passband edge (Hz), presets [narrow, normal, wide]
export const modes = [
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
export const mode_index = Object.fromEntries(modes.map((m, i) => [m[0], i]));
export const cw_like = new Set(['cw', 'cwn']);
// The NBFM modes have the server's noise squelch (0..99); the others its signal squelch (dB over the floor).
export const fm_like = new Set(['nbfm', 'nnfm']);
export const squelch_max = (mode) => (fm_like.has(mode) ? 99 : 40);

// Bands drawn above the scale (kHz).
// [name, from kHz, to kHz, kind, the mode the band is heard in]
export const bands = [
   ['LW', 148.5, 283.5, 'bc', 'am'], ['MW', 526.5, 1606.5, 'bc', 'am'], ['160m', 1810, 2000, 'ham', 'lsb'],
   ['120m', 2300, 2495, 'bc', 'am'], ['90m', 3200, 3400, 'bc', 'am'], ['80m', 3500, 3800, 'ham', 'lsb'], ['75m', 3900, 4000, 'bc', 'am'],
   ['60m', 4750, 5060, 'bc', 'am'], ['49m', 5900, 6200, 'bc', 'am'], ['40m', 7000, 7200, 'ham', 'lsb'], ['41m', 7200, 7450, 'bc', 'am'],
   ['31m', 9400, 9900, 'bc', 'am'], ['30m', 10100, 10150, 'ham', 'cw'], ['25m', 11600, 12100, 'bc', 'am'], ['22m', 13570, 13870, 'bc', 'am'],
   ['20m', 14000, 14350, 'ham', 'usb'], ['19m', 15100, 15800, 'bc', 'am'], ['16m', 17480, 17900, 'bc', 'am'], ['17m', 18068, 18168, 'ham', 'usb'],
   ['15m', 21000, 21450, 'ham', 'usb'], ['13m', 21450, 21850, 'bc', 'am'], ['12m', 24890, 24990, 'ham', 'usb'], ['11m', 25670, 26100, 'bc', 'am'],
   ['CB', 26965, 27405, 'ut', 'am'], ['10m', 28000, 29700, 'ham', 'usb'], ['6m', 50000, 54000, 'ham', 'usb'],
];

export const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

// ---------------------------------------------------------------------------------------
// Frequency <-> waterfall pixel

export const hz_per_bin = (v) => v.bandwidth / Math.pow(2, 10 + v.zoom_max);
export const bins_per_px = (v, z = v.zoom) => Math.pow(2, v.zoom_max - z);
export const hz_per_px = (v) => hz_per_bin(v) * bins_per_px(v);
export const px_to_khz = (v, px) => (hz_per_bin(v) * (v.start + px * bins_per_px(v))) / 1000 + v.foff_khz;
export const khz_to_px = (v, khz) => (((khz - v.foff_khz) * 1000) / hz_per_bin(v) - v.start) / bins_per_px(v);
export const span_khz = (v) => (hz_per_px(v) * WF_PX) / 1000;

// The centre (kHz, with offset) that zoom z needs to keep the frequency under px where it is.
export function zoom_centre_khz(v, z, px) {
   const span_new = span_khz(v) * Math.pow(2, v.zoom - z);
   return px_to_khz(v, px) + span_new * (0.5 - px / WF_PX);
}

// The first bin after dragging the view from start by dpx pixels.
export const pan_start = (v, start, dpx) => start - dpx * bins_per_px(v);

// How the waterfall's picture of view a = { zoom, start } moves to show view b: a pixel x of
// a lands on x * scale + dx of b (the same bins under it), for a zoom_max.
export function view_shift(zoom_max, a, b) {
   const bpp_a = Math.pow(2, zoom_max - a.zoom), bpp_b = Math.pow(2, zoom_max - b.zoom);
   return { scale: bpp_a / bpp_b, dx: (a.start - b.start) / bpp_b };
}

// The band around khz, if any: [name, lo, hi, kind].
export const band_at = (khz) => bands.find(([, lo, hi]) => khz >= lo && khz <= hi);

// The closest zoom at which the band, with a tenth to spare, still fits the view.
export function band_zoom(v, band) {
   const width = band[2] - band[1];
   let z = 0;
   while (z < v.zoom_max && (v.bandwidth / 1000) / Math.pow(2, z + 1) >= width * 1.1) z++;
   return z;
}

// A jump to a band: the dial on the mode's grid at the band's middle, the zoom that fits
// the band and the view's centre.
export function band_jump(v, band, mode) {
   const centre = (band[1] + band[2]) / 2, step = mode_step_hz(mode) / 1000;
   return { khz: Math.round(centre / step) * step, zoom: band_zoom(v, band), centre_khz: centre };
}

// Major tick spacing of the scale: 1, 2 or 5 x 10^n kHz, about 100 px apart.
export function scale_ticks(span_khz, width_px) {
   const want = (span_khz * 100) / width_px;
   const p = Math.pow(10, Math.floor(Math.log10(want)));
   for (const m of [1, 2, 5, 10]) if (m * p >= want) return m * p;
   return 10 * p;
}

// ---------------------------------------------------------------------------------------
// Tuning

// The frequency the receiver is tuned to (kHz, without offset) for the dial frequency.
export const tune_khz = (t) => t.freq_khz - t.foff_khz - (cw_like.has(t.mode) ? t.cw_offset / 1000 : 0);

export function passband_khz(t) {
   const f = tune_khz(t) + t.foff_khz;
   return [f + t.lo / 1000, f + t.hi / 1000];
}

// A dial frequency within the receiver's range, to 10 Hz.
export const limit_freq = (v, khz) => clamp(Math.round(khz * 100) / 100, v.foff_khz, v.foff_khz + v.bandwidth / 1000);

// The passband [lo, hi] the audio rate can carry, at least 20 Hz wide.
export function limit_passband(lo, hi, audio_rate) {
   const lim = Math.floor(audio_rate / 2 - 1);
   lo = clamp(lo, -lim, lim);
   hi = clamp(hi, -lim, lim);
   if (hi - lo < 20) hi = lo + 20;
   return [lo, hi];
}

// One step of khz from freq: steps land on multiples of themselves, as a dial with detents would.
export function step_khz(freq, khz) {
   const s = Math.abs(khz);
   return khz > 0 ? Math.floor(freq / s + 1e-6) * s + s : Math.ceil(freq / s - 1e-6) * s - s;
}

// The channel grid of a mode: broadcasts on 5 kHz, SSB on 1 kHz, CW on 100 Hz.
export function mode_step_hz(mode) {
   if (cw_like.has(mode)) return 100;
   if (mode === 'usb' || mode === 'lsb' || mode === 'usn' || mode === 'lsn' || mode === 'iq') return 1000;
   return 5000;
}

// A click lands on the mode's grid unless the view is fine enough to pick finer.
export function snap_khz(khz, hz_px, mode) {
   const step = mode_step_hz(mode);
   let snap = step;
   if (hz_px * 8 < step) snap = [10, 100, 1000].find((s) => s >= hz_px) || step;
   return Math.round((khz * 1000) / snap) * snap / 1000;
}

// The pixel of the strongest signal of a waterfall line within 3 pixels of px, when it
// stands out of the noise around it; else px.
export function peak_near(line, px) {
   if (!line) return px;
   const c = Math.round(px);
   let best = c;
   for (let i = Math.max(0, c - 3); i <= Math.min(WF_PX - 1, c + 3); i++) if (line[i] > line[best]) best = i;
   const floor = [...line.slice(Math.max(0, c - 40), Math.min(WF_PX, c + 40))].sort((a, b) => a - b);
   const median = floor[floor.length >> 1];
   return line[best] > median + 12 ? best + 0.5 : px;
}

// ---------------------------------------------------------------------------------------
// Typed frequencies

// The frequency entry: kHz, a mode may follow ("7030cw"); digits grouped as the display
// shows them ("7 030", a thin space: \s has it) read as one number. null when unreadable;
// mode is '' or the lower-case letters typed, known or not.
export function parse_entry(text) {
   const joined = String(text).replace(/(\d)\s+(?=\d)/g, '$1');
   const m = /^\s*([0-9]+(?:\.[0-9]*)?)\s*([a-z]*)\s*$/i.exec(joined);
   return m ? { khz: Number(m[1]), mode: m[2].toLowerCase() } : null;
}

// The address's ?f=14200usb.
export function parse_url_freq(text) {
   const m = /^([0-9.]+)\s*([a-z]*)$/i.exec(String(text));
   return m ? { khz: Number(m[1]), mode: m[2].toLowerCase() } : null;
}

const units = { k: 1, khz: 1, m: 1000, mhz: 1000 };

// A typed frequency with its unit and mode: "14.2 MHz", "14200k usb", "7030cw", "7 030".
// { khz, mode } ('' when none is typed), or { error } saying in words what was not understood:
// a suffix that is neither a unit nor a mode is refused rather than dropped. Without a unit, a
// number with a decimal point below top_mhz (the receiver's top frequency in MHz) is MHz:
// "7.08 lsb" is 7080 kHz, as listeners mean it.
export function read_freq(text, top_mhz = 0) {
   const joined = String(text).replace(/(\d)\s+(?=\d)/g, '$1');
   const m = /^\s*([0-9]+(?:\.[0-9]*)?|\.[0-9]+)\s*([a-z]*)\s*([a-z]*)\s*$/i.exec(joined);
   if (!m) return { error: 'Not a frequency: type kHz, or add a unit (14.2 MHz)' };
   let khz = Number(m[1]), mode = '', unit = false;
   for (const word of [m[2], m[3]].filter(Boolean).map((w) => w.toLowerCase())) {
      if (units[word] !== undefined && !unit && mode === '') { khz *= units[word]; unit = true; }
      else if (mode_index[word] !== undefined && mode === '') mode = word;
      else return { error: '"' + word + '" is neither a unit (kHz, k, MHz, M) nor a mode' };
   }
   if (!isFinite(khz)) return { error: 'Not a frequency' };
   if (!unit && m[1].includes('.') && khz < top_mhz) khz *= 1000;
   return { khz, mode };
}
