// Russian long-wave time code (RBU 66.66 kHz, RTZ 50 kHz), as this receiver reads it: the
// second marks and the minute mark of MSF (msf.js: 100 ms off, bits A and B in the next two
// 100 ms, 500 ms off at the minute), A bits 17-51 the minute that starts at the next mark in
// Moscow time (BCD as MSF), B bits 54-57 odd parities, A 52-59 the mark pattern 01111110.
'use strict';
(function (root) {
   const tc = root.tc || require('./timecode.js');
   if (!tc.ab_bits) require('./msf.js');
   function decode(v) {
      const ab = tc.ab_bits(v);
      if (!ab) return null;
      const { A, B } = ab;
      if (A.slice(52, 60).join('') !== '01111110') return null;
      const odd = tc.ab_odd;
      if (!odd(A, B, 17, 24, 54) || !odd(A, B, 25, 35, 55) || !odd(A, B, 36, 38, 56) || !odd(A, B, 39, 51, 57)) return null;
      const t = tc.ab_fields(A);
      t.zone = 'MSK';
      return t;
   }
   const rus = { id: 'rus', name: 'RUS', khz: 66.66, zone: 'MSK', kind: 'am', edge: -1, frame: tc.ab_frame, symbol: tc.ab_symbol, decode };
   tc.stations.rus = rus;
   if (typeof module !== 'undefined') module.exports = rus;
})(typeof window !== 'undefined' ? window : globalThis);
