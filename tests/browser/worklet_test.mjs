// The page's jitter buffer (web/client/rxui/audio_worklet.js) on a simulated clock, without a
// browser: frames arrive on the stream's schedule plus the lateness a case gives them, and
// the audio thread asks for 128 samples at a time, as the browser's does.
//   RecurringStallsFindTheBufferReady   a 25 ms stall every 90 s: after the first, none
//                                       runs the buffer dry
//   OneStallIsLetGoAfterItsHold         the target a single stall raised comes back down
//   DelayHoldsTenMinutes                10 minutes on a LAN, the server's clock off by up to
//                                       200 ppm: the delay stays within 50 ms of where it settled
//   LoadedPageNoUnderrun                5 minutes of a page whose main thread is busy every
//                                       150 ms (a zoom sweep over 2,000 labels): no underrun
//   node worklet_test.mjs CASE
// Exit 0 pass, 1 fail.
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const source = fs.readFileSync(path.join(here, '../../web/client/rxui/audio_worklet.js'), 'utf8');

const IN_RATE = 12000, OUT_RATE = 44100, FRAME = 512, QUANTUM = 128;

// The processor with its clock in our hands; stats are kept as it posts them.
function processor() {
   let now = 1.7e12, Proc = null, stats = undefined;
   class AudioWorkletProcessor {
      constructor() { this.port = { postMessage: (m) => { if (m.cmd === 'stats') stats = m; } }; }
   }
   const ctx = {
      AudioWorkletProcessor, sampleRate: OUT_RATE, Date: { now: () => now },
      registerProcessor: (name, cls) => { Proc = cls; },
   };
   vm.runInNewContext(source, ctx);
   const p = new Proc();
   p.command({ cmd: 'rate', rate: IN_RATE });
   const out = [new Float32Array(QUANTUM), new Float32Array(QUANTUM)];
   return {
      p,
      set_time: (t) => { now = t; },
      get time() { return now; },
      render: () => p.process([], [out]),
      last_stats: () => stats,
   };
}

// Plays seconds of the stream; late(i, t_due) gives frame i's lateness in ms. Frames that a
// stall holds back arrive together when it ends, as they do from a socket. ppm: how much
// faster the server's sample clock runs than the listener's.
function play(sim, seconds, late, on_second, ppm = 0) {
   const frame_ms = FRAME / IN_RATE * 1000 / (1 + ppm * 1e-6), quantum_ms = QUANTUM / OUT_RATE * 1000;
   const t0 = sim.time;
   let next_frame = 0, next_quantum = t0, released = -Infinity, second = 0;
   const tone = new Float32Array(FRAME).fill(0.1);
   for (;;) {
      const due = t0 + next_frame * frame_ms;
      const arrive = Math.max(released, due + late(next_frame, due - t0));
      if (Math.min(arrive, next_quantum) - t0 > seconds * 1000) break;
      if (arrive <= next_quantum) {
         sim.set_time(arrive);
         released = arrive;
         sim.p.command({ cmd: 'data', left: tone.slice(), seq: next_frame, t: arrive });
         next_frame++;
      } else {
         sim.set_time(next_quantum);
         sim.render();
         next_quantum += quantum_ms;
         const s = Math.floor((next_quantum - t0) / 1000);
         if (s > second) { second = s; if (on_second) on_second(s); }
      }
   }
}

// A little everyday lateness, the same for every run.
const everyday = (i) => ((i * 7919) % 13) / 13 * 2;

// A fixed pseudo-random number in [0, 1) for each i.
const uniform = (i) => (((i + 1) * 2654435761) >>> 0) % 100003 / 100003;
// A LAN's lateness: mostly under a millisecond, now and then a few.
const lan = (i) => everyday(i) + 6 * uniform(i) ** 4;

// The stats the processor posts, once a second: delay, target, playing, underruns.
function seconds_of(sim, rows) {
   return (s) => {
      const st = sim.last_stats();
      if (st) rows.push({ s, delay: st.sched_ms, target: st.target_ms, playing: st.playing, underruns: st.underruns });
   };
}

// Where the delay settled: the first 3 s of readings within 20 ms of each other (their mean),
// as the live case waits for it.
function settled(rows) {
   for (let k = 2; k < rows.length; k++) {
      const w = rows.slice(k - 2, k + 1);
      if (w.every((r) => r.playing && isFinite(r.delay))) {
         const ds = w.map((r) => r.delay);
         if (Math.max(...ds) - Math.min(...ds) < 20) return { at: w[2].s, delay: ds.reduce((a, b) => a + b) / 3 };
      }
   }
   return null;
}

const cases = {};

cases.RecurringStallsFindTheBufferReady = () => {
   const sim = processor();
   const stall_every_s = 90, stall_ms = 25;
   let stalls = 0, after_first = -1;
   play(sim, 600, (i, t) => {
      const k = Math.floor(t / 1000 / stall_every_s);
      const at = (k * stall_every_s + 10) * 1000;
      // One frame held up by the stall; its followers queue behind it.
      return everyday(i) + (t >= at && t < at + FRAME / IN_RATE * 1000 ? stall_ms : 0);
   }, (s) => {
      if (s === 12) after_first = sim.p.underruns;
      if (s % stall_every_s === 11) stalls++;
   });
   if (after_first < 0 || stalls < 6) return 'the run did not reach its stalls (' + stalls + ')';
   const more = sim.p.underruns - after_first;
   console.log('stalls ' + stalls + ', underruns after the first stall ' + more + ', target ' +
      sim.p.target_ms().toFixed(1) + ' ms, jitter ' + sim.p.jitter_ms.toFixed(1) + ' ms');
   if (more !== 0) return 'a stall like the ones before ran the buffer dry ' + more + ' times';
   if (!(sim.p.jitter_ms >= stall_ms - 1)) return 'the stalls are not in the jitter estimate (' + sim.p.jitter_ms + ')';
   return null;
};

