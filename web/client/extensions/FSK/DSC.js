// Digital selective calling from audio (HF/MF: 100 Bd, 170 Hz shift): ten-unit symbols
// (seven information bits, least significant first, and a count of their B units), phasing,
// the DX/RX time diversity and the error-check character. Loads in the page and in node.
'use strict';

const dsc_fsk = typeof module !== 'undefined' ? require('./FSK_async.js') : window;

const DSC_FORMATS = { 102: 'selective geographic area', 112: 'distress', 114: 'group', 116: 'all ships',
   120: 'individual', 123: 'individual automatic' };
const DSC_CATEGORIES = { 100: 'routine', 108: 'safety', 110: 'urgency', 112: 'distress' };
const DSC_EOS = { 117: 'acknowledgement required', 122: 'acknowledgement', 127: 'end of sequence' };
const DSC_PHASE_DX = 125;

// The symbol's value, or -1 when its check units do not match.
function dsc_value(reg10) {
   let v = 0, zeros = 0;
   for (let i = 0; i < 7; i++) {
      const b = (reg10 >> (9 - i)) & 1;
      v |= b << i;
      zeros += 1 - b;
   }
   return (reg10 & 7) === zeros ? v : -1;
}

// A call's symbols (from the first format specifier to the error-check character) to fields.
function dsc_parse(msg) {
   const fmt = msg[0] >= 0 ? msg[0] : msg[1];
   const digits = (a) => a.map((v) => (v >= 0 && v < 100 ? String(v).padStart(2, '0') : '??')).join('');
   const r = { format: fmt, format_name: DSC_FORMATS[fmt] || 'unknown' };
   let k = 2;
   if (fmt !== 112 && fmt !== 116) { r.address = digits(msg.slice(k, k + 5)); k += 5; if (fmt !== 102) r.address = r.address.slice(0, 9); }
   if (fmt !== 112) { r.category = msg[k]; r.category_name = DSC_CATEGORIES[msg[k]] || 'unknown'; k++; }
   r.self = digits(msg.slice(k, k + 5)).slice(0, 9);
   k += 5;
   const e = msg.findIndex((v, i) => i >= k && DSC_EOS[v] !== undefined);
   r.symbols = msg.slice(k, e < 0 ? msg.length : e);
   r.eos = e < 0 ? -1 : msg[e];
   r.eos_name = DSC_EOS[r.eos] || '?';
   let x = 0;
   for (let i = 1; i <= e; i++) x ^= msg[i];
   r.ecc_ok = e >= 0 && msg[e + 1] === x && !msg.slice(1, e + 2).includes(-1);
   return r;
}

class DSCDecoder {
   // on_call(fields) for each call, on_state(locked) when phasing is found or lost.
   constructor(on_call, on_state = () => {}) {
      this.on_call = on_call; this.on_state = on_state;
      this.reg = 0; this.nbits = 0; this.locked = false; this.inverted = false; this.bit = 0;
      this.slots = []; this.first_dx = 0; this.msg = []; this.started = false; this.bad = 0;
   }
   push(b) {
      this.reg = ((this.reg << 1) | b) & 0xfffff;
      this.nbits++;
      if (!this.locked) { this.phase_in(); return; }
      if (++this.bit < 10) return;
      this.bit = 0;
      const v = dsc_value((this.inverted ? ~this.reg : this.reg) & 0x3ff);
      this.slots.push(v);
      this.bad = v < 0 ? this.bad + 1 : 0;
      const k = this.slots.length - 6;
      if (k >= 0 && (k - this.first_dx) % 2 === 0) this.take(this.slots[k] >= 0 ? this.slots[k] : this.slots[k + 5]);
      if (this.bad > 10 || this.msg.length > 64) this.unlock();
   }
   phase_in() {
      if (this.nbits < 20) return;
      for (const inv of [false, true]) {
         const r = inv ? ~this.reg : this.reg;
         const a = dsc_value((r >> 10) & 0x3ff), c = dsc_value(r & 0x3ff);
         if (a === DSC_PHASE_DX && c >= 104 && c <= 111) {
            this.locked = true; this.inverted = inv; this.bit = 0; this.bad = 0;
            this.slots = [a, c]; this.first_dx = 0; this.msg = []; this.started = false;
            this.on_state(true);
            return;
         }
      }
   }
   take(v) {
      if (!this.started) {
         if (v === DSC_PHASE_DX) return;
         this.started = true;
      }
      this.msg.push(v);
      // The error-check character follows the first end-of-sequence past the self-identity.
      const n = this.msg.length;
      if (n >= 10 && DSC_EOS[this.msg[n - 2]] !== undefined && this.msg.slice(0, n - 2).filter((s) => DSC_EOS[s] !== undefined).length === 0) {
         this.on_call(dsc_parse(this.msg));
         this.unlock();
      }
   }
   unlock() { this.locked = false; this.nbits = 0; this.msg = []; this.on_state(false); }
}

class DSCAudio {
   constructor({ rate, center = 1700, shift = 170, baud = 100 }, on_call, on_state) {
      this.demod = new dsc_fsk.FSKDemod({ rate, center, shift, baud });
      this.dsc = new DSCDecoder(on_call, on_state);
      this.clock = new dsc_fsk.SyncClock({ rate, baud }, (b) => this.dsc.push(b));
      this.buf = new Float32Array(0);
   }
   process(x) {
      if (this.buf.length < x.length) this.buf = new Float32Array(x.length);
      const d = this.demod.process(x, this.buf);
      for (let n = 0; n < x.length; n++) this.clock.push(d[n]);
   }
}

const dsc = { DSC_FORMATS, DSC_CATEGORIES, dsc_value, dsc_parse, DSCDecoder, DSCAudio };
if (typeof module !== 'undefined') module.exports = dsc;
else Object.assign(window, dsc);
