// The receiver page's controls: tuning, the control panel, pointer and keys, what the page
// remembers and takes from the configuration and the address, and its start.
import * as geo from './geometry.js';
import { colormaps, make_lut } from './draw.js';
import './streams.js';

const rx = window.rxui_page;
rx.modes = geo.modes;
rx.mode_index = geo.mode_index;

// ---------------------------------------------------------------------------------------
// The page's geometry: the pure arithmetic on the page's own view and tuning

rx.hz_per_bin = () => geo.hz_per_bin(rx);
rx.bins_per_px = (z = rx.zoom) => geo.bins_per_px(rx, z);
rx.hz_per_px = () => geo.hz_per_px(rx);
rx.px_to_khz = (px) => geo.px_to_khz(rx, px);
rx.khz_to_px = (khz) => geo.khz_to_px(rx, khz);
rx.span_khz = () => geo.span_khz(rx);
rx.tune_khz = () => geo.tune_khz(rx);
rx.passband_khz = () => geo.passband_khz(rx);

// ---------------------------------------------------------------------------------------
// Tuning

rx.set_freq = function (khz, opts = {}) {
   if (!isFinite(khz)) return;
   rx.freq_khz = geo.limit_freq(rx, khz);
   rx.send_mod();
   rx.show_freq();
   rx.draw_scale();
   if (!opts.no_follow) rx.follow_freq();
   rx.save_prefs();
};

rx.set_mode = function (mode, keep_passband) {
   const i = geo.mode_index[mode];
   if (i === undefined) return;
   rx.mode = mode;
   if (!keep_passband) { rx.lo = geo.modes[i][2]; rx.hi = geo.modes[i][3]; }
   rx.limit_passband();
   rx.send_mod();
   rx.send_squelch();
   rx.show_mode();
   rx.show_freq();
   rx.draw_scale();
   rx.save_prefs();
};

rx.limit_passband = function () {
   [rx.lo, rx.hi] = geo.limit_passband(rx.lo, rx.hi, rx.audio_rate);
};

rx.set_passband = function (lo, hi) {
   rx.lo = lo; rx.hi = hi;
   rx.limit_passband();
   rx.send_mod();
   rx.show_passband();
   rx.draw_scale();
   rx.save_prefs();
};

rx.step = (khz) => rx.set_freq(geo.step_khz(rx.freq_khz, khz));

// Keeps the tuned frequency on screen when zoomed in.
rx.follow_freq = function () {
   if (rx.zoom === 0) return;
   const px = rx.khz_to_px(rx.freq_khz);
   if (px < 20 || px > 1004) rx.send_zoom(rx.zoom, rx.freq_khz);
};

// A click lands on the mode's channel grid and is drawn to a signal peak within a few
// pixels of the pointer.
rx.snap_khz = (khz) => geo.snap_khz(khz, rx.hz_per_px(), rx.mode);
rx.click_khz = (px) => rx.snap_khz(rx.px_to_khz(geo.peak_near(rx.wf_last, px)));

// ---------------------------------------------------------------------------------------
// Display

rx.show_freq = function () {
   const e = norva.el('rxui-freq-input');
   if (e && document.activeElement !== e) e.value = rx.freq_khz.toFixed(2);
   const big = norva.el('rxui-freq-big');
   if (big) big.textContent = norva.fmt_khz(rx.freq_khz);
   const mini = norva.el('rxui-mini-freq');
   if (mini) mini.textContent = norva.fmt_khz(rx.freq_khz);
   rx.show_passband();
};

rx.squelch_value = () => (geo.fm_like.has(rx.mode) ? rx.squelch_fm : rx.squelch);

// The slider follows the mode's kind of squelch: its range and the value kept for it.
rx.show_squelch = function () {
   if (!rx.ui_sq) return;
   rx.ui_sq.input.max = geo.squelch_max(rx.mode);
   rx.ui_sq.set(rx.squelch_value());
};

rx.show_mode = function () {
   rx.show_squelch();
   const group = norva.el('rxui-modes');
   if (group) w3.select_in_group(group, norva.el('rxui-mode-' + rx.mode));
   const m = norva.el('rxui-mode-big');
   if (m) m.textContent = geo.modes[geo.mode_index[rx.mode]][1];
   const mini = norva.el('rxui-mini-mode');
   if (mini) mini.textContent = geo.modes[geo.mode_index[rx.mode]][1];
};

rx.show_passband = function () {
   const e = norva.el('rxui-pb-text');
   if (e) e.textContent = Math.round(rx.lo) + ' \u2026 ' + Math.round(rx.hi) + ' Hz  (' + ((rx.hi - rx.lo) / 1000).toFixed(2) + ' kHz)';
};


