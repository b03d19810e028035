// The listener page's state, shared by its parts (rxui/*.js modules and the extension host,
// as window.rxui_page), and what the page's optional parts that load as plain scripts (the
// extensions' panels) may see of it (window.rxui): the hooks they hang on and the read-only
// tuning. A panel changes the page only through its extension context's actions
// (extensions/ext.js).
'use strict';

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
   smeter_dbm: -140, squelched: false, volume: 0.7, muted: false, squelch: 0, squelch_fm: 0, agc: true, agc_thresh: -100,
   man_gain: 50, snd_frames: 0,
   snd: null, wf: null, audio: null, adpcm: null, last_iq: false, started: false, tuned_once: false,
   password: '', prompt_open: false, users_n: 0, mon: false, busy: false,
};
window.rxui_page = rx;

// The page calls its optional parts only through these hooks:
//    tune(tuning)              frequency, mode or passband changed
//    view()                    the waterfall's span or the scale changed
//    message(name, value)      a W/F socket message; a hook returns true when it took it
//    panel(body)               the control panel is built: add a section to it
//    close()                   the page closes its sockets
rx.hooks = {
   lists: { tune: [], view: [], message: [], panel: [], close: [] },
   on(name, fn) {
      if (!this.lists[name]) throw new Error('no page hook ' + name);
      this.lists[name].push(fn);
   },
   run(name, ...args) { for (const fn of this.lists[name]) fn(...args); },
   // The first hook that returns true takes it.
   take(name, ...args) { return this.lists[name].some((fn) => fn(...args) === true); },
};

// What an extension may know of the tuning: a copy, so that it cannot retune by writing.
rx.tuning = () => Object.freeze({ freq_khz: rx.freq_khz, mode: rx.mode, lo: rx.lo, hi: rx.hi, ch: rx.ch });

// All the page gives its optional parts.
window.rxui = Object.freeze({ hooks: rx.hooks, tuning: rx.tuning });
