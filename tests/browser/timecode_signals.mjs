// Time-code signals made here from the stations' published formats, independent of the
// page's decoders: for a station and a starting minute (in the station's own time) the
// seconds as the carrier's level (or phase) changes, rendered as the byte stream the
// server's time-code extension sends (the de-rotated in-phase component, 127 the centre,
// the mean magnitude at 127.5 units), or as I/Q samples for a recording.
export const RATE = 12000;

const bcd = (v, weights) => weights.map((w) => { const b = v >= w ? 1 : 0; v -= b * w; return b; });
const ones = (bits) => bits.reduce((a, b) => a + b, 0);
const leap = (y) => (y % 4 === 0 && y % 100 !== 0) || y % 400 === 0;
function doy(t) {
   const len = [31, leap(t.y) ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31];
   let n = t.d;
   for (let m = 1; m < t.mo; m++) n += len[m - 1];
   return n;
}
// The minute k after t (fields in the station's zone; dow 1 = Monday .. 7 = Sunday).
export function minute_after(t, k) {
   const ms = Date.UTC(t.y, t.mo - 1, t.d, t.h, t.mi) + k * 60000;
   const d = new Date(ms);
   return { y: d.getUTCFullYear(), mo: d.getUTCMonth() + 1, d: d.getUTCDate(), h: d.getUTCHours(), mi: d.getUTCMinutes(),
      dow: d.getUTCDay() === 0 ? 7 : d.getUTCDay(), summer: t.summer };
}

// DCF77 and TDF: bits 0-58 for minute t (sent in the minute before it).
function cet_bits(t) {
   const b = new Array(59).fill(0);
   b[17] = t.summer ? 1 : 0; b[18] = t.summer ? 0 : 1; b[20] = 1;
   const put = (at, bits) => bits.forEach((x, i) => { b[at + i] = x; });
   const lsb = (v, w) => bcd(v, w.slice().reverse()).reverse();  // least significant first
   put(21, lsb(t.mi, [1, 2, 4, 8, 10, 20, 40])); b[28] = ones(b.slice(21, 28)) & 1;
   put(29, lsb(t.h, [1, 2, 4, 8, 10, 20])); b[35] = ones(b.slice(29, 35)) & 1;
   put(36, lsb(t.d, [1, 2, 4, 8, 10, 20]));
   put(42, lsb(t.dow, [1, 2, 4]));
   put(45, lsb(t.mo, [1, 2, 4, 8, 10]));
   put(50, lsb(t.y % 100, [1, 2, 4, 8, 10, 20, 40, 80]));
   b[58] = ones(b.slice(36, 58)) & 1;
   return b;
}

