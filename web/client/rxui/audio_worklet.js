// The audio output, on the browser's audio thread: a jitter buffer that follows the measured
// arrival jitter of the frames, converts the receiver's sample rate to the browser's, drops or
// speeds up to catch up after a gap, and tells the page which frame it plays and how late.
// Frames come from the socket's worker (its own port) or from the page (this node's port).
'use strict';
var norva_check_js_version = [];

const AUDIO_RING = 1 << 18;      // samples per channel, > 10 s at 24 kHz
const GAP_MS = 400;              // a frame later than this is a gap, not jitter
const JITTER_HOLD_S = 180;       // the worst lateness is held this long (spikes recur),
const JITTER_DECAY_S = 60;       // then halves over each such time
const JITTER_SLOT_S = 5;
const START_JITTER_MS = 30;      // a cautious start, halving while it is not needed
const MARGIN_MS = 12;            // above the jitter: the audio thread's own callback batching
const MIN_TARGET_MS = 15, MAX_TARGET_MS = 600;
const DROP_OVER_MS = 120;        // excess that is dropped at once rather than played faster
const MAX_SPEEDUP = 0.02;        // the largest rate change used to follow the target
const FADE_SAMPLES = 256;        // fade-in after a jump or a restart
const SQUELCH_FADE_S = 0.008;    // the squelch closes and opens with a fade this long, no click
const CATCHUP_MS = 1500;         // after a gap, excess is dropped as it comes,
const CATCHUP_OVER_MS = 10;      // down to this much over the target

// The least value over the last n slots of slot_ms each.
class WindowMin {
   constructor(slot_ms, n) { this.slot_ms = slot_ms; this.n = n; this.slots = []; }
   clear() { this.slots = []; }
   empty() { return this.slots.length === 0; }
   add(t, v) {
      const k = Math.floor(t / this.slot_ms), s = this.slots, last = s[s.length - 1];
      if (last && last[0] === k) last[1] = Math.min(last[1], v);
      else s.push([k, v]);
      while (s.length && s[0][0] <= k - this.n) s.shift();
   }
   min() { let m = Infinity; for (const x of this.slots) m = Math.min(m, x[1]); return m; }
}

// The worst lateness of each slot, held for a while and then let go slowly: a stall that
// recurs every minute or two must find the buffer still ready for it.
class PeakHold {
   constructor() { this.slots = []; }
   add(t, v) {
      const k = Math.floor(t / (JITTER_SLOT_S * 1000)), s = this.slots, last = s[s.length - 1];
      if (last && last[0] === k) last[1] = Math.max(last[1], v);
      else s.push([k, v]);
      const keep = (JITTER_HOLD_S + 6 * JITTER_DECAY_S) / JITTER_SLOT_S;
      while (s.length && s[0][0] <= k - keep) s.shift();
   }
   value(t) {
      let m = 0;
      for (const [k, v] of this.slots) {
         const age_s = t / 1000 - (k + 1) * JITTER_SLOT_S;
         m = Math.max(m, age_s <= JITTER_HOLD_S ? v : v * Math.pow(0.5, (age_s - JITTER_HOLD_S) / JITTER_DECAY_S));
      }
      return m;
   }
}

