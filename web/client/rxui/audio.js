// Audio output: the AudioWorklet (audio_worklet.js) plays the stream through a jitter buffer
// and converts the receiver's sample rate to the browser's. Frames reach it from the audio
// socket's worker through a port of their own, or from the page (push).
'use strict';

class NorvaAudio {
   constructor() {
      this.ctx = null; this.node = null; this.gain = null;
      this.in_rate = 12000; this.volume = 0.7; this.muted = false;
      this.stats = { fill: 0, underruns: 0, playing: false };
      this.tap_waiters = [];
      this.probes = new Map(); this.probe_id = 0;
      this.on_stats = null;
      this.started = false;
   }
   async start() {
      if (this.started) return;
      this.started = true;
      // The smallest output buffer: the jitter buffer, not the device, sets the delay.
      this.ctx = new AudioContext({ latencyHint: 'interactive' });
      await this.ctx.audioWorklet.addModule('rxui/audio_worklet.js');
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
         if (w) w({ data: m.data, right: m.right, rate: m.rate, speed: m.speed });
      } else if (m.cmd === 'probe') {
         const w = this.probes.get(m.id);
         this.probes.delete(m.id);
         if (w) w(m);
      }
   }
   // A port that feeds the worklet directly (for a worker that owns the audio socket).
   data_port() {
      if (!this.node) return null;
      const ch = new MessageChannel();
      this.node.port.postMessage({ cmd: 'port', port: ch.port2 }, [ch.port2]);
      return ch.port1;
   }
   // Resolves with { t, rms } when the output's level (before volume, per 128-sample quantum)
   // first rises to thr (rising) or falls below it; t is the render time in ms since the epoch
   // (as Date.now()), when the quantum leaves the worklet for the output device.
   probe(thr, rising) {
      const id = ++this.probe_id;
      return new Promise((resolve) => {
         this.probes.set(id, resolve);
         this.node.port.postMessage({ cmd: 'probe', id, thr, rising });
      });
   }
   // The output device's own delay (s) after the worklet.
   get device_latency() { return this.ctx ? (this.ctx.outputLatency || 0) + (this.ctx.baseLatency || 0) : 0; }
   stats_every(ms) { if (this.node) this.node.port.postMessage({ cmd: 'stats_ms', ms }); }
   set_rate(rate) {
      this.in_rate = rate;
      if (this.node) this.node.port.postMessage({ cmd: 'rate', rate });
   }
   // Samples as floats in -1..1; right only for two-channel streams;
   // squelched: the server's squelch is closed over these samples (they fade out as they play).
   push(left, right, squelched) {
      if (!this.node) return;
      const m = { cmd: 'data', left, right: right || null, sq: !!squelched, t: Date.now() };
      this.node.port.postMessage(m, right ? [left.buffer, right.buffer] : [left.buffer]);
   }
   flush() { if (this.node) this.node.port.postMessage({ cmd: 'flush' }); }
   // The next n output samples of each channel (data: left, right), as the speakers get them (before volume),
   // with the mean rate they were played at while the buffer followed its target.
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