// Per second of a minute: intervals (ms) where the carrier is keyed down, or for TDF the
// 100 ms slots that carry a phase swing.
const stations = {
   dcf77(t) {
      const b = cet_bits(minute_after(t, 1));
      return Array.from({ length: 60 }, (_, s) => (s === 59 ? [] : [[0, b[s] ? 200 : 100]]));
   },
   tdf(t) {
      const b = cet_bits(minute_after(t, 1));
      return Array.from({ length: 60 }, (_, s) => (s === 59 ? [] : b[s] ? [0, 1] : [0]));
   },
   msf(t, zone_summer = true) {
      const n = minute_after(t, 1);
      const A = new Array(60).fill(0), B = new Array(60).fill(0);
      const put = (at, bits) => bits.forEach((x, i) => { A[at + i] = x; });
      put(17, bcd(n.y % 100, [80, 40, 20, 10, 8, 4, 2, 1]));
      put(25, bcd(n.mo, [10, 8, 4, 2, 1]));
      put(30, bcd(n.d, [20, 10, 8, 4, 2, 1]));
      put(36, bcd(n.dow % 7, [4, 2, 1]));
      put(39, bcd(n.h, [20, 10, 8, 4, 2, 1]));
      put(45, bcd(n.mi, [40, 20, 10, 8, 4, 2, 1]));
      put(52, [0, 1, 1, 1, 1, 1, 1, 0]);
      B[54] = 1 - (ones(A.slice(17, 25)) & 1);
      B[55] = 1 - (ones(A.slice(25, 36)) & 1);
      B[56] = 1 - (ones(A.slice(36, 39)) & 1);
      B[57] = 1 - (ones(A.slice(39, 52)) & 1);
      B[58] = zone_summer && t.summer ? 1 : 0;
      return Array.from({ length: 60 }, (_, s) => {
         if (s === 0) return [[0, 500]];
         const iv = [[0, 100]];
         if (A[s]) iv.push([100, 200]);
         if (B[s]) iv.push([200, 300]);
         return iv;
      });
   },
   rus(t) { return stations.msf(t, false); },
   wwvb(t) {
      const v = new Array(60).fill(0);
      const put = (at, bits) => bits.forEach((x, i) => { v[at + i] = x; });
      const n = doy(t);
      put(1, bcd(t.mi, [40, 20, 10])); put(5, bcd(t.mi % 10, [8, 4, 2, 1]));
      put(12, bcd(t.h, [20, 10])); put(15, bcd(t.h % 10, [8, 4, 2, 1]));
      put(22, bcd(n, [200, 100])); put(25, bcd(n % 100, [80, 40, 20, 10])); put(30, bcd(n % 10, [8, 4, 2, 1]));
      put(36, [1, 0, 1]);  // DUT1 positive, 0.0
      put(45, bcd(t.y % 100, [80, 40, 20, 10])); put(50, bcd(t.y % 10, [8, 4, 2, 1]));
      v[55] = leap(t.y) ? 1 : 0;
      for (const s of [0, 9, 19, 29, 39, 49, 59]) v[s] = 'M';
      return v.map((x) => [[0, x === 'M' ? 800 : x ? 500 : 200]]);
   },
   jjy(t) {
      const v = new Array(60).fill(0);
      const put = (at, bits) => bits.forEach((x, i) => { v[at + i] = x; });
      const n = doy(t);
      put(1, bcd(t.mi, [40, 20, 10])); put(5, bcd(t.mi % 10, [8, 4, 2, 1]));
      put(12, bcd(t.h, [20, 10])); put(15, bcd(t.h % 10, [8, 4, 2, 1]));
      put(22, bcd(n, [200, 100])); put(25, bcd(n % 100, [80, 40, 20, 10])); put(30, bcd(n % 10, [8, 4, 2, 1]));
      v[36] = ones(v.slice(12, 19)) & 1;
      v[37] = ones(v.slice(1, 9)) & 1;
      put(41, bcd(t.y % 100, [80, 40, 20, 10, 8, 4, 2, 1]));
      put(50, bcd(t.dow % 7, [4, 2, 1]));
      for (const s of [0, 9, 19, 29, 39, 49, 59]) v[s] = 'M';
      // High for 800 / 500 / 200 ms from the mark, low for the rest of the second.
      return v.map((x) => [[x === 'M' ? 200 : x ? 500 : 800, 1000]]);
   },
   bpc(t) {
      const out = [];
      for (let f = 0; f < 3; f++) {
         const pm = t.h >= 12 ? 1 : 0, h12 = t.h % 12, y = t.y % 100;
         const d = [null, f, 0, h12 >> 2, h12 & 3, t.mi >> 4, (t.mi >> 2) & 3, t.mi & 3, (t.dow % 7) >> 2, t.dow % 7 & 3];
         const bits = (from, to) => { let p = 0; for (let i = from; i <= to; i++) p ^= (d[i] >> 1) ^ (d[i] & 1); return p; };
         d[10] = pm * 2 + bits(1, 9);
         d.push(t.d >> 4, (t.d >> 2) & 3, t.d & 3, t.mo >> 2, t.mo & 3, (y >> 4) & 3, (y >> 2) & 3, y & 3);
         d[19] = (y >> 6) * 2 + (bits(11, 18) ^ (y >> 6));
         for (let s = 0; s < 20; s++) out.push(s === 0 ? [] : [[0, 100 * (d[s] + 1)]]);
      }
      return out;
   },
};
export const STATIONS = Object.keys(stations);