// A mode with its default passband, before anything is sent.
function take_mode(mode) {
   const m = geo.modes[geo.mode_index[mode]];
   rx.mode = mode; rx.lo = m[2]; rx.hi = m[3];
}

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
      if (geo.mode_index[mode] !== undefined) take_mode(mode);
      if (f > 0) rx.freq_khz = f;
      const mn = Number(norva.cfg_get(c, 'init.min_dB', rx.mindb)), mx = Number(norva.cfg_get(c, 'init.max_dB', rx.maxdb));
      if (mn < mx) { rx.mindb = mn; rx.maxdb = mx; }
      rx.cmap = geo.clamp(Number(norva.cfg_get(c, 'init.colormap', rx.cmap)) || 0, 0, colormaps.length - 1);
      rx.aper = Number(norva.cfg_get(c, 'init.aperture', rx.aper)) ? 1 : 0;
   }
   rx.apply_url();
   rx.lut = make_lut(colormaps[rx.cmap][1]);
   rx.show_all();
   rx.show_map();
};

// The receiver's place, from the position its status reports (the GPS fix on the board).
rx.show_map = async function () {
   const c = norva.el('rxui-map');
   if (!c || !norva.map) return;
   let pos = norva.map.parse(norva.cfg_get(rx.cfg, 'rx_gps', ''));
   try {
      const text = await (await fetch('status')).text();
      const m = /^gps=(.*)$/m.exec(text);
      if (m) pos = norva.map.parse(m[1]);
   } catch (e) { /* the configured place stands */ }
   norva.map.draw(c, pos);
   norva.el('rxui-map-text').textContent = norva.map.text(pos);
   // A GPS gets its fix a while after the start: asked again until there is a position.
   clearTimeout(rx.map_timer);
   if (!pos) rx.map_timer = setTimeout(rx.show_map, 10000);
};

// The receiver's top frequency in MHz: a unitless decimal below it is read as MHz.
rx.top_mhz = () => (rx.foff_khz + rx.bandwidth / 1000) / 1000;

// A frequency the receiver cannot tune is said, not quietly moved to the range's end.
rx.range_error = function (khz) {
   const lo = rx.foff_khz, hi = rx.foff_khz + rx.bandwidth / 1000;
   return khz < lo || khz > hi ? 'Outside the receiver\'s range (' + norva.fmt_khz(lo, 0) + ' \u2013 ' + norva.fmt_khz(hi, 0) + ' kHz)' : '';
};

// The entry's complaint, in place; none clears it.
rx.show_entry_error = function (text) {
   const input = norva.el('rxui-freq-input'), e = norva.el('rxui-freq-error');
   if (input) input.classList.toggle('rxui-bad', !!text);
   if (e) e.textContent = text || '';
};

// ?f=14200usb, ?f=14.2MHz  &z=5
rx.apply_url = function () {
   const p = norva.url_params();
   if (p.f) {
      const typed = geo.read_freq(p.f, rx.top_mhz());
      const why = typed.error || rx.range_error(typed.khz);
      if (why) rx.url_error = 'Address f=' + p.f + ': ' + why;
      else {
         rx.freq_khz = typed.khz;
         if (typed.mode) take_mode(typed.mode);
      }
   }
   if (p.z !== undefined && isFinite(Number(p.z))) rx.initial_zoom = geo.clamp(Number(p.z), 0, 14);
};

rx.save_prefs = function () {
   if (!rx.tuned_once) return;
   norva.store_set('tune', { f: rx.freq_khz, m: rx.mode, lo: rx.lo, hi: rx.hi });
};

rx.load_prefs = function () {
   const t = norva.store_get('tune', null);
   if (t && geo.mode_index[t.m] !== undefined && isFinite(t.f)) {
      rx.have_prefs = true;
      rx.freq_khz = t.f; rx.mode = t.m; rx.lo = t.lo; rx.hi = t.hi;
   }
   const d = norva.store_get('display', null);
   if (d) {
      rx.cmap = geo.clamp(d.cmap | 0, 0, colormaps.length - 1);
      if (d.mindb < d.maxdb) { rx.mindb = d.mindb; rx.maxdb = d.maxdb; }
      rx.aper = d.aper ? 1 : 0;
   }
   const a = norva.store_get('audio', null);
   if (a) { rx.volume = geo.clamp(Number(a.v), 0, 1); rx.squelch = geo.clamp(a.sq | 0, 0, 40); rx.squelch_fm = geo.clamp(a.sqf | 0, 0, 99); }
};

