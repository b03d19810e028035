// IMA-ADPCM decoding of the audio stream (16-bit samples, state kept from frame to frame)
// and of compressed waterfall lines (8-bit pixels, a fresh state per line).
'use strict';

const ima_step = new Int32Array([
   7, 8, 9, 10, 11, 12, 13, 14, 16, 17, 19, 21, 23, 25, 28, 31, 34, 37, 41, 45, 50, 55, 60, 66,
   73, 80, 88, 97, 107, 118, 130, 143, 157, 173, 190, 209, 230, 253, 279, 307, 337, 371, 408,
   449, 494, 544, 598, 658, 724, 796, 876, 963, 1060, 1166, 1282, 1411, 1552, 1707, 1878, 2066,
   2272, 2499, 2749, 3024, 3327, 3660, 4026, 4428, 4871, 5358, 5894, 6484, 7132, 7845, 8630,
   9493, 10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767]);
const ima_index_adjust = new Int8Array([-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8]);

class ImaDecoder {
   constructor(min, max) { this.min = min; this.max = max; this.reset(); }
   reset(index = 0, prev = 0) { this.index = index; this.prev = prev; }
   nibble(code) {
      const step = ima_step[this.index];
      let delta = step >> 3;
      if (code & 4) delta += step;
      if (code & 2) delta += step >> 1;
      if (code & 1) delta += step >> 2;
      let p = (code & 8) ? this.prev - delta : this.prev + delta;
      if (p > this.max) p = this.max; else if (p < this.min) p = this.min;
      this.prev = p;
      let i = this.index + ima_index_adjust[code];
      this.index = i < 0 ? 0 : (i > 88 ? 88 : i);
      return p;
   }
   // Two samples a byte, the first in the low nibble. Returns how many were written.
   decode(bytes, out, offset = 0) {
      let o = offset;
      for (let i = 0; i < bytes.length; i++) {
         const b = bytes[i];
         out[o++] = this.nibble(b & 0xf);
         out[o++] = this.nibble(b >> 4);
      }
      return o - offset;
   }
}

// One "SND" frame: header fields and the samples as floats in -1..1 (right only for two
// channels); null for any other frame. The decoder keeps its state across frames.
function snd_frame_decode(b, dv, adpcm, last_iq) {
   if (b.length < 10 || b[0] !== 0x53 || b[1] !== 0x4e || b[2] !== 0x44) return null;    // "SND"
   const flags = b[3], le = (flags & 0x80) !== 0;
   const f = { flags, seq: dv.getUint32(4, true), smeter: dv.getUint16(8, false) / 10 - 140, iq: false, left: null, right: null,
      squelched: (flags & 0x40) !== 0 };
   if (flags & 0x08) {                                   // two channels: I/Q or stereo
      const n = Math.max(0, (b.length - 20) >> 2), L = new Float32Array(n), R = new Float32Array(n);
      for (let i = 0; i < n; i++) {
         L[i] = dv.getInt16(20 + i * 4, le) / 32768;
         R[i] = dv.getInt16(22 + i * 4, le) / 32768;
      }
      f.iq = true; f.left = L; f.right = R;
      return f;
   }
   if (last_iq || (flags & 0x20)) adpcm.reset();         // the server's encoder started over
   if (flags & 0x10) {
      const s16 = new Int16Array((b.length - 10) * 2);
      adpcm.decode(b.subarray(10), s16);
      f.left = new Float32Array(s16.length);
      for (let i = 0; i < s16.length; i++) f.left[i] = s16[i] / 32768;
   } else {
      const n = (b.length - 10) >> 1;
      f.left = new Float32Array(n);
      for (let i = 0; i < n; i++) f.left[i] = dv.getInt16(10 + i * 2, le) / 32768;
   }
   return f;
}

self.ima_audio_decoder = () => new ImaDecoder(-32768, 32767);
self.ima_waterfall_decoder = () => new ImaDecoder(0, 255);
self.ImaDecoder = ImaDecoder;
self.snd_frame_decode = snd_frame_decode;
