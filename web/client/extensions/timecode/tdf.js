// TDF / ALS162 (Allouis, 162 kHz): the carrier's phase swings by about +-1 rad in a triangle
// once in the first 100 ms of each second (0), and again in the next 100 ms (1); second 59
// is not modulated. The bits are those of DCF77 (dcf77.js), in French time (CET / CEST).
'use strict';
(function (root) {
   const tc = root.tc || require('./timecode.js');
   if (!tc.decode_cet) require('./dcf77.js');
   const tdf = {
      id: 'tdf', name: 'TDF', khz: 162, zone: 'CET', kind: 'pm', edge: -1, frame: tc.cet_frame,
      symbol: (mod) => (!mod[0] ? 'M' : mod[1] ? 1 : 0),
      decode: (v) => (v[60] === 'M' ? tc.decode_cet(v.slice(1, 60), (summer) => (summer ? 'CEST' : 'CET')) : null),
   };
   tc.stations.tdf = tdf;
   if (typeof module !== 'undefined') module.exports = tdf;
})(typeof window !== 'undefined' ? window : globalThis);
