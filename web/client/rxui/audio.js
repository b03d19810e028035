// Audio output: an AudioWorklet plays the stream through a jitter buffer and converts the
// receiver's sample rate to the browser's, following the buffer's fill to absorb clock drift.
'use strict';

// Runs inside the AudioWorkletGlobalScope (loaded from a Blob made of its source).
function norva_audio_worklet_source() {
   class NorvaAudioProcessor extends AudioWorkletProcessor {
      constructor() {
         super();
         this.size = 1 << 17;                       // samples per channel, > 5 s at 24 kHz
         this.buf = [new Float32Array(this.size), new Float32Array(this.size)];
         this.wr = 0;                               // samples written (never wraps in practice)
         this.rd = 0;                               // fractional read position
         this.in_rate = 12000;
         this.target_s = 0.35;                      // fill that the rate follows
         this.start_s = 0.30;                       // fill needed to (re)start after an underrun
         this.max_s = 1.50;                         // above this, drop back to the target
         this.playing = false;
         this.underruns = 0;
         this.adj = 0;
         this.tap = null;
         this.last_stats = 0;
         this.port.onmessage = (e) => this.command(e.data);
      }
      command(m) {
         if (m.cmd === 'data') {
            const n = m.left.length, mask = this.size - 1;
            for (let i = 0; i < n; i++) {
               const w = (this.wr + i) & mask;
               this.buf[0][w] = m.left[i];
               this.buf[1][w] = m.right ? m.right[i] : m.left[i];
            }
            this.wr += n;
         } else if (m.cmd === 'rate') {
            this.in_rate = m.rate;
         } else if (m.cmd === 'flush') {
            this.rd = this.wr; this.playing = false;
         } else if (m.cmd === 'tap') {
            this.tap = { want: m.n, got: 0, data: new Float32Array(m.n) };
         }
      }
      sample(ch, pos) {
         // Four-point cubic interpolation around the fractional position.
         const mask = this.size - 1, b = this.buf[ch];
         const i = Math.floor(pos), t = pos - i;
         const y0 = b[(i - 1) & mask], y1 = b[i & mask], y2 = b[(i + 1) & mask], y3 = b[(i + 2) & mask];
         const c1 = 0.5 * (y2 - y0), c2 = y0 - 2.5 * y1 + 2 * y2 - 0.5 * y3, c3 = 0.5 * (y3 - y0) + 1.5 * (y1 - y2);
         return ((c3 * t + c2) * t + c1) * t + y1;
      }
      process(inputs, outputs) {
         const out = outputs[0];
         const L = out[0], R = out.length > 1 ? out[1] : null, n = L.length;
         let fill = (this.wr - this.rd) / this.in_rate;
         if (!this.playing && fill >= this.start_s) this.playing = true;
         if (fill > this.max_s) { this.rd = this.wr - this.target_s * this.in_rate; fill = this.target_s; }
         // Follow the fill gently: at most 0.5 % off the nominal ratio.
         const err = (fill - this.target_s) / this.target_s;
         this.adj += 0.002 * (Math.max(-0.005, Math.min(0.005, err * 0.01)) - this.adj);
         const step = this.in_rate / sampleRate * (1 + this.adj);
         for (let i = 0; i < n; i++) {
            let l = 0, r = 0;
            if (this.playing) {
               if (this.rd + 3 >= this.wr) {
                  this.playing = false;
                  this.underruns++;
               } else {
                  l = this.sample(0, this.rd);
                  r = this.sample(1, this.rd);
                  this.rd += step;
               }
            }
            L[i] = l;
            if (R) R[i] = r;
         }
         if (this.tap) {
            const t = this.tap, k = Math.min(n, t.want - t.got);
            t.data.set(L.subarray(0, k), t.got);
            t.got += k;
            if (t.got >= t.want) { this.port.postMessage({ cmd: 'tap', data: t.data, rate: sampleRate }); this.tap = null; }
         }
         if (currentTime - this.last_stats > 0.5) {
            this.last_stats = currentTime;
            this.port.postMessage({ cmd: 'stats', fill, underruns: this.underruns, playing: this.playing, adj: this.adj });
         }
         return true;
      }
   }
   registerProcessor('norva-audio', NorvaAudioProcessor);
}

class NorvaAudio {
   constructor() {
      this.ctx = null; this.node = null; this.gain = null;
      this.in_rate = 12000; this.volume = 0.7; this.muted = false;
      this.stats = { fill: 0, underruns: 0, playing: false };
      this.tap_waiters = [];
      this.on_stats = null;
      this.started = false;
   }
   async start() {
      if (this.started) return;
      this.started = true;
      this.ctx = new AudioContext({ latencyHint: 'playback' });
      const src = '(' + norva_audio_worklet_source.toString() + ')();';
      const url = URL.createObjectURL(new Blob([src], { type: 'application/javascript' }));
      await this.ctx.audioWorklet.addModule(url);
      URL.revokeObjectURL(url);
      this.node = new AudioWorkletNode(this.ctx, 'norva-audio', { numberOfInputs: 0, outputChannelCount: [2] });
      this.gain = this.ctx.createGain();
      this.node.connect(this.gain).connect(this.ctx.destination);
      this.node.port.onmessage = (e) => this.message(e.data);
      this.set_rate(this.in_rate);
      this.apply_gain();
      if (this.ctx.state !== 'running') await this.ctx.resume();
   }
   get out_rate() { return this.ctx ? this.ctx.sampleRate : 0; }
   message(m) {
      if (m.cmd === 'stats') {
         this.stats = m;
         if (this.on_stats) this.on_stats(m);
      } else if (m.cmd === 'tap') {
         const w = this.tap_waiters.shift();
         if (w) w({ data: m.data, rate: m.rate });
      }
   }
   set_rate(rate) {
      this.in_rate = rate;
      if (this.node) this.node.port.postMessage({ cmd: 'rate', rate });
   }
   // Samples as floats in -1..1; right only for two-channel streams.
   push(left, right) {
      if (!this.node) return;
      const m = { cmd: 'data', left, right: right || null };
      this.node.port.postMessage(m, right ? [left.buffer, right.buffer] : [left.buffer]);
   }
   flush() { if (this.node) this.node.port.postMessage({ cmd: 'flush' }); }
   // The next n output samples of the left channel, as the speakers get them (before volume).
   tap(n) {
      return new Promise((resolve) => {
         this.tap_waiters.push(resolve);
         this.node.port.postMessage({ cmd: 'tap', n });
      });
   }
   set_volume(v) { this.volume = v; this.apply_gain(); }
   set_mute(m) { this.muted = m; this.apply_gain(); }
   apply_gain() {
      if (!this.gain) return;
      const g = this.muted ? 0 : this.volume * this.volume;  // a softer law for the slider
      this.gain.gain.setTargetAtTime(g, this.ctx.currentTime, 0.02);
   }
}

window.NorvaAudio = NorvaAudio;