class NorvaAudioProcessor extends AudioWorkletProcessor {
   constructor() {
      super();
      this.buf = [new Float32Array(AUDIO_RING), new Float32Array(AUDIO_RING)];
      this.wr = 0;                // samples written, counted from the start
      this.rd = 0;                // fractional read position
      this.in_rate = 12000;
      this.playing = false;
      this.underruns = 0;
      this.underruns_late_inside = 0; this.dry_at = 0;
      this.drops = 0; this.dropped_ms = 0;
      this.gaps = 0; this.catchup_until = 0;
      this.adj = 0;               // rate change following the target
      this.fade = 0;
      // Arrival jitter: x = arrival - samples / rate; the window's least x is the schedule.
      this.anchor_samples = 0;
      this.x_min = new WindowMin(2000, 8);
      this.peaks = new PeakHold(); this.jitter_ms = START_JITTER_MS; this.start_t = 0;
      this.frame_ms = 0;          // duration of the last frame
      this.frames_out = 0;
      // Frames in the buffer: where each starts, its sequence number and arrival time.
      // Where the server's squelch flag changes in the buffer: [position, closed]; the gain
      // follows it as those samples play.
      this.sq_marks = []; this.sq_closed = false; this.sq_gain = 1; this.sq_last = false;
      this.marks = []; this.play_seq = -1; this.play_delay = 0; this.delay_sum = 0; this.delay_n = 0;
      this.anchor_pos = 0; this.cur_delay = null; this.sched_sum = 0; this.sched_n = 0;
      this.probe = null;
      this.tap = null;
      this.last_stats = 0;
      this.stats_ms = 250;
      this.port.onmessage = (e) => this.command(e.data);
   }
   target_ms() {
      return Math.min(MAX_TARGET_MS, Math.max(MIN_TARGET_MS, this.jitter_ms + MARGIN_MS));
   }
   fill_ms() { return (this.wr - this.rd) / this.in_rate * 1000; }
   command(m) {
      switch (m.cmd) {
         case 'data': this.data(m); break;
         case 'rate':
            if (m.rate !== this.in_rate) { this.in_rate = m.rate; this.restart(); }
            break;
         case 'flush': this.restart(); break;
         case 'port': m.port.onmessage = (e) => this.command(e.data); break;
         case 'tap': this.tap = { want: m.n, got: 0, data: new Float32Array(m.n), right: new Float32Array(m.n), speed: 0 }; break;
         // Reports the render time of the first quantum whose level crosses the threshold.
         case 'probe': this.probe = { id: m.id, thr: m.thr, rising: m.rising }; break;
         case 'stats_ms': this.stats_ms = m.ms; break;
      }
   }
   restart() {
      this.rd = this.wr; this.playing = false;
      this.sq_closed = this.sq_last; this.sq_marks = [];
      this.marks = []; this.x_min.clear(); this.anchor_samples = 0;
   }
   data(m) {
      const left = m.left, right = m.right || m.left, n = left.length;
      if (!n) return;
      const t = m.t || Date.now();
      // An underrun is the way's when the frame that ends it reached the socket's worker after
      // the buffer ran dry (the server, the link, or the browser's network and worker threads
      // held it up); one whose frame was there in time was lost between the worker and here.
      if (this.dry_at) {
         if (t < this.dry_at) this.underruns_late_inside++;
         this.dry_at = 0;
      }
      // Arrival against the schedule the earliest frames set.
      if (this.anchor_samples === 0) this.anchor_pos = this.wr;
      const x = t - this.anchor_samples / this.in_rate * 1000;
      const late_by = this.x_min.empty() ? 0 : x - this.x_min.min();
      if (late_by > GAP_MS) {
         // A gap: the schedule starts over with this frame.
         this.gaps++;
         this.catchup_until = t + CATCHUP_MS;
         this.x_min.clear();
         this.anchor_samples = 0;
         this.anchor_pos = this.wr;
      } else if (t < this.catchup_until) {
         // What a gap held back comes in pieces: their timing says nothing of the link's jitter.
      } else {
         const late = this.x_min.empty() ? 0 : Math.max(0, x - this.x_min.min());
         if (!this.start_t) this.start_t = t;
         this.peaks.add(t, late);
         const start = START_JITTER_MS * Math.pow(0.5, Math.max(0, t - this.start_t) / 1000 / JITTER_DECAY_S);
         this.jitter_ms = Math.max(start, this.peaks.value(t));
      }
      this.x_min.add(t, t - this.anchor_samples / this.in_rate * 1000);
      this.anchor_samples += n;
      this.frame_ms = n / this.in_rate * 1000;

      if (this.wr - this.rd + n >= AUDIO_RING - 4) this.restart();
      const mask = AUDIO_RING - 1;
      for (let i = 0; i < n; i++) {
         const w = (this.wr + i) & mask;
         this.buf[0][w] = left[i];
         this.buf[1][w] = right[i];
      }
      if (m.seq !== undefined) this.marks.push([this.wr, m.seq, t]);
      const closed = !!m.sq;
      if (closed !== this.sq_last) { this.sq_marks.push([this.wr, closed]); this.sq_last = closed; }
      if (this.sq_marks.length > 512) this.sq_marks.shift();
      if (this.marks.length > 512) this.marks.shift();
      this.wr += n;
   }
   // Delay (ms) of what plays now after it was due by the arrival schedule; null if unknown.
   delay_now(now) {
      if (this.x_min.empty()) return null;
      return now - this.x_min.min() - (this.rd - this.anchor_pos) / this.in_rate * 1000;
   }
   // Moves the read position on so that the delay is ms (the frames a gap held back).
   skip_to(now, ms) {
      const d = this.delay_now(now);
      if (d === null) return;
      const skip = Math.min(Math.floor((d - ms) / 1000 * this.in_rate), Math.floor(this.wr - this.rd) - 4);
      if (skip <= 0) return;
      this.rd += skip;
      this.drops++;
      this.dropped_ms += skip / this.in_rate * 1000;
      this.fade = FADE_SAMPLES;
   }
   sample(ch, pos) {
      // Four-point cubic interpolation around the fractional position.
      const mask = AUDIO_RING - 1, b = this.buf[ch];
      const i = Math.floor(pos), t = pos - i;
      const y0 = b[(i - 1) & mask], y1 = b[i & mask], y2 = b[(i + 1) & mask], y3 = b[(i + 2) & mask];
      const c1 = 0.5 * (y2 - y0), c2 = y0 - 2.5 * y1 + 2 * y2 - 0.5 * y3, c3 = 0.5 * (y3 - y0) + 1.5 * (y1 - y2);
      return ((c3 * t + c2) * t + c1) * t + y1;
   }
   // The delay after the schedule is held at the target: a start waits for it, a burst after
   // a gap is skipped down to it, and a small difference is played away by the rate.
   follow(now) {
      const target = this.target_ms(), d = this.delay_now(now);
      this.cur_delay = d;
      if (!this.playing) {
         if (this.wr - this.rd < 1 || d === null || d < target) return;
         if (d > target + this.frame_ms) this.skip_to(now, target);
         this.playing = true;
         this.fade = FADE_SAMPLES;
         this.adj = 0;
         return;
      }
      if (d === null) return;
      const err = d - target;
      if (err > (now < this.catchup_until ? CATCHUP_OVER_MS : DROP_OVER_MS)) {
         this.skip_to(now, target);
         this.adj = 0;
         return;
      }
      // Behind the target plays faster, ahead slower, within a few %.
      this.adj = Math.max(-MAX_SPEEDUP / 2, Math.min(MAX_SPEEDUP, err / 1000));
   }
   process(inputs, outputs) {
      // Wall time, as the page and the socket's worker read it: the audio clock itself may
      // run slow or fast against it (a busy machine, a device's own crystal).
      const wall = Date.now(), now = wall;
      this.follow(now);
      const out = outputs[0];
      const L = out[0], R = out.length > 1 ? out[1] : null, n = L.length;
      const step = this.in_rate / sampleRate * (1 + this.adj);
      const sq_step = 1 / (SQUELCH_FADE_S * sampleRate);
      let e = 0;
      for (let i = 0; i < n; i++) {
         let l = 0, r = 0;
         if (this.playing) {
            if (this.rd + 3 >= this.wr) {
               this.playing = false;
               this.rd = this.wr;
               this.underruns++;
               this.dry_at = Date.now();
            } else {
               l = this.sample(0, this.rd);
               r = this.sample(1, this.rd);
               if (this.fade > 0) { const g = 1 - this.fade / FADE_SAMPLES; l *= g; r *= g; this.fade--; }
               while (this.sq_marks.length && this.sq_marks[0][0] <= this.rd) this.sq_closed = this.sq_marks.shift()[1];
               if (this.sq_closed ? this.sq_gain > 0 : this.sq_gain < 1)
                  this.sq_gain = Math.min(1, Math.max(0, this.sq_gain + (this.sq_closed ? -sq_step : sq_step)));
               l *= this.sq_gain; r *= this.sq_gain;
               this.rd += step;
            }
         }
         L[i] = l;
         if (R) R[i] = r;
         e += l * l;
      }
      // Which frame is playing, and how long after its arrival.
      while (this.marks.length > 1 && this.marks[1][0] <= this.rd) this.marks.shift();
      if (this.marks.length && this.marks[0][0] <= this.rd && this.marks[0][1] !== this.play_seq) {
         const [pos, seq, t] = this.marks[0];
         this.play_seq = seq;
         this.play_delay = now - (this.rd - pos) / this.in_rate * 1000 - t;   // after its arrival
         this.delay_sum += this.play_delay; this.delay_n++;
      }
      if (this.playing && this.cur_delay !== null) { this.sched_sum += this.cur_delay; this.sched_n++; }
      if (this.probe) {
         const rms = Math.sqrt(e / n);
         if (this.probe.rising ? rms >= this.probe.thr : rms < this.probe.thr) {
            this.port.postMessage({ cmd: 'probe', id: this.probe.id, t: now, rms });
            this.probe = null;
         }
      }
      this.frames_out += n;
      if (this.tap) {
         const t = this.tap, k = Math.min(n, t.want - t.got);
         t.data.set(L.subarray(0, k), t.got);
         if (R) t.right.set(R.subarray(0, k), t.got);
         t.got += k;
         t.speed += k * (1 + this.adj);
         if (t.got >= t.want) {
            // speed: the mean playback rate over the tapped samples (a tone comes out that much higher)
            this.port.postMessage({ cmd: 'tap', data: t.data, right: t.right, rate: sampleRate, speed: t.speed / t.want });
            this.tap = null;
         }
      }
      if (wall - this.last_stats >= this.stats_ms) {
         this.last_stats = wall;
         this.port.postMessage({ cmd: 'stats', fill: this.fill_ms() / 1000, underruns: this.underruns, underruns_inside: this.underruns_late_inside, playing: this.playing,
            adj: this.adj, jitter_ms: this.jitter_ms, target_ms: this.target_ms(),
            drops: this.drops, dropped_ms: this.dropped_ms, gaps: this.gaps, seq: this.play_seq,
            delay_ms: this.delay_n ? this.delay_sum / this.delay_n : this.play_delay,
            sched_ms: this.sched_n ? this.sched_sum / this.sched_n : this.cur_delay, t: now });
         this.delay_sum = 0; this.delay_n = 0; this.sched_sum = 0; this.sched_n = 0;
      }
      return true;
   }
}
registerProcessor('norva-audio', NorvaAudioProcessor);
