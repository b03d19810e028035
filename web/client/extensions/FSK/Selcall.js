// Sequential-tone selective calling (CCIR, EEA, ZVEI tone sets): Goertzel filters on
// overlapping windows, a digit for each tone held long enough, the repeat tone for a digit
// equal to the one before, and the call when the tones stop. Loads in the page and in node.
'use strict';

const SELCALL_SETS = {
   CCIR1: { ms: 100, tones: [1981, 1124, 1197, 1275, 1358, 1446, 1540, 1640, 1747, 1860], repeat: 2110 },
   CCIR2: { ms: 70, tones: [1981, 1124, 1197, 1275, 1358, 1446, 1540, 1640, 1747, 1860], repeat: 2110 },
   EEA: { ms: 40, tones: [1981, 1124, 1197, 1275, 1358, 1446, 1540, 1640, 1747, 1860], repeat: 2110 },
   ZVEI1: { ms: 70, tones: [2400, 1060, 1160, 1270, 1400, 1530, 1670, 1830, 2000, 2200], repeat: 2600 },
};

class SelcallDecoder {
   // on_call(digits) for each sequence of three or more tones.
   constructor({ rate, set = 'CCIR1' }, on_call) {
      const s = SELCALL_SETS[set];
      if (!s) throw new Error('unknown Selcall tone set ' + set);
      this.set = s; this.on_call = on_call; this.rate = rate;
      this.win = Math.round(rate * Math.min(0.025, s.ms / 2000));
      this.hop = this.win >> 1;
      this.freqs = [...s.tones, s.repeat];
      this.coef = this.freqs.map((f) => 2 * Math.cos(2 * Math.PI * f / rate));
      this.ring = new Float32Array(this.win); this.pos = 0; this.fill = 0; this.since = 0;
      this.cur = -1; this.run = 0; this.digits = ''; this.quiet = 0;
      this.need = Math.max(1, Math.floor(0.5 * s.ms / 1000 * rate / this.hop));
      this.gap = Math.ceil(2 * s.ms / 1000 * rate / this.hop);
   }
   process(x) {
      for (let i = 0; i < x.length; i++) {
         this.ring[this.pos] = x[i];
         this.pos = (this.pos + 1) % this.win;
         if (this.fill < this.win) this.fill++;
         if (++this.since >= this.hop && this.fill === this.win) { this.since = 0; this.window(); }
      }
   }
   // The tone of the last window, or -1 when no tone holds most of its energy.
   detect() {
      const N = this.win;
      let e = 0, best = -1, bp = 0;
      for (let i = 0; i < N; i++) e += this.ring[i] * this.ring[i];
      if (e < 1e-7 * N) return -1;
      for (let t = 0; t < this.coef.length; t++) {
         const c = this.coef[t];
         let s1 = 0, s2 = 0;
         for (let i = 0; i < N; i++) {
            const s = this.ring[(this.pos + i) % N] + c * s1 - s2;
            s2 = s1; s1 = s;
         }
         const p = s1 * s1 + s2 * s2 - c * s1 * s2;
         if (p > bp) { bp = p; best = t; }
      }
      return bp / (e * N / 2) > 0.5 ? best : -1;
   }
   window() {
      const t = this.detect();
      if (t === this.cur) { this.run++; } else { this.end_tone(); this.cur = t; this.run = 1; }
      if (t < 0) {
         if (++this.quiet >= this.gap && this.digits) {
            if (this.digits.length >= 3) this.on_call(this.digits);
            this.digits = '';
         }
      } else this.quiet = 0;
   }
   end_tone() {
      if (this.cur < 0 || this.run < this.need) return;
      if (this.cur === 10) { if (this.digits) this.digits += this.digits[this.digits.length - 1]; }
      else this.digits += String(this.cur);
   }
}

const selcall = { SELCALL_SETS, SelcallDecoder };
if (typeof module !== 'undefined') module.exports = selcall;
else Object.assign(window, selcall);
