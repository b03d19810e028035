// Audio worklet: hands the channel's audio, as the page plays it, to an extension's decoder
// in blocks (first channel only; the output stays silent).
'use strict';

class ExtAudioTap extends AudioWorkletProcessor {
   constructor() {
      super();
      this.buf = new Float32Array(2048); this.n = 0; this.on = true;
      this.port.onmessage = (e) => { if (e.data === 'stop') this.on = false; };
   }
   process(inputs) {
      const x = inputs[0] && inputs[0][0];
      if (x) {
         for (let i = 0; i < x.length; i++) {
            this.buf[this.n++] = x[i];
            if (this.n === this.buf.length) {
               this.port.postMessage(this.buf, [this.buf.buffer]);
               this.buf = new Float32Array(2048);
               this.n = 0;
            }
         }
      }
      return this.on;
   }
}
registerProcessor('ext-audio-tap', ExtAudioTap);
