// WWVB (Fort Collins, 60 kHz, amplitude code): each second starts with the carrier lowered
// by 17 dB, for 200 ms (0), 500 ms (1) or 800 ms (marker). Markers at seconds 0, 9, 19, ... 59.
// The frame's minute (UTC, it starts at second 0): minutes 1-8, hours 12-18, day of the year
// 22-33, year 45-53 (BCD, most significant first), leap year 55.
'use strict';
(function (root) {
   const tc = root.tc || require('./timecode.js');
   // Markers at 9, 19, ... 59 and at 0: a frame starts after two markers in a row.
   const frame = {
      len: 60, keep: 1,
      start(v) {
         for (let i = 1; i < v.length; i++) if (v[i] === 'M' && v[i - 1] === 'M') return i;
         return -1;
      },
   };
   const markers = (v) => [0, 9, 19, 29, 39, 49, 59].every((s) => v[s] === 'M');
   function decode(v) {
      if (!markers(v)) return null;
      const b = v.map((x) => (x === 'M' ? 2 : x));
      const y = 2000 + tc.bcd(b, [45, 46, 47, 48, 50, 51, 52, 53], [80, 40, 20, 10, 8, 4, 2, 1]);
      const doy = tc.bcd(b, [22, 23, 25, 26, 27, 28, 30, 31, 32, 33], [200, 100, 80, 40, 20, 10, 8, 4, 2, 1]);
      const md = tc.from_doy(y, doy);
      if (!md) return null;
      return {
         y, mo: md.mo, d: md.d,
         h: tc.bcd(b, [12, 13, 15, 16, 17, 18], [20, 10, 8, 4, 2, 1]),
         mi: tc.bcd(b, [1, 2, 3, 5, 6, 7, 8], [40, 20, 10, 8, 4, 2, 1]),
         s: 0, zone: 'UTC',
      };
   }
   const wwvb = {
      id: 'wwvb', name: 'WWVB', khz: 60, zone: 'UTC', kind: 'am', edge: -1, frame,
      symbol: (low) => (!low[0] || !low[1] ? null : low[7] ? 'M' : low[4] ? 1 : 0),
      decode,
   };
   tc.stations.wwvb = wwvb;
   tc.marker_frame = frame;
   tc.markers_ok = markers;
   if (typeof module !== 'undefined') module.exports = wwvb;
})(typeof window !== 'undefined' ? window : globalThis);
