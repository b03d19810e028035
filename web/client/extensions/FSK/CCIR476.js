// The seven-unit error-detecting code of SITOR (four B and three Y units per character) and
// the mode B (collective FEC) receiver: each character comes twice, the repetition (RX
// position) four characters after the first (DX position); a character with the wrong
// B/Y count is taken from its other copy. Loads in the page and in node.
'use strict';

// Code (B = 1, first unit sent as the most significant bit) -> [letter, figure].
const CCIR476_CHARS = {
   0x47: ['A', '-'], 0x72: ['B', '?'], 0x1d: ['C', ':'], 0x53: ['D', '$'], 0x56: ['E', '3'],
   0x1b: ['F', '!'], 0x35: ['G', '&'], 0x69: ['H', '#'], 0x4d: ['I', '8'], 0x17: ['J', "'"],
   0x1e: ['K', '('], 0x65: ['L', ')'], 0x39: ['M', '.'], 0x59: ['N', ','], 0x71: ['O', '9'],
   0x2d: ['P', '0'], 0x2e: ['Q', '1'], 0x55: ['R', '4'], 0x4b: ['S', '\x07'], 0x74: ['T', '5'],
   0x4e: ['U', '7'], 0x3c: ['V', '='], 0x27: ['W', '2'], 0x3a: ['X', '/'], 0x2b: ['Y', '6'],
   0x63: ['Z', '+'], 0x78: ['\r', '\r'], 0x6c: ['\n', '\n'], 0x5c: [' ', ' '],
};
// Control signals: the phasing signals are alpha (DX) and the repetition signal (RX); beta is idle.
const CCIR476 = { LTRS: 0x5a, FIGS: 0x36, ALPHA: 0x0f, BETA: 0x33, REP: 0x66, BLANK: 0x6a };

function ccir476_valid(c) {
   let n = 0;
   for (let v = c; v; v >>= 1) n += v & 1;
   return n === 4;
}

class SitorBDecoder {
   // on_char(text) gets letters, figures, CR and LF; a character lost in both copies comes
   // as '_'. on_state(locked) says when the receiver phases in and when it gives up.
   constructor(on_char, on_state = () => {}) {
      this.on_char = on_char; this.on_state = on_state;
      this.reg = 0; this.nbits = 0; this.locked = false; this.bit = 0; this.bad = 0;
      this.slots = []; this.first_dx = 0; this.figs = false; this.inverted = false;
   }

   push(b) {
      this.reg = ((this.reg << 1) | b) & 0x3fff;
      this.nbits++;
      if (!this.locked) { this.phase_in(); return; }
      if (++this.bit < 7) return;
      this.bit = 0;
      const c = (this.inverted ? ~this.reg : this.reg) & 0x7f;
      this.slots.push(c);
      this.bad = ccir476_valid(c) ? 0 : this.bad + 1;
      if (this.bad > 12) { this.locked = false; this.nbits = 0; this.on_state(false); return; }
      // Slot k is DX when (k - first_dx) is even; its RX copy is slot k + 5.
      const k = this.slots.length - 6;
      if (k >= 0 && (k - this.first_dx) % 2 === 0) this.take(this.slots[k], this.slots[k + 5]);
      if (this.slots.length > 64) {
         const drop = this.slots.length - 16;
         this.slots.splice(0, drop);
         this.first_dx = ((this.first_dx - drop) % 2 + 2) % 2;
      }
   }

   // Phasing: a DX alpha next to an RX phasing signal, in either polarity of the keying.
   phase_in() {
      if (this.nbits < 14) return;
      for (const inv of [false, true]) {
         const r = inv ? this.reg ^ 0x3fff : this.reg;
         const a = r >> 7, c = r & 0x7f;
         if ((a === CCIR476.ALPHA && c === CCIR476.REP) || (a === CCIR476.REP && c === CCIR476.ALPHA)) {
            this.locked = true; this.inverted = inv; this.bit = 0; this.bad = 0; this.figs = false;
            this.slots = [a, c];
            this.first_dx = a === CCIR476.ALPHA ? 0 : 1;
            this.on_state(true);
            return;
         }
      }
   }

   take(dx, rx) {
      const c = ccir476_valid(dx) ? dx : ccir476_valid(rx) ? rx : -1;
      if (c === CCIR476.ALPHA || c === CCIR476.REP || c === CCIR476.BETA) return;  // phasing and idle
      if (c === CCIR476.LTRS) { this.figs = false; return; }
      if (c === CCIR476.FIGS) { this.figs = true; return; }
      const e = CCIR476_CHARS[c];
      if (!e) { this.on_char('_'); return; }
      const t = e[this.figs ? 1 : 0];
      if (t !== '\x07') this.on_char(t);
   }
}

const ccir476 = { CCIR476_CHARS, CCIR476, ccir476_valid, SitorBDecoder };
if (typeof module !== 'undefined') module.exports = ccir476;
else Object.assign(window, ccir476);
