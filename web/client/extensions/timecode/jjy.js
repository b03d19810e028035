// JJY (Ohtakadoya-yama 40 kHz, Hagane-yama 60 kHz): each second starts with the full carrier,
// kept for 800 ms (0), 500 ms (1) or 200 ms (marker), then lowered. Markers at 0, 9, 19, ...
// 59. The frame's minute (JST, from second 0): minutes 1-8, hours 12-18, day of the year
// 22-33, even parities of hours (36) and minutes (37), year 41-48, day of the week 50-52.
'use strict';
(function (root) {
   const tc = root.tc || require('./timecode.js');
   if (!tc.marker_frame) require('./wwvb.js');
   function decode(v) {
      if (!tc.markers_ok(v)) return null;
      const b = v.map((x) => (x === 'M' ? 2 : x));
      if (tc.parity(b, 12, 18) !== b[36] || tc.parity(b, 1, 8) !== b[37]) return null;
      const y = 2000 + tc.bcd(b, [41, 42, 43, 44, 45, 46, 47, 48], [80, 40, 20, 10, 8, 4, 2, 1]);
      const md = tc.from_doy(y, tc.bcd(b, [22, 23, 25, 26, 27, 28, 30, 31, 32, 33], [200, 100, 80, 40, 20, 10, 8, 4, 2, 1]));
      if (!md) return null;
      return {
         y, mo: md.mo, d: md.d,
         h: tc.bcd(b, [12, 13, 15, 16, 17, 18], [20, 10, 8, 4, 2, 1]),
         mi: tc.bcd(b, [1, 2, 3, 5, 6, 7, 8], [40, 20, 10, 8, 4, 2, 1]),
         dow: tc.bcd(b, [50, 51, 52], [4, 2, 1]),
         s: 0, zone: 'JST',
      };
   }
   // Windows still high after the mark: 2 marker, 5 one, 8 zero.
   const jjy = {
      id: 'jjy', name: 'JJY', khz: 40, zone: 'JST', kind: 'am', edge: 1, frame: tc.marker_frame,
      symbol: (low) => (low[0] ? null : low[2] ? 'M' : low[5] ? 1 : 0),
      decode,
   };
   tc.stations.jjy = jjy;
   if (typeof module !== 'undefined') module.exports = jjy;
})(typeof window !== 'undefined' ? window : globalThis);
