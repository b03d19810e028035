// Second-order IIR sections (the audio cookbook's low-pass and band-pass designs), used by the
// FSK demodulators in front of and after the discriminator. Loads in the page and in node.
'use strict';

class BiQuadraticFilter {
   constructor() { this.b0 = 1; this.b1 = 0; this.b2 = 0; this.a1 = 0; this.a2 = 0; this.reset(); }
   reset() { this.x1 = this.x2 = this.y1 = this.y2 = 0; }

   // kind 'lowpass' | 'highpass' | 'bandpass'; f0 in Hz, q the quality factor.
   design(kind, f0, rate, q = Math.SQRT1_2) {
      const w = 2 * Math.PI * Math.min(f0, rate * 0.49) / rate, cw = Math.cos(w), al = Math.sin(w) / (2 * q);
      let b0, b1, b2;
      if (kind === 'lowpass') { b0 = (1 - cw) / 2; b1 = 1 - cw; b2 = b0; }
      else if (kind === 'highpass') { b0 = (1 + cw) / 2; b1 = -(1 + cw); b2 = b0; }
      else if (kind === 'bandpass') { b0 = al; b1 = 0; b2 = -al; }
      else throw new Error('unknown filter kind ' + kind);
      const a0 = 1 + al;
      this.b0 = b0 / a0; this.b1 = b1 / a0; this.b2 = b2 / a0;
      this.a1 = -2 * cw / a0; this.a2 = (1 - al) / a0;
      return this;
   }

   filter(x) {
      const y = this.b0 * x + this.b1 * this.x1 + this.b2 * this.x2 - this.a1 * this.y1 - this.a2 * this.y2;
      this.x2 = this.x1; this.x1 = x; this.y2 = this.y1; this.y1 = y;
      return y;
   }
}

if (typeof module !== 'undefined') module.exports = { BiQuadraticFilter };
else window.BiQuadraticFilter = BiQuadraticFilter;