cases.OneStallIsLetGoAfterItsHold = () => {
   const sim = processor();
   const stall_ms = 80;
   const jitter_at = {};
   play(sim, 720, (i, t) => everyday(i) + (t >= 30000 && t < 30000 + FRAME / IN_RATE * 1000 ? stall_ms : 0),
      (s) => { jitter_at[s] = sim.p.jitter_ms; });
   console.log('jitter at 20 s ' + jitter_at[20].toFixed(1) + ', 40 s ' + jitter_at[40].toFixed(1) + ', 200 s ' +
      jitter_at[200].toFixed(1) + ', 400 s ' + jitter_at[400].toFixed(1) + ', 700 s ' + jitter_at[700].toFixed(1) + ' ms');
   const st = sim.last_stats();
   if (!(jitter_at[40] >= stall_ms - 1)) return 'the stall did not raise the estimate (' + jitter_at[40] + ')';
   if (!(jitter_at[200] >= stall_ms - 1)) return 'the stall was let go before its hold ended (' + jitter_at[200] + ')';
   if (!(jitter_at[400] < stall_ms / 4)) return 'the stall is still held long after (' + jitter_at[400] + ')';
   if (!(jitter_at[700] < 5)) return 'the estimate does not come back to the everyday lateness (' + jitter_at[700] + ')';
   if (!st || !(st.sched_ms < 40)) return 'the delay did not come back down (' + (st && st.sched_ms) + ' ms)';
   return null;
};

cases.DelayHoldsTenMinutes = () => {
   for (const ppm of [200, -200]) {
      const sim = processor(), rows = [];
      play(sim, 630, lan, seconds_of(sim, rows), ppm);
      const set = settled(rows);
      if (!set || set.at > 30) return ppm + ' ppm: the delay did not settle within 30 s';
      const after = rows.filter((r) => r.s >= set.at);
      const worst = Math.max(...after.map((r) => Math.abs(r.delay - set.delay)));
      const off = Math.max(...after.filter((r) => r.playing).map((r) => Math.abs(r.delay - r.target)));
      const lost = after[after.length - 1].underruns - after[0].underruns;
      console.log(ppm + ' ppm: settled at ' + set.delay.toFixed(1) + ' ms after ' + set.at + ' s; over ' +
         (after[after.length - 1].s - set.at) + ' s farthest ' + worst.toFixed(1) + ' ms from it, ' + off.toFixed(1) +
         ' ms from the target, ' + lost + ' underruns');
      if (after[after.length - 1].s - set.at < 600) return ppm + ' ppm: the run ended before ten minutes had passed';
      if (!(worst <= 50)) return ppm + ' ppm: the delay moved ' + worst.toFixed(1) + ' ms from where it settled';
      if (!(off <= 50)) return ppm + ' ppm: the delay went ' + off.toFixed(1) + ' ms from its target';
      if (lost !== 0) return ppm + ' ppm: ' + lost + ' underruns after the delay settled';
   }
   return null;
};

// The page's main thread, which hands the frames to the audio thread, busy for 5 to 30 ms
// at every step of the sweep: a frame due meanwhile is handed on when the step is done.
const sweep_ms = 150;
const busy_until = (t) => {
   const k = Math.floor(t / sweep_ms), end = k * sweep_ms + 5 + 25 * uniform(k);
   return t < end ? end - t : 0;
};

cases.LoadedPageNoUnderrun = () => {
   const learn_s = 20, load_s = 300;
   const sim = processor(), rows = [];
   play(sim, learn_s + load_s, (i, t) => lan(i) + busy_until(t), seconds_of(sim, rows));
   const at = (s) => rows.find((r) => r.s >= s);
   const a = at(learn_s), b = rows[rows.length - 1];
   if (!a || b.s < learn_s + load_s - 1) return 'the run ended early';
   const off = Math.max(...rows.filter((r) => r.s >= learn_s && r.playing).map((r) => Math.abs(r.delay - r.target)));
   console.log('after ' + learn_s + ' s: target ' + a.target.toFixed(1) + ' ms, underruns ' + a.underruns + '; ' + load_s +
      ' s later: underruns ' + b.underruns + ', target ' + b.target.toFixed(1) + ' ms, farthest from it ' + off.toFixed(1) + ' ms');
   if (b.underruns !== a.underruns) return (b.underruns - a.underruns) + ' underruns under load once the buffer had learned it';
   if (!(off <= 50)) return 'the delay went ' + off.toFixed(1) + ' ms from its target';
   return null;
};

const name = process.argv[2];
if (!cases[name]) {
   console.error('unknown case ' + name + '; cases: ' + Object.keys(cases).join(' '));
   process.exit(2);
}
const err = cases[name]();
console.log((err ? 'FAIL ' : 'PASS ') + name + (err ? ': ' + err : ''));
process.exitCode = err ? 1 : 0;
