// BPC (Shangqiu, 68.5 kHz): each second starts with the carrier lowered for 100, 200, 300 or
// 400 ms, one base-4 digit (0-3); seconds 0, 20 and 40 are not lowered. A 20 s frame: 1 the
// frame's place in the minute (0, 1, 2), 3-4 hour (0-11), 5-7 minute, 8-9 day of the week,
// 10 afternoon bit and even parity of 1-9, 11-13 day, 14-15 month, 16-18 year, 19 year bit
// 6 and even parity of 11-18 (Beijing time). The time is that of the frame's first second.
'use strict';
(function (root) {
   const tc = root.tc || require('./timecode.js');
   const frame = {
      len: 20, keep: 0,
      start(v) {
         for (let i = 0; i < v.length; i++) if (v[i] === 'M') return i;
         return -1;
      },
   };
   const bits_par = (d, from, to) => {
      let p = 0;
      for (let i = from; i <= to; i++) p ^= (d[i] >> 1) ^ (d[i] & 1);
      return p;
   };
   function decode(v) {
      if (v[0] !== 'M') return null;
      const d = v.slice();
      for (let i = 1; i < 20; i++) if (typeof d[i] !== 'number') return null;
      if (d[1] > 2 || bits_par(d, 1, 9) !== (d[10] & 1)) return null;
      if ((bits_par(d, 11, 18) ^ (d[19] >> 1)) !== (d[19] & 1)) return null;
      return {
         y: 2000 + 16 * d[16] + 4 * d[17] + d[18] + (d[19] >> 1) * 64,
         mo: 4 * d[14] + d[15],
         d: 16 * d[11] + 4 * d[12] + d[13],
         h: 4 * d[3] + d[4] + (d[10] >> 1) * 12,
         mi: 16 * d[5] + 4 * d[6] + d[7],
         s: 20 * d[1],
         dow: 4 * d[8] + d[9],
         zone: 'CST',
      };
   }
   const bpc = {
      id: 'bpc', name: 'BPC', khz: 68.5, zone: 'CST', kind: 'am', edge: -1, frame,
      symbol: (low) => (!low[0] ? 'M' : low[3] ? 3 : low[2] ? 2 : low[1] ? 1 : 0),
      decode,
   };
   tc.stations.bpc = bpc;
   if (typeof module !== 'undefined') module.exports = bpc;
})(typeof window !== 'undefined' ? window : globalThis);
