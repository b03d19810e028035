// MSF (Anthorn, 60 kHz): each second starts with the carrier off for 100 ms; bit A keys it off
// for the next 100 ms, bit B for the 100 ms after. The minute starts with 500 ms off. A bits
// 17-51 carry the minute that starts at the next minute mark (BCD, most significant first),
// B bits 54-57 odd parities, 58 British Summer Time.
'use strict';
(function (root) {
   const tc = root.tc || require('./timecode.js');
   // A two-bit code whose minute mark opens each frame: marker, seconds 1-59, next marker.
   const ab_frame = {
      len: 61, keep: 1,
      start(v) {
         for (let i = 0; i + 60 < v.length; i++) if (v[i] === 'M' && v[i + 60] === 'M') return i;
         for (let i = 0; i < v.length; i++) if (v[i] === 'M') return i;
         return -1;
      },
   };
   const ab_symbol = (low) => (low[0] && low[1] && low[2] && low[3] && low[4] ? 'M' : !low[0] ? null : (low[1] ? 1 : 0) + (low[2] ? 2 : 0));
   // A and B bits of seconds 0-59 (second 0 is the marker).
   function ab_bits(v) {
      if (v[0] !== 'M' || v[60] !== 'M') return null;
      const A = [0], B = [0];
      for (let s = 1; s < 60; s++) {
         if (typeof v[s] !== 'number') return null;
         A.push(v[s] & 1);
         B.push(v[s] >> 1);
      }
      return { A, B };
   }
   // The A-bit fields that MSF and the Russian code share.
   function ab_fields(A) {
      return {
         y: 2000 + tc.bcd(A, [17, 18, 19, 20, 21, 22, 23, 24], [80, 40, 20, 10, 8, 4, 2, 1]),
         mo: tc.bcd(A, [25, 26, 27, 28, 29], [10, 8, 4, 2, 1]),
         d: tc.bcd(A, [30, 31, 32, 33, 34, 35], [20, 10, 8, 4, 2, 1]),
         dow: tc.bcd(A, [36, 37, 38], [4, 2, 1]),
         h: tc.bcd(A, [39, 40, 41, 42, 43, 44], [20, 10, 8, 4, 2, 1]),
         mi: tc.bcd(A, [45, 46, 47, 48, 49, 50, 51], [40, 20, 10, 8, 4, 2, 1]),
         s: 0,
      };
   }
   // Odd parity of each A range with its B check bit.
   const odd = (A, B, from, to, at) => (tc.parity(A, from, to) ^ B[at]) === 1;
   function decode(v) {
      const ab = ab_bits(v);
      if (!ab) return null;
      const { A, B } = ab;
      if (A.slice(52, 60).join('') !== '01111110') return null;
      if (!odd(A, B, 17, 24, 54) || !odd(A, B, 25, 35, 55) || !odd(A, B, 36, 38, 56) || !odd(A, B, 39, 51, 57)) return null;
      const t = ab_fields(A);
      t.zone = B[58] ? 'BST' : 'GMT';
      return t;
   }
   const msf = { id: 'msf', name: 'MSF', khz: 60, zone: 'GMT', kind: 'am', edge: -1, frame: ab_frame, symbol: ab_symbol, decode };
   tc.stations.msf = msf;
   Object.assign(tc, { ab_frame, ab_symbol, ab_bits, ab_fields, ab_odd: odd });
   if (typeof module !== 'undefined') module.exports = msf;
})(typeof window !== 'undefined' ? window : globalThis);