rx.save_display = () => norva.store_set('display', { cmap: rx.cmap, mindb: rx.mindb, maxdb: rx.maxdb, aper: rx.aper });
rx.save_audio = () => norva.store_set('audio', { v: rx.volume, sq: rx.squelch, sqf: rx.squelch_fm });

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
            const start = geo.pan_start(rx, down.start, px - down.px);
            const now = performance.now();
            if (!rx.pan_at || now - rx.pan_at > 60) { rx.pan_at = now; rx.send_start(start); }
         }
      });
      c.addEventListener('pointerup', (ev) => {
         if (!down) return;
         const px = rx.canvas_px(c, ev);
         if (!down.moved) rx.set_freq(rx.click_khz(px), { no_follow: true });
         else if (rx.zoom > 0) rx.send_start(geo.pan_start(rx, down.start, px - down.px));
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
         rx.send_zoom(z, geo.zoom_centre_khz(rx, z, rx.canvas_px(c, ev)));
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
      title: 'Frequency in kHz, or with a unit: 14.2 MHz (a mode may follow: 7030cw)', autocomplete: 'off' });
   input.addEventListener('keydown', (ev) => {
      if (ev.key !== 'Enter') return;
      const typed = geo.read_freq(input.value, rx.top_mhz());
      const why = typed.error || rx.range_error(typed.khz);
      rx.show_entry_error(why);
      if (why) return;
      if (typed.mode) rx.set_mode(typed.mode);
      rx.set_freq(typed.khz);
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
   const freq_err = M('div', { id: 'rxui-freq-error', class: 'rxui-freq-error', role: 'alert' });

   // Modes
   const modes = M('div', { id: 'rxui-modes', class: 'rxui-modes' });
   for (const [name, label] of geo.modes) {
      modes.appendChild(w3.button(label, 'rxui-mode-btn', () => rx.set_mode(name), label + ' mode'));
      modes.lastChild.id = 'rxui-mode-' + name;
   }
   // Passband presets and edges
   const pb = M('div', { class: 'rxui-row rxui-pb-row' },
      M('span', { class: 'rxui-label', text: 'Passband' }),
      ...['narrow', 'normal', 'wide'].map((t, i) => w3.button(t, 'norva-btn-small rxui-pb-btn', () => {
         const p = geo.modes[geo.mode_index[rx.mode]][4][i];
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
   const sq = w3.slider('rxui-squelch', 'Squelch', 0, geo.squelch_max(rx.mode), 1, rx.squelch_value(), (v) => {
      if (geo.fm_like.has(rx.mode)) rx.squelch_fm = v; else rx.squelch = v;
      rx.send_squelch(); rx.save_audio();
   }, (v) => (!v ? 'off' : geo.fm_like.has(rx.mode) ? String(v) : v + ' dB'));
   rx.ui_sq = sq;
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
   const cmap = w3.select('rxui-cmap', colormaps.map((c, i) => [String(i), c[0]]), String(rx.cmap), (v) => {
      rx.cmap = Number(v); rx.lut = make_lut(colormaps[rx.cmap][1]); rx.save_display();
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
   const band = w3.select('rxui-band', [['', 'Band\u2026'], ...geo.bands.map((b, i) => [String(i), b[0] + '  ' +
      norva.fmt_khz(b[1], 0) + '\u2013' + norva.fmt_khz(b[2], 0)])], '', (v) => {
      if (v !== '') rx.jump_band(geo.bands[Number(v)]);
      band.value = '';
   }, 'jump to a band');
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
      freq_row, freq_err, modes, pb, pb_text,
      tab('rxui-sec-audio', 'Audio', M('div', {}, smeter, M('div', { class: 'rxui-row' }, mute, vol),
         M('div', { class: 'rxui-row' }, agc, rx.ui_gain), sq)),
      tab('rxui-sec-wf', 'Waterfall', M('div', {}, M('div', { class: 'rxui-row' }, band), zoom,
         M('div', { class: 'rxui-row' }, cmap, speed, aper), rx.ui_max, rx.ui_min)),
      M('div', { class: 'rxui-row rxui-ext-row', id: 'rxui-ext-row' }));
   rx.hooks.run('panel', panel);
};

// Tunes to a band's middle (on the mode's grid) in the band's own mode, and zooms so that the
// band fills the view.
rx.jump_band = function (b) {
   if (b[4] && b[4] !== rx.mode) rx.set_mode(b[4]);
   const j = geo.band_jump(rx, b, rx.mode);
   rx.set_freq(j.khz, { no_follow: true });
   rx.send_zoom(j.zoom, j.centre_khz);
};

rx.zoom_band = function () {
   const b = geo.band_at(rx.freq_khz);
   if (!b) { rx.send_zoom(Math.max(rx.zoom, 7)); return; }
   rx.send_zoom(geo.band_zoom(rx, b), (b[1] + b[2]) / 2);
};

rx.init = function () {
   rx.load_prefs();
   rx.apply_url();
   rx.lut = make_lut(colormaps[rx.cmap][1]);
   rx.build_panel();
   rx.bind_pointer();
   rx.bind_keys();
   window.addEventListener('resize', rx.resize);
   rx.resize();
   rx.show_all();
   if (rx.url_error) rx.show_entry_error(rx.url_error);
   norva.el('rxui-start-btn').addEventListener('click', rx.connect);
   // A phone opens on the waterfall; the controls are one tap away.
   if (window.matchMedia('(max-width: 600px)').matches) document.body.classList.add('rxui-panel-hidden');
   const panel_toggle = norva.el('rxui-control-toggle');
   if (panel_toggle) panel_toggle.addEventListener('click', () => document.body.classList.toggle('rxui-panel-hidden'));
   const info_toggle = norva.el('rxui-info-toggle');
   if (info_toggle) info_toggle.addEventListener('click', () => document.body.classList.toggle('rxui-info-folded'));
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

// A module runs before DOMContentLoaded; one that comes later starts the page at once.
if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', rx.init);
else rx.init();
