// Test signals for the page's FSK decoders, built from the published standards: SITOR-B
// (collective FEC, seven-unit 4B/3Y code) carrying a NAVTEX message, DSC (ten-unit code,
// dot pattern, phasing, time diversity and the error-check character) and sequential-tone
// Selcall (CCIR and ZVEI tone sets). Audio as Float32Array in -1..1; a WAV writer for scenes.

// The seven-unit code, units as sent (B = 1): letters, then controls.
const SITOR_LTRS = {
   A: 'BYYYBBB', B: 'BBBYYBY', C: 'YYBBBYB', D: 'BYBYYBB', E: 'BYBYBBY', F: 'YYBBYBB', G: 'YBBYBYB',
   H: 'BBYBYYB', I: 'BYYBBYB', J: 'YYBYBBB', K: 'YYBBBBY', L: 'BBYYBYB', M: 'YBBBYYB', N: 'BYBBYYB',
   O: 'BBBYYYB', P: 'YBYBBYB', Q: 'YBYBBBY', R: 'BYBYBYB', S: 'BYYBYBB', T: 'BBBYBYY', U: 'BYYBBBY',
   V: 'YBBBBYY', W: 'YBYYBBB', X: 'YBBBYBY', Y: 'YBYBYBB', Z: 'BBYYYBB',
   '\r': 'BBBBYYY', '\n': 'BBYBBYY', ' ': 'BYBBBYY',
};
const SITOR_FIGS = { '-': 'A', '?': 'B', ':': 'C', '3': 'E', '8': 'I', '(': 'K', ')': 'L', '.': 'M', ',': 'N',
   '9': 'O', '0': 'P', '1': 'Q', '4': 'R', '5': 'T', '7': 'U', '=': 'V', '2': 'W', '/': 'X', '6': 'Y', '+': 'Z' };
const SITOR_CTL = { LTRS: 'BYBBYBY', FIGS: 'YBBYBBY', ALPHA: 'YYYBBBB', REP: 'BBYYBBY' };

// Characters of a text in the seven-unit code, with letter and figure shifts.
function sitor_chars(text) {
   const out = [SITOR_CTL.LTRS];
   let figs = false;
   for (const ch of text) {
      if (SITOR_LTRS[ch] && ch !== ' ' && ch !== '\r' && ch !== '\n') {
         if (figs) { out.push(SITOR_CTL.LTRS); figs = false; }
         out.push(SITOR_LTRS[ch]);
      } else if (SITOR_FIGS[ch]) {
         if (!figs) { out.push(SITOR_CTL.FIGS); figs = true; }
         out.push(SITOR_LTRS[SITOR_FIGS[ch]]);
      } else if (SITOR_LTRS[ch]) out.push(SITOR_LTRS[ch]);
      else throw new Error('no seven-unit code for ' + JSON.stringify(ch));
   }
   return out;
}

// Collective FEC: phasing pairs (alpha in DX, repetition signal in RX), then each character
// in DX and again in RX four characters later; alphas close the DX positions.
export function sitor_b_bits(text, phasing = 16) {
   const chars = sitor_chars(text), slots = [];
   for (let i = 0; i < phasing; i++) slots.push(SITOR_CTL.ALPHA, SITOR_CTL.REP);
   const n = chars.length + 2;
   for (let i = 0; i < n + 2; i++) {
      slots.push(i < chars.length ? chars[i] : SITOR_CTL.ALPHA);
      slots.push(i >= 2 && i - 2 < chars.length ? chars[i - 2] : SITOR_CTL.REP);
   }
   return slots.join('').split('').map((u) => (u === 'B' ? 1 : 0));
}

// Continuous-phase two-tone keying: B on the lower tone unless `b_high`.
export function fsk_audio(bits, { rate = 12000, baud = 100, center = 1500, shift = 170, amp = 0.5, b_high = false,
   lead_s = 0.3, tail_s = 0.3 } = {}) {
   const spb = rate / baud, lead = Math.round(lead_s * rate), n = Math.round(bits.length * spb) + lead + Math.round(tail_s * rate);
   const x = new Float32Array(n);
   let ph = 0;
   for (let k = 0; k < n; k++) {
      const i = Math.floor((k - lead) / spb);
      const b = i < 0 ? bits[0] : i >= bits.length ? bits[bits.length - 1] : bits[i];
      const f = center + ((b === 1) === b_high ? 1 : -1) * shift / 2;
      ph += 2 * Math.PI * f / rate;
      x[k] = amp * Math.sin(ph);
   }
   return x;
}

// A NAVTEX message in its frame.
export function navtex_text(station, subject, serial, body) {
   return 'ZCZC ' + station + subject + String(serial).padStart(2, '0') + '\r\n' + body + '\r\nNNNN\r\n';
}

// DSC: a symbol is 7 information bits (least significant first, Y = 1) and 3 bits counting
// the information B units (most significant first).
function dsc_symbol_bits(v) {
   const bits = [];
   let zeros = 0;
   for (let i = 0; i < 7; i++) { const b = (v >> i) & 1; bits.push(b); zeros += 1 - b; }
   for (let i = 2; i >= 0; i--) bits.push((zeros >> i) & 1);
   return bits;
}

