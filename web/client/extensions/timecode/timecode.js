// Time-code panel: the server locks a loop on the station's carrier and streams the
// de-rotated in-phase component, one byte a sample; here the second marks are found in it
// and the chosen station's code is decoded to its date and time. The stations' codes are
// bpc.js, dcf77.js, jjy.js, msf.js, rus.js, tdf.js and wwvb.js; this file holds what they
// share (TcDecoder) and the panel.
'use strict';

(function (root) {
   // ---- the decoder shared by every station
   //
   // A station describes its code:
   //   name, zone, khz (carrier), kind 'am' (keyed carrier) or 'pm' (phase modulation),
   //   edge -1 (the carrier drops at each second's start) or +1 (it rises),
   //   symbol(low) -> a second's symbol from its ten 100 ms windows (low[k]: window k is
   //     keyed down, or phase-modulated) : a number, 'M' (marker) or null (unreadable),
   //   frame: { len, keep, start(symbols) -> index of the frame's first second or -1 },
   //   decode(symbols, frame_start_ms) -> { y, mo, d, h, mi, s, dow, zone } or null.
   const RATE = 12000, DECIM = 12;  // bytes at 12 kHz, envelope at 1 kHz

   function bcd(bits, at, weights) {
      let v = 0;
      for (let i = 0; i < weights.length; i++) {
         const b = bits[at[i]];
         if (b !== 0 && b !== 1) return NaN;
         v += b * weights[i];
      }
      return v;
   }
   function parity(bits, from, to) {
      let p = 0;
      for (let i = from; i <= to; i++) p ^= bits[i] & 1;
      return p;
   }
   const pad = (n, w = 2) => String(n).padStart(w, '0');
   function tc_text(t) {
      return t.y + '-' + pad(t.mo) + '-' + pad(t.d) + ' ' + pad(t.h) + ':' + pad(t.mi) + ':' + pad(t.s) + ' ' + t.zone;
   }
   // Month and day of a day of the year (1 = 1 January).
   function from_doy(y, doy) {
      const leap = (y % 4 === 0 && y % 100 !== 0) || y % 400 === 0;
      const len = [31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31];
      let mo = 0;
      while (mo < 12 && doy > len[mo]) doy -= len[mo++];
      return mo < 12 && doy >= 1 ? { mo: mo + 1, d: doy } : null;
   }
   // A date that exists, with hour and minute in range.
   function valid(t) {
      if (!t || [t.y, t.mo, t.d, t.h, t.mi, t.s].some((v) => !Number.isInteger(v))) return null;
      if (t.mo < 1 || t.mo > 12 || t.d < 1 || t.h > 23 || t.mi > 59 || t.s > 59) return null;
      const dim = new Date(Date.UTC(t.y, t.mo, 0)).getUTCDate();
      return t.d <= dim ? t : null;
   }

   class TcDecoder {
      constructor(station, on_time, on_symbol) {
         this.st = station;
         this.on_time = on_time || (() => {});
         this.on_symbol = on_symbol || (() => {});
         this.env = new Float32Array(1000 * 40);  // 40 s of envelope
         this.n = 0;                                 // envelope samples so far
         this.acc = 0; this.nacc = 0;
         this.mag = 1; this.k = 0;
         this.next = -1;                             // envelope index of the next second to read
         this.symbols = [];                          // { v, t } per second, t its start (ms)
         this.phase = -1;
      }
      at(i) { return this.env[i % this.env.length]; }
      // Bytes of the server's stream.
      // The server scales the stream by 127.5 over the mean magnitude of the last half second,
      // so a long keyed-down stretch of a keyed code comes up to full scale: the same mean,
      // followed here (in units of the carrier's top level), undoes that scale. Most bytes of
      // a keyed carrier clip at 255 and only say that the carrier is up: they count as its
      // top level, which anchors the mean; a mean made of the clipped values themselves
      // would shrink without end. The server truncates, so an unclipped byte stands for
      // half a unit more. A phase-modulated carrier keeps its magnitude, and its stream is
      // taken as it is.
      feed(bytes) {
         const am = this.st.kind !== 'pm';
         for (let i = 0; i < bytes.length; i++) {
            let a;
            if (am) {
               a = bytes[i] === 255 ? 1 : ((bytes[i] - 126.5) / 127.5) * this.mag;
               this.mag = (Math.abs(a) + this.k * this.mag) / (this.k + 1);
               if (this.k < RATE / 2) this.k++;
            } else {
               a = (bytes[i] - 127) / 127.5;
            }
            this.acc += a * 127; this.nacc++;
            if (this.nacc === DECIM) {
               this.env[this.n % this.env.length] = this.acc / DECIM;
               this.n++;
               this.acc = 0; this.nacc = 0;
               if (this.n % 1000 === 0) this.second();
            }
         }
      }
      // Levels of the carrier up and down over the last seconds (5th and 95th percentiles).
      levels(from, to) {
         const v = [];
         for (let i = from; i < to; i += 3) v.push(this.at(i));
         v.sort((a, b) => a - b);
         return { lo: v[Math.floor(v.length * 0.05)], hi: v[Math.floor(v.length * 0.95)] };
      }
      // The second marks' place in the 1 s grid: where the folded envelope steps the most in
      // the station's direction (down at the mark for most, up for JJY; phase-modulated
      // codes drop at the mark too).
      find_phase(from, to) {
         const fold = new Float64Array(1000), cnt = new Float64Array(1000);
         for (let i = from; i < to; i++) { fold[i % 1000] += this.at(i); cnt[i % 1000]++; }
         for (let k = 0; k < 1000; k++) fold[k] /= cnt[k] || 1;
         const W = 40, edge = this.st.kind === 'pm' ? -1 : this.st.edge;
         let best = -Infinity, at = 0;
         for (let o = 0; o < 1000; o++) {
            let before = 0, after = 0;
            for (let j = 1; j <= W; j++) { before += fold[(o - j + 1000) % 1000]; after += fold[(o + j - 1) % 1000]; }
            const s = edge * (after - before);
            if (s > best) { best = s; at = o; }
         }
         return at;
      }
      second() {
         const span = Math.min(this.n, 12000);
         if (span < 3000) return;
         const from = this.n - span;
         const phase = this.find_phase(from, this.n);
         const { lo, hi } = this.levels(from, this.n);
         if (!(hi - lo > 0)) return;
         if (this.next < 0 || Math.abs(((phase - this.phase + 1500) % 1000) - 500) > 30) {
            // First lock, or the marks moved: read from the next mark on.
            this.phase = phase;
            this.next = from + ((phase - from % 1000 + 1000) % 1000);
            this.symbols = [];
         }
         while (this.next + 1000 <= this.n) {
            const w = [];
            for (let k = 0; k < 10; k++) {
               let sum = 0;
               for (let j = 15; j < 85; j++) sum += this.at(this.next + 100 * k + j);
               w.push(sum / 70);
            }
            // Against the second's own top: the server's scale follows the mean magnitude, so
            // a long keyed-down stretch lifts the levels that follow it. Keyed codes: below
            // half-way to the bottom level; phase-modulated ones: a tenth below the top.
            const top = Math.max(...w);
            const pm = this.st.kind === 'pm';
            const low = w.map((x) => (pm ? x < 0.9 * top : x < (top + lo) / 2));
            const v = this.st.symbol(low);
            const t = this.next;
            this.next += 1000;
            this.push(v, t);
         }
      }
      push(v, t) {
         const S = this.symbols;
         S.push({ v, t });
         this.on_symbol(v);
         if (S.length > 130) S.splice(0, S.length - 130);
         const f = this.st.frame;
         const start = f.start(S.map((x) => x.v));
         if (start < 0 || start + f.len > S.length) return;
         const frame = S.slice(start, start + f.len);
         const time = valid(this.st.decode(frame.map((x) => x.v)));
         // A frame's closing marker may open the next one (f.keep of them stay).
         S.splice(0, start + f.len - (f.keep || 0));
         if (time) this.on_time(time);
      }
   }

   const tc = { RATE, TcDecoder, bcd, parity, from_doy, tc_text, stations: {} };
   root.tc = tc;
   if (typeof module !== 'undefined') module.exports = tc;

   // ---- the panel
   if (typeof window === 'undefined' || !window.extint) return;
   const DIR = 'extensions/timecode/';
   const FILES = ['bpc', 'dcf77', 'jjy', 'msf', 'rus', 'tdf', 'wwvb'];
   // In this order: TDF uses DCF77's code, RUS MSF's, JJY WWVB's frame.
   const LOAD_ORDER = ['dcf77', 'tdf', 'msf', 'rus', 'wwvb', 'jjy', 'bpc'];

   const panel = {
      ext: null, ui: {}, dec: null, loaded: null, symbols: [],
      prefs: { station: 'dcf77' },

      load() {
         if (!this.loaded)
            this.loaded = LOAD_ORDER.reduce((p, f) => p.then(() => new Promise((resolve, reject) => {
               const s = document.createElement('script');
               s.src = DIR + f + '.js';
               s.onload = resolve;
               s.onerror = () => reject(new Error(f + '.js did not load'));
               document.head.append(s);
            })), Promise.resolve());
         return this.loaded;
      },

      open(ext) {
         this.ext = ext;
         Object.assign(this.prefs, norva.store_get('timecode', {}));
         ext.title('Time code');
         this.build(ext.body);
         this.load().then(() => this.pick(this.prefs.station), (e) => { this.ui.state.textContent = String(e.message); });
      },

      pick(name) {
         const st = tc.stations[name] || tc.stations.dcf77;
         this.prefs.station = st.id;
         norva.store_set('timecode', this.prefs);
         this.ui.station.value = st.id;
         this.symbols = [];
         this.dec = new TcDecoder(st, (t) => this.time(t), (v) => this.symbol(v));
         this.ui.state.textContent = st.name + ' ' + st.khz + ' kHz: waiting for the second marks';
         this.ui.time.textContent = '-';
         if (this.ext) this.ext.send('SET clear');
      },

      time(t) {
         this.ui.time.textContent = tc_text(t);
         this.ui.state.textContent = this.dec.st.name + ': decoded';
      },

      symbol(v) {
         this.symbols.push(v === null ? '?' : String(v));
         if (this.symbols.length > 60) this.symbols.shift();
         this.ui.bits.textContent = this.symbols.join('');
         if (this.dec.st && this.ui.time.textContent === '-') this.ui.state.textContent = this.dec.st.name + ': reading the code';
      },

      msg(name, value) {
         switch (name) {
            case 'ready':
               this.ext.send('SET pll_mode=0 arg=1');
               this.ext.send('SET gain=0');
               this.ext.send('SET run=1');
               break;
            case 'df': this.ui.df.textContent = Number(value).toFixed(3) + ' Hz'; break;
         }
      },

      data(cmd, bytes) {
         if (this.dec) this.dec.feed(bytes);
         this.scope(bytes);
      },

      // The in-phase stream, a block at a time.
      scope(bytes) {
         const c = this.ui.scope, g = c.getContext('2d'), W = c.width, H = c.height;
         g.drawImage(c, -4, 0);
         g.fillStyle = '#0a1119';
         g.fillRect(W - 4, 0, 4, H);
         let mn = 255, mx = 0;
         for (const b of bytes) { if (b < mn) mn = b; if (b > mx) mx = b; }
         g.fillStyle = '#4fb3ff';
         g.fillRect(W - 4, H - 1 - (mx / 255) * (H - 1), 4, Math.max(1, ((mx - mn) / 255) * (H - 1)));
      },

      build(body) {
         const M = norva.make, u = this.ui;
         const opts = FILES.map((f) => [f, f.toUpperCase()]);
         u.station = w3.select('tc-station', opts, this.prefs.station, (v) => this.pick(v), 'the station whose code to decode');
         u.time = M('b', { id: 'tc-time', text: '-' });
         u.df = M('b', { id: 'tc-df', text: '-' });
         u.state = M('div', { id: 'tc-state', class: 'tc-state', text: 'loading' });
         u.bits = M('div', { id: 'tc-bits', class: 'tc-bits' });
         u.scope = M('canvas', { id: 'tc-scope', class: 'tc-scope', width: 480, height: 60 });
         body.append(M('div', { class: 'tc-row' }, u.station, M('span', {}, 'carrier ', u.df)),
            M('div', { class: 'tc-time-row' }, u.time), u.state, u.bits, u.scope);
      },

      close() {
         if (this.ext) this.ext.send('SET run=0');
         this.ext = null;
         this.dec = null;
      },
   };
   extint.register('timecode', panel);
})(typeof window !== 'undefined' ? window : globalThis);
