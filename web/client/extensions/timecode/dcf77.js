// DCF77 (Mainflingen, 77.5 kHz): the carrier drops to about 15 % for 100 ms (0) or 200 ms (1)
// at each second; second 59 has no drop. Bits 21-58 carry the minute that starts at the next
// mark, in BCD with even parity; 17 and 18 say CEST or CET. TDF (tdf.js) sends the same code.
'use strict';
(function (root) {
   const tc = root.tc || require('./timecode.js');
   // Seconds 0-58 of a frame from its bits; null when a check fails.
   function decode_cet(b, zone_of) {
      if (b[0] !== 0 || b[20] !== 1) return null;
      if (tc.parity(b, 21, 28) || tc.parity(b, 29, 35) || tc.parity(b, 36, 58)) return null;
      const t = {
         mi: tc.bcd(b, [21, 22, 23, 24, 25, 26, 27], [1, 2, 4, 8, 10, 20, 40]),
         h: tc.bcd(b, [29, 30, 31, 32, 33, 34], [1, 2, 4, 8, 10, 20]),
         d: tc.bcd(b, [36, 37, 38, 39, 40, 41], [1, 2, 4, 8, 10, 20]),
         dow: tc.bcd(b, [42, 43, 44], [1, 2, 4]),
         mo: tc.bcd(b, [45, 46, 47, 48, 49], [1, 2, 4, 8, 10]),
         y: 2000 + tc.bcd(b, [50, 51, 52, 53, 54, 55, 56, 57], [1, 2, 4, 8, 10, 20, 40, 80]),
         s: 0,
      };
      if (b[17] === b[18]) return null;
      t.zone = zone_of(b[17] === 1);
      return t;
   }
   // Frame: the marker that ends the minute before, bits 0-58, the marker that starts ours.
   const frame = {
      len: 61, keep: 1,
      start(v) {
         for (let i = 0; i + 60 < v.length; i++) if (v[i] === 'M' && v[i + 60] === 'M') return i;
         for (let i = 0; i < v.length; i++) if (v[i] === 'M') return i;
         return -1;
      },
   };
   const dcf77 = {
      id: 'dcf77', name: 'DCF77', khz: 77.5, zone: 'CET', kind: 'am', edge: -1, frame,
      symbol: (low) => (!low[0] ? 'M' : low[1] ? 1 : 0),
      decode: (v) => (v[60] === 'M' ? decode_cet(v.slice(1, 60), (summer) => (summer ? 'CEST' : 'CET')) : null),
   };
   tc.stations.dcf77 = dcf77;
   tc.decode_cet = decode_cet;
   tc.cet_frame = frame;
   if (typeof module !== 'undefined') module.exports = dcf77;
})(typeof window !== 'undefined' ? window : globalThis);