// What each station sends as the decoded time of minute t's transmission: the next minute
// for the codes that announce it, the minute itself (and each 20 s frame of it) for the rest.
export function sent_times(name, t) {
   const z = { dcf77: t.summer ? 'CEST' : 'CET', tdf: t.summer ? 'CEST' : 'CET', msf: t.summer ? 'BST' : 'GMT', rus: 'MSK',
      wwvb: 'UTC', jjy: 'JST', bpc: 'CST' }[name];
   const f = (m, s) => ({ y: m.y, mo: m.mo, d: m.d, h: m.h, mi: m.mi, s, zone: z });
   if (name === 'bpc') return [0, 20, 40].map((s) => f(t, s));
   return [f(['dcf77', 'tdf', 'msf', 'rus'].includes(name) ? minute_after(t, 1) : t, 0)];
}

// A small deterministic generator of normal noise.
function noise(seed) {
   let s = seed >>> 0;
   const u = () => ((s = (s * 1664525 + 1013904223) >>> 0) + 0.5) / 4294967296;
   return () => Math.sqrt(-2 * Math.log(u())) * Math.cos(2 * Math.PI * u());
}

// The carrier's complex envelope for `minutes` minutes from t, at RATE: keyed codes drop to
// `low` of the carrier, TDF swings its phase by +-1 rad in a triangle.
export function envelope(name, t, minutes, { low = 0.15, lead_s = 0 } = {}) {
   const per = RATE / 1000;
   const secs = [];
   for (let k = 0; k < minutes; k++) secs.push(...stations[name](minute_after(t, k)));
   const total = (lead_s + secs.length) * RATE;
   const re = new Float32Array(total), im = new Float32Array(total);
   const pm = name === 'tdf';
   const level = name === 'msf' || name === 'rus' ? 0 : low;
   for (let i = 0; i < total; i++) {
      const s = Math.floor(i / RATE) - lead_s, ms = (i % RATE) / per;
      let a = 1, ph = 0;
      if (s >= 0) {
         const sec = secs[s];
         if (pm) {
            for (const slot of sec) {
               const x = ms - 100 * slot;
               if (x >= 0 && x < 100) ph = x < 25 ? x / 25 : x < 75 ? 1 - (x - 25) / 25 : -1 + (x - 75) / 25;
            }
         } else {
            for (const [from, to] of sec) if (ms >= from && ms < to) a = level;
         }
      }
      re[i] = a * Math.cos(ph);
      im[i] = a * Math.sin(ph);
   }
   return { re, im };
}

// The server's byte stream of an envelope: the in-phase part at 127.5 units per mean
// magnitude (over half a second), white noise of `snr_db` below the carrier added first.
export function bytes_of({ re, im }, snr_db = 25, seed = 1) {
   const n = noise(seed), sigma = Math.pow(10, -snr_db / 20) / Math.SQRT2;
   const out = new Uint8Array(re.length);
   let mag = 0, k = 0;
   const K = RATE / 2;
   for (let i = 0; i < re.length; i++) {
      const I = re[i] + sigma * n(), Q = im[i] + sigma * n();
      mag = (Math.hypot(I, Q) + k * mag) / (k + 1);
      if (k < K) k++;
      const v = (127.5 / mag) * I;
      out[i] = v >= 128 ? 255 : Math.max(0, Math.trunc(v + 127));
   }
   return out;
}

// Interleaved 16-bit I/Q of an envelope at `amp` of full scale, for a two-channel recording.
export function iq16({ re, im }, amp = 0.5) {
   const out = new Int16Array(re.length * 2);
   for (let i = 0; i < re.length; i++) {
      out[2 * i] = Math.round(re[i] * amp * 32767);
      out[2 * i + 1] = Math.round(im[i] * amp * 32767);
   }
   return out;
}