// A call: dot pattern, phasing (DX 125, RX 111 down to 104), the message symbols in DX and
// again in RX four symbols later, the error-check character (XOR of the symbols from the
// format specifier to the end-of-sequence) and the end-of-sequence three times.
export function dsc_call({ format = 120, address = '002320010', category = 100, self = '211234560',
   tc1 = 100, tc2 = 126, data = [126, 126, 126], eos = 117 } = {}) {
   const mmsi = (s) => (s + '0').match(/../g).map(Number);
   // Distress and all-ships calls have no address; a distress call no category.
   const body = [format, ...(format === 112 || format === 116 ? [] : mmsi(address)),
      ...(format === 112 ? [] : [category]), ...mmsi(self), tc1, tc2, ...data];
   let ecc = format;
   for (const v of body.slice(1)) ecc ^= v;
   ecc ^= eos;
   const msg = [format, ...body, eos, ecc, eos, eos];
   const slots = [];
   const rx_phase = [111, 110, 109, 108, 107, 106, 105, 104];
   for (let i = 0; i < 6; i++) slots.push(125, rx_phase[i]);
   for (let i = 0; i < msg.length + 2; i++) {
      slots.push(i < msg.length ? msg[i] : 126);
      slots.push(i < 2 ? rx_phase[6 + i] : i - 2 < msg.length ? msg[i - 2] : 126);
   }
   const bits = [];
   for (let i = 0; i < 200; i++) bits.push(i & 1);  // dot pattern
   for (const s of slots) bits.push(...dsc_symbol_bits(s));
   return { bits, message: msg, ecc };
}

// Sequential tones; a digit equal to the one before is sent as the repeat tone.
export const SELCALL_SETS = {
   CCIR1: { ms: 100, tones: [1981, 1124, 1197, 1275, 1358, 1446, 1540, 1640, 1747, 1860], repeat: 2110 },
   EEA: { ms: 40, tones: [1981, 1124, 1197, 1275, 1358, 1446, 1540, 1640, 1747, 1860], repeat: 2110 },
   ZVEI1: { ms: 70, tones: [2400, 1060, 1160, 1270, 1400, 1530, 1670, 1830, 2000, 2200], repeat: 2600 },
};
export function selcall_audio(digits, set = 'CCIR1', { rate = 12000, amp = 0.4, gap_s = 0.3 } = {}) {
   const s = SELCALL_SETS[set], per = Math.round(s.ms / 1000 * rate), gap = Math.round(gap_s * rate);
   const x = new Float32Array(2 * gap + per * digits.length);
   let ph = 0, k = gap, prev = '';
   for (const d of digits) {
      const f = d === prev ? s.repeat : s.tones[Number(d)];
      prev = d === prev ? '' : d;
      for (let i = 0; i < per; i++, k++) { ph += 2 * Math.PI * f / rate; x[k] = amp * Math.sin(ph); }
   }
   return x;
}

// Gaussian noise of a given rms, added in place (a fixed seed keeps the cases repeatable).
export function add_noise(x, rms, seed = 1) {
   let s = seed >>> 0;
   const u = () => ((s = (s * 1664525 + 1013904223) >>> 0) + 1) / 4294967297;
   for (let i = 0; i < x.length; i++) x[i] += rms * Math.sqrt(-2 * Math.log(u())) * Math.cos(2 * Math.PI * u());
   return x;
}

export function wav16(x, rate) {
   const b = Buffer.alloc(44 + 2 * x.length);
   b.write('RIFF', 0); b.writeUInt32LE(36 + 2 * x.length, 4); b.write('WAVE', 8); b.write('fmt ', 12);
   b.writeUInt32LE(16, 16); b.writeUInt16LE(1, 20); b.writeUInt16LE(1, 22); b.writeUInt32LE(rate, 24);
   b.writeUInt32LE(2 * rate, 28); b.writeUInt16LE(2, 32); b.writeUInt16LE(16, 34); b.write('data', 36);
   b.writeUInt32LE(2 * x.length, 40);
   for (let i = 0; i < x.length; i++) b.writeInt16LE(Math.max(-32767, Math.min(32767, Math.round(x[i] * 32767))), 44 + 2 * i);
   return b;
}

export function read_wav16(b) {
   let p = 12, rate = 0;
   while (p + 8 <= b.length) {
      const id = b.toString('ascii', p, p + 4), len = b.readUInt32LE(p + 4);
      if (id === 'fmt ') rate = b.readUInt32LE(p + 12);
      if (id === 'data') {
         const n = Math.min(len, b.length - p - 8) >> 1, x = new Float32Array(n);
         for (let i = 0; i < n; i++) x[i] = b.readInt16LE(p + 8 + 2 * i) / 32768;
         return { x, rate };
      }
      p += 8 + len + (len & 1);
   }
   throw new Error('no data chunk');
}
