// Two-tone FSK from audio: a discriminator demodulator, the start-stop framer and ITA2
// (Baudot) letters of RTTY, and a bit clock for the synchronous modes (SITOR-B, DSC).
// Loads in the page (window globals) and in node (module.exports).
'use strict';

const fsk_biquad = typeof module !== 'undefined' ? require('./BiQuadraticFilter.js').BiQuadraticFilter : window.BiQuadraticFilter;

// Soft decisions, one per sample: about +1 on the higher tone, -1 on the lower.
class FSKDemod {
   constructor({ rate, center, shift, baud }) {
      this.rate = rate; this.center = center; this.shift = shift; this.baud = baud;
      this.ph = 0; this.dph = 2 * Math.PI * center / rate;
      // Wide enough for both tones and their keying sidebands, narrow enough to keep noise out.
      const bw = shift / 2 + baud;
      this.li = [new fsk_biquad().design('lowpass', bw, rate), new fsk_biquad().design('lowpass', bw, rate)];
      this.lq = [new fsk_biquad().design('lowpass', bw, rate), new fsk_biquad().design('lowpass', bw, rate)];
      this.post = [new fsk_biquad().design('lowpass', baud, rate), new fsk_biquad().design('lowpass', baud, rate)];
      this.pi = 0; this.pq = 0;
      this.k = rate / (2 * Math.PI) / (shift / 2);
      this.level = 0;
   }
   process(x, out) {
      for (let n = 0; n < x.length; n++) {
         const s = x[n];
         let i = s * Math.cos(this.ph), q = -s * Math.sin(this.ph);
         this.ph += this.dph;
         if (this.ph > 2 * Math.PI) this.ph -= 2 * Math.PI;
         i = this.li[1].filter(this.li[0].filter(i));
         q = this.lq[1].filter(this.lq[0].filter(q));
         // The phase step between samples is the instantaneous frequency.
         const re = i * this.pi + q * this.pq, im = q * this.pi - i * this.pq;
         this.pi = i; this.pq = q;
         const f = (re || im) ? Math.atan2(im, re) * this.k : 0;
         this.level += ((i * i + q * q) - this.level) * 0.001;
         out[n] = this.post[1].filter(this.post[0].filter(Math.max(-3, Math.min(3, f))));
      }
      return out;
   }
}

// Start-stop characters: a start bit on space, `bits` data bits (least significant first),
// stop on mark. Each bit is the mean of the middle half of its time.
class AsyncFramer {
   constructor({ rate, baud, bits = 5, inverted = false }, on_code) {
      this.spb = rate / baud; this.bits = bits; this.sign = inverted ? -1 : 1; this.on_code = on_code;
      this.state = -1; this.t = 0; this.acc = 0; this.code = 0; this.prev = 1; this.errors = 0;
   }
   push(d) {
      d *= this.sign;  // mark positive
      if (this.state < 0) {
         if (this.prev > 0 && d <= 0) { this.state = 0; this.t = 0; this.acc = 0; this.code = 0; }
         this.prev = d;
         return;
      }
      this.t++;
      const k = this.state, spb = this.spb, u = this.t - k * spb;
      if (u >= 0.25 * spb && u < 0.75 * spb) this.acc += d;
      if (u < 0.75 * spb) return;
      const mark = this.acc > 0;
      this.acc = 0;
      if (k === 0 && mark) { this.state = -1; this.prev = d; return; }  // a glitch, not a start bit
      if (k >= 1 && k <= this.bits && mark) this.code |= 1 << (k - 1);
      if (k <= this.bits) { this.state++; return; }
      if (mark) this.on_code(this.code);
      else this.errors++;
      this.state = -1;
      this.prev = mark ? 1 : -1;
   }
}

// A bit clock that follows the transitions: the bit is the sign of its middle half.
class SyncClock {
   constructor({ rate, baud, inverted = false }, on_bit) {
      this.step = baud / rate; this.sign = inverted ? -1 : 1; this.on_bit = on_bit;
      this.phase = 0; this.acc = 0; this.prev = 0;
   }
   push(d) {
      d *= this.sign;
      if ((d > 0) !== (this.prev > 0)) {
         // A transition belongs on a bit boundary: pull the phase toward it.
         let e = this.phase;
         if (e > 0.5) e -= 1;
         this.phase -= 0.15 * e;
      }
      this.prev = d;
      if (this.phase >= 0.25 && this.phase < 0.75) this.acc += d;
      this.phase += this.step;
      if (this.phase >= 1) {
         this.phase -= 1;
         this.on_bit(this.acc > 0 ? 1 : 0);
         this.acc = 0;
      }
   }
}

// ITA2 letters and figures (index: the 5-bit code, first bit least significant).
const ITA2_LTRS = '\0E\nA SIU\rDRJNFCKTZLWHYPQOBG\x0eMXV\x0f';
const ITA2_FIGS = '\x003\n- \x0787\r$4\',!:(5")2#6019?&\x0e./;\x0f';
const ITA2_FIGS_CODE = 27, ITA2_LTRS_CODE = 31;

class BaudotDecoder {
   constructor(on_char) { this.figs = false; this.on_char = on_char; }
   push(code) {
      if (code === ITA2_FIGS_CODE) { this.figs = true; return; }
      if (code === ITA2_LTRS_CODE) { this.figs = false; return; }
      // An unshift on space, as most teleprinters do.
      if (code === 4) this.figs = false;
      const c = (this.figs ? ITA2_FIGS : ITA2_LTRS)[code];
      if (c && c !== '\0' && c !== '\x07') this.on_char(c);
   }
}

// RTTY from audio to text.
class RTTYDecoder {
   constructor({ rate, center, shift = 170, baud = 45.45, inverted = false }, on_char) {
      this.demod = new FSKDemod({ rate, center, shift, baud });
      this.baudot = new BaudotDecoder(on_char);
      this.framer = new AsyncFramer({ rate, baud, bits: 5, inverted }, (c) => this.baudot.push(c));
      this.buf = new Float32Array(0);
   }
   process(x) {
      if (this.buf.length < x.length) this.buf = new Float32Array(x.length);
      const d = this.demod.process(x, this.buf);
      for (let n = 0; n < x.length; n++) this.framer.push(d[n]);
   }
}

const fsk_async = { FSKDemod, AsyncFramer, SyncClock, BaudotDecoder, RTTYDecoder, ITA2_LTRS, ITA2_FIGS };
if (typeof module !== 'undefined') module.exports = fsk_async;
else Object.assign(window, fsk_async);
