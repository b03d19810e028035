#!/usr/bin/env node
// A listener's delay and continuity, measured in headless Chromium (playwright-core) against
// the real sondrel on a simulated board root of its own:
//   TuneToEar            tuning on and off a carrier, from the command leaving the page to the
//                        change in the AudioWorklet's output, 50 tries (p95 under 150 ms)
//   StallRecovers        the server's writes held back for 2 s: audio and waterfall in step
//                        again within 1 s
//   DelayHoldsTenMinutes 10 minutes of playing: the delay stays within 50 ms of where it settled
//   LoadNoUnderrun       2,000 labels on the scale, the waterfall at top speed and a zoom sweep
//                        for 5 minutes: no underrun
//   node latency_test.mjs CASE [minutes]
// The suite plays LoadNoUnderrun for half a minute (worklet_test.mjs holds the long
// properties on a simulated clock); bench/latency_soak.sh plays the long cases.
// Environment: SONDREL_BINARY, SONDREL_SOURCE_DIR, SONDREL_NPM_DIR (playwright-core).
// Exit 0 pass, 1 fail, 77 skipped (the reason on one line).
import fs from 'node:fs';
import os from 'node:os';
import net from 'node:net';
import { sleep, check, until_every, BROWSER_ARGS, open_page, need, run_case } from './common.mjs';
import { dx_fixture } from './labels_fixture.mjs';

const until = until_every(50);

// A machine with more than half its cores busy delays the server's own frames (and the
// browser's audio thread) by more than any page can make up for: the goals are then
// reported, not held to. The load average lags by a minute (a test suite started beside
// this one is not in it yet), so the CPU time of the last seconds counts too.
function cpu_times() {
   const f = fs.readFileSync('/proc/stat', 'utf8').split('\n')[0].trim().split(/\s+/).slice(1).map(Number);
   return { idle: f[3] + (f[4] || 0), total: f.reduce((a, b) => a + b, 0) };
}
const cpu_recent = [];
let cpu_last = cpu_times();
setInterval(() => {
   const c = cpu_times(), dt = c.total - cpu_last.total;
   if (dt > 0) cpu_recent.push(1 - (c.idle - cpu_last.idle) / dt);
   if (cpu_recent.length > 5) cpu_recent.shift();
   cpu_last = c;
}, 1000).unref();
const cpu_busy = () => (cpu_recent.length ? Math.max(...cpu_recent) : 0);
const overloaded = () => os.loadavg()[0] > os.cpus().length / 2 || cpu_busy() > 0.5;
// "reported only" marks a goal not held to, for the run's summary to count.
const busy_note = () => 'reported only: busy machine: load average ' + os.loadavg()[0].toFixed(1) + ', CPU ' +
   Math.round(cpu_busy() * 100) + ' % busy, on ' + os.cpus().length + ' cores; the figure is reported, not held to its goal';

const pct = (xs, p) => {
   const s = [...xs].sort((a, b) => a - b);
   return s.length ? s[Math.min(s.length - 1, Math.floor(p / 100 * s.length))] : NaN;
};
const ms = (x) => x.toFixed(1) + ' ms';

// ---------------------------------------------------------------------------------------
// A loopback relay in front of the server whose server-to-browser direction can be held
// (the server's writes then back up as on a stalled link).

class Relay {
   constructor(port) {
      this.pairs = new Set();
      this.held = false;
      this.server = net.createServer((c) => {
         const s = net.connect(port, '127.0.0.1');
         const pair = { c, s };
         this.pairs.add(pair);
         c.setNoDelay(true); s.setNoDelay(true);
         c.pipe(s);
         s.pipe(c);
         if (this.held) s.pause();
         const end = () => { this.pairs.delete(pair); c.destroy(); s.destroy(); };
         c.on('error', end); s.on('error', end); c.on('close', end); s.on('close', end);
      });
   }
   listen() {
      return new Promise((resolve) => this.server.listen(0, '127.0.0.1', () => resolve(this.server.address().port)));
   }
   // The relay stops reading what the server writes: its socket buffers fill, then its writes wait.
   hold(on) {
      this.held = on;
      for (const { c, s } of this.pairs) {
         if (on) { s.unpipe(c); s.pause(); } else { s.pipe(c); s.resume(); }
      }
   }
   close() { for (const { c, s } of this.pairs) { c.destroy(); s.destroy(); } this.server.close(); }
}

async function open_listener(browser, url) {
   const page = await open_page(browser, url, { start: true });
   await need(page, () => rxui_page.audio && rxui_page.audio.stats.playing && rxui_page.wf_lines > 3,
      'audio playing and waterfall lines', 20000, 'no audio or waterfall reaches the page', 50);
   return page;
}

// The worklet's state, the waterfall's, and whether the two are in step: the line on top of
// the waterfall was made with the audio frame being heard, within one frame either way. A line
// that is due is drawn at the next animation frame, and the waterfall may have made no line for
// some audio frames: two frames behind while the next line waits to be drawn is in step too.
const snapshot = (page) => page.evaluate(() => {
   const st = rxui_page.audio.stats, heard = rxui_page.heard_seq(), shown = rxui_page.wf_shown_seq;
   const next = rxui_page.wf_queue.length ? rxui_page.wf_queue[0].seq : -1;
   const lag = heard - shown;
   return { playing: st.playing, underruns: st.underruns, inside: st.underruns_inside, delay: st.sched_ms, arr_delay: st.delay_ms, target: st.target_ms,
      jitter: st.jitter_ms, fill: st.fill * 1000, drops: st.drops, gaps: st.gaps, heard, wf_seq: shown, wf_next: next,
      wf_queue: rxui_page.wf_queue.length, wf_lines: rxui_page.wf_lines,
      in_step: heard >= 0 && shown >= 0 && (Math.abs(lag) <= 1 || (lag === 2 && next >= 0 && next <= heard)), now: Date.now() };
});

// Waits for the delay to settle: two seconds of per-100 ms readings within 20 ms.
async function settled_delay(page) {
   const xs = [];
   const end = Date.now() + 30000;
   while (Date.now() < end) {
      const s = await snapshot(page);
      if (s.playing && isFinite(s.delay)) xs.push(s.delay); else xs.length = 0;
      if (xs.length >= 20) {
         const w = xs.slice(-20);
         if (Math.max(...w) - Math.min(...w) < 20) return w.reduce((a, b) => a + b) / w.length;
      }
      await sleep(100);
   }
   if (overloaded() && xs.length) {
      console.log(busy_note() + ': the delay did not settle, taking its mean');
      return xs.reduce((a, b) => a + b) / xs.length;
   }
   throw new Error('the audio delay did not settle');
}

// ---------------------------------------------------------------------------------------

const cases = {};

const CARRIER_KHZ = 10000;
const carrier_scene = { noise_dbm: -125, signals: [{ kind: 'carrier', freq_khz: CARRIER_KHZ, dbm: -60 }] };

cases.TuneToEar = async ({ url, browser }) => {
   // USB 1 kHz below the carrier: a 1 kHz tone; 10 kHz above it: the carrier is outside.
   const on_khz = CARRIER_KHZ - 1, off_khz = CARRIER_KHZ + 10;
   const page = await open_listener(browser, url + '?f=' + on_khz + 'usb');
   await settled_delay(page);
   const level = (khz) => page.evaluate(async (f) => {
      rxui_page.set_freq(f);
      await new Promise((r) => setTimeout(r, 700));
      const { data } = await rxui_page.audio.tap(4096);
      let e = 0; for (const v of data) e += v * v;
      return Math.sqrt(e / data.length);
   }, khz);
   const on = await level(on_khz), off = await level(off_khz);
   console.log('levels: carrier ' + on.toFixed(4) + ' rms, without ' + off.toFixed(4) + ' rms');
   check(on > 4 * off && on > 0.01, 'the carrier is heard well above what is left without it');
   const thr = Math.sqrt(on * off);
   const tries = async (n) => {
      const lat = [], dev = [];
      for (let i = 0; i < n; i++) {
         const going_on = i % 2 === 0;
         const r = await page.evaluate(async ({ f, thr, rising }) => {
            const p = rxui_page.audio.probe(thr, rising);
            const t0 = Date.now();
            rxui_page.set_freq(f);
            const m = await Promise.race([p, new Promise((r) => setTimeout(() => r(null), 3000))]);
            return m ? { dt: m.t - t0, device: rxui_page.audio.device_latency * 1000 } : null;
         }, { f: going_on ? on_khz : off_khz, thr, rising: going_on });
         check(r, 'try ' + i + ': the change reached the output');
         lat.push(r.dt);
         dev.push(r.device);
         await sleep(250 + (i * 37) % 120);               // a new phase against the block clock each time
      }
      return { lat, dev };
   };
   let busy = overloaded();
   const { lat, dev } = await tries(50);
   busy = busy || overloaded();
   const p50 = pct(lat, 50), p95 = pct(lat, 95);
   console.log('tune-to-ear over 50 tries: p50 ' + ms(p50) + ', p95 ' + ms(p95) + ', min ' + ms(Math.min(...lat)) +
      ', max ' + ms(Math.max(...lat)) + '; the output device adds ' + ms(pct(dev, 50)));
   const st = await snapshot(page);
   console.log('jitter buffer: target ' + ms(st.target) + ', jitter ' + ms(st.jitter) + ', delay ' + ms(st.delay));
   if (busy) console.log(busy_note());
   else check(p95 < 150, 'p95 ' + ms(p95) + ' is under 150 ms');
   // For comparison: the compressed stream (four blocks a frame), which listeners from
   // outside the receiver's network get.
   await page.evaluate(() => { rxui_page.compression = 1; rxui_page.snd.send('SET compression=1'); });
   await sleep(1500);
   const c = await tries(20);
   console.log('compressed, 20 tries: p50 ' + ms(pct(c.lat, 50)) + ', p95 ' + ms(pct(c.lat, 95)));
   // Its frame fills over four blocks and the jitter buffer holds a whole frame: a figure
   // to report, held only to a bound that catches a stream gone wrong.
   if (!busy && !overloaded()) check(pct(c.lat, 95) < 1000, 'compressed: p95 under a second');
   check(page.problems.length === 0, 'no page errors: ' + page.problems.join('; '));
};

cases.StallRecovers = async ({ url, browser, relay }) => {
   const page = await open_listener(browser, url + '?f=' + (CARRIER_KHZ - 1) + 'usb');
   const settled = await settled_delay(page);
   await until(async () => (await snapshot(page)).in_step, 'audio and waterfall in step before the stall', 5000);
   const before = await snapshot(page);
   const results = [];
   let busy = overloaded();
   for (let round = 0; round < 3; round++) {
      relay.hold(true);
      await sleep(2000);
      const t_resume = Date.now();
      relay.hold(false);
      // Back in step: playing, the delay back at what the jitter buffer aims at (within 30 ms),
      // the waterfall line on top made with the frame heard, and so for half a second.
      let ok_since = 0, s;
      const trace = [];
      const end = t_resume + 5000;
      for (;;) {
         s = await snapshot(page);
         const ok = s.playing && Math.abs(s.delay - s.target) < 30 && s.in_step;
         trace.push([s.now - t_resume, s.playing ? 'playing' : 'stopped', ms(s.delay), ms(s.target), s.in_step ? 'in step' : 'out of step',
            s.heard, s.wf_seq, s.wf_next, s.drops, s.gaps, ms(s.fill)].join(' '));
         if (ok && !ok_since) ok_since = s.now;
         if (!ok) ok_since = 0;
         if (ok_since && s.now - ok_since >= 500) break;
         check(s.now < end, 'round ' + round + ': back in step within 5 s (last: ' + JSON.stringify(s) + ')');
         await sleep(20);
      }
      results.push(ok_since - t_resume);
      // What held it up: time after the link came back, audio, delay, target, waterfall, the
      // frame heard, the line on top and the next one, skips, gaps, buffer fill.
      if (ok_since - t_resume >= 1000) console.log(trace.join('\n'));
      busy = busy || overloaded();
      console.log('round ' + round + ': in step ' + ms(ok_since - t_resume) + ' after the link came back; delay ' +
         ms(s.delay) + ' (target ' + ms(s.target) + ', settled before ' + ms(settled) + '), skipped ' + s.drops + ' times, ' + s.gaps + ' gaps');
      await sleep(1500);
   }
   if (busy) console.log(busy_note());
   else check(Math.max(...results) < 1000, 'every recovery within 1 s (' + results.map(ms).join(', ') + ')');
   const after = await snapshot(page);
   if (!busy) check(after.underruns - before.underruns <= 3, 'one underrun per stall at most');
};

cases.DelayHoldsTenMinutes = async ({ url, browser, minutes }) => {
   const page = await open_listener(browser, url + '?f=' + (CARRIER_KHZ - 1) + 'usb');
   const settled = await settled_delay(page);
   const t_end = Date.now() + minutes * 60000;
   let lo = Infinity, hi = -Infinity, n = 0, worst = 0, off_target = 0, last = null, busy = false;
   while (Date.now() < t_end) {
      await sleep(1000);
      const s = await snapshot(page);
      last = s;
      busy = busy || overloaded();
      lo = Math.min(lo, s.delay); hi = Math.max(hi, s.delay); n++;
      worst = Math.max(worst, Math.abs(s.delay - settled));
      if (s.playing) off_target = Math.max(off_target, Math.abs(s.delay - s.target));
      if (n % 60 === 0) console.log('minute ' + n / 60 + ': delay ' + ms(s.delay) + ', target ' + ms(s.target) +
         ', jitter ' + ms(s.jitter) + ', underruns ' + s.underruns);
   }
   console.log('delay over ' + minutes + ' min: settled ' + ms(settled) + ', range ' + ms(lo) + ' .. ' + ms(hi) +
      ', farthest ' + ms(worst) + ' from it, ' + ms(off_target) + ' from the target; underruns ' + last.underruns +
      ', skips ' + last.drops);
   // The delay stays where it settled unless this machine is overloaded: then the frames' own
   // jitter moves the buffer's target, as it should, and underruns restart it late.
   if (busy) console.log(busy_note());
   else check(worst <= 50 && off_target <= 50, 'the delay stays within 50 ms of where it settled (farthest ' + ms(worst) +
      ', ' + ms(off_target) + ' from the target)');
};

// A stand-in for the label layer: 2,000 labels laid out on every scale drawing, with text
// measured and overlaps pushed to further rows, as a label layer must.
function install_label_load(n) {
   const labels = [];
   for (let i = 0; i < n; i++) labels.push({ khz: 100 + (i * 29989.7 / n) % 29900, text: 'STATION ' + i + ' ' + (i * 7919 % 1000) });
   const draw = rxui_page.draw_scale;
   rxui_page.label_layout_ms = [];
   rxui_page.draw_scale = function () {
      draw.apply(this, arguments);
      const t0 = performance.now();
      const c = document.getElementById('rxui-scale'), g = c.getContext('2d');
      g.font = '10px sans-serif';
      const rows = [[], [], []];
      const sorted = labels.map((l) => ({ l, x: rxui_page.khz_to_px(l.khz) * c.width / 1024 })).sort((a, b) => a.x - b.x);
      for (const { l, x } of sorted) {
         const w = g.measureText(l.text).width;
         for (const row of rows) {
            const last = row[row.length - 1];
            if (!last || last.x + last.w + 4 < x) { row.push({ x, w, l }); break; }
         }
      }
      rows.forEach((row, k) => { for (const r of row) if (r.x >= -r.w && r.x < c.width) g.fillText(r.l.text, r.x, 22 + k * 9); });
      rxui_page.label_layout_ms.push(performance.now() - t0);
      if (rxui_page.label_layout_ms.length > 1000) rxui_page.label_layout_ms.shift();
   };
}

cases.LoadNoUnderrun = async ({ url, browser, minutes }) => {
   const page = await open_listener(browser, url + '?f=' + (CARRIER_KHZ - 1) + 'usb');
   // The page's own label layer, with the server's 2,000 labels (a stand-in layer where the
   // page has none).
   const layer = await page.evaluate(() => !!window.rxui_dx);
   if (layer) {
      // Every label of the view to the page, not the thinned-out set of a wide view.
      await page.evaluate(() => { rxui_dx.anti_clutter = 0; rxui_dx.request(); });
      const n = await until(() => page.evaluate(() => rxui_dx.labels.length >= 1900 && rxui_dx.labels.length),
         'the labels of the whole band on the page', 15000).catch(() => 0);
      console.log('labels: the page\'s label layer with the server\'s 2,000 labels (' + n + ' in the whole-band view)');
      check(n > 0, 'the labels reach the page');
      await page.evaluate(() => {
         rxui_page.label_layout_ms = [];
         const draw = rxui_dx.draw;
         rxui_dx.draw = function () {
            const t0 = performance.now();
            draw.apply(this, arguments);
            rxui_page.label_layout_ms.push(performance.now() - t0);
            if (rxui_page.label_layout_ms.length > 1000) rxui_page.label_layout_ms.shift();
         };
      });
   } else {
      await page.evaluate(install_label_load, 2000);
      console.log('labels: no label layer in the page; 2,000 stand-in labels are laid out on each scale drawing');
   }
   await page.evaluate(() => { rxui_page.speed = 4; rxui_page.wf.send('SET wf_speed=4'); });
   await settled_delay(page);
   // Main-thread stalls and input delay while the load runs.
   await page.evaluate(() => {
      rxui_page.load = { long: 0, long_ms: 0, lag_max: 0, key_delay: [] };
      new PerformanceObserver((l) => { for (const e of l.getEntries()) { rxui_page.load.long++; rxui_page.load.long_ms = Math.max(rxui_page.load.long_ms, e.duration); } })
         .observe({ entryTypes: ['longtask'] });
      let last = performance.now();
      setInterval(() => { const now = performance.now(); rxui_page.load.lag_max = Math.max(rxui_page.load.lag_max, now - last - 50); last = now; }, 50);
      document.addEventListener('keyup', (e) => { if (e.key === 'F9') rxui_page.load.key_delay.push(performance.now() - e.timeStamp); });
      // The zoom sweep: in and out, a step every 150 ms. Up to zoom 9: beyond it one line's
      // samples take longer than a frame at top speed, and a zoom step waits for a whole
      // fresh capture (old samples would show the old frequency), so the server itself
      // sends fewer lines there.
      let z = 0, dir = 1;
      const z_max = Math.min(rxui_page.zoom_max, 9);
      rxui_page.load.sweep = setInterval(() => {
         z += dir; if (z >= z_max) dir = -1; if (z <= 0) dir = 1;
         rxui_page.send_zoom(z, 10000);
         rxui_page.draw_scale();
      }, 150);
   });
   // The jitter buffer first learns what the loaded page and machine do to the frames' timing.
   await sleep(20000);
   const s0 = await snapshot(page);
   console.log('after 20 s under load: target ' + ms(s0.target) + ', jitter ' + ms(s0.jitter) + ', underruns ' + s0.underruns);
   const t_end = Date.now() + minutes * 60000;
   let lines0 = s0.wf_lines, min_rate = Infinity, busy = false;
   let t_prev = Date.now();
   while (Date.now() < t_end) {
      await sleep(5000);
      await page.keyboard.press('F9');
      const s = await snapshot(page);
      const now = Date.now();
      const rate = (s.wf_lines - lines0) / ((now - t_prev) / 1000);
      min_rate = Math.min(min_rate, rate);
      lines0 = s.wf_lines; t_prev = now;
      busy = busy || overloaded();
      const lost = s.underruns - s0.underruns, inside = s.inside - s0.inside;
      const when = ((now - (t_end - minutes * 60000)) / 1000).toFixed(0) + ' s; ' + JSON.stringify(s);
      // None at all unless this machine is overloaded (then frames come late from the server
      // itself, before the page has any part in it: the count tells those apart).
      if (!busy) check(lost === 0 && inside === 0, 'no audio underrun under load (' + lost + ' after ' + when + ')');
      if (!busy) check(s.wf_queue < 48, 'the waterfall keeps up (' + s.wf_queue + ' lines waiting)');
   }
   const load = await page.evaluate(() => {
      clearInterval(rxui_page.load.sweep);
      const l = rxui_page.label_layout_ms.slice().sort((a, b) => a - b);
      return { ...rxui_page.load, layout_p50: l[Math.floor(l.length / 2)], layout_max: l[l.length - 1], layouts: l.length };
   });
   const s = await snapshot(page);
   if (busy) console.log(busy_note());
   console.log('under load for ' + minutes + ' min: underruns ' + (s.underruns - s0.underruns) + ' (lost in the browser ' +
      (s.inside - s0.inside) + '), waterfall at least ' +
      min_rate.toFixed(1) + ' lines/s, label layout p50 ' + ms(load.layout_p50) + ' max ' + ms(load.layout_max) +
      ', long tasks ' + load.long + ' (longest ' + ms(load.long_ms) + '), timer lag max ' + ms(load.lag_max) +
      ', key to handler max ' + ms(Math.max(0, ...load.key_delay)) + '; audio delay ' + ms(s.delay) + ', target ' + ms(s.target));
   if (!busy) check(min_rate > 20, 'the waterfall stays near 23 lines/s (' + min_rate.toFixed(1) + ')');
};

const timeouts = { TuneToEar: 150, StallRecovers: 150, DelayHoldsTenMinutes: 780, LoadNoUnderrun: 500 };
const default_minutes = { DelayHoldsTenMinutes: 10, LoadNoUnderrun: 5 };

const minutes = Number(process.argv[3] || default_minutes[process.argv[2]] || 0);
process.exitCode = await run_case(cases, {
   // The measured FFT plans the server ships with: these figures are the listener's own.
   server: (name) => ({
      prefix: 'sondrel-latency-', scene: carrier_scene, env: { SONDREL_EXIT_PAUSE_MS: '0', SONDREL_FFTW_ESTIMATE: '0' }, log_keep: 20000, poll_ms: 50,
      files: name === 'LoadNoUnderrun' ? { 'root/config/dx.json': dx_fixture(2000) } : {},
   }),
   open: async (server) => {
      // Only the stall needs the relay: its hops run on this process's event loop, beside the
      // browser's control channel, and would add delays of their own to every other figure.
      if (process.argv[2] !== 'StallRecovers') return { relay: null, url: server.url, minutes };
      const relay = new Relay(server.port);
      return { relay, url: 'http://127.0.0.1:' + await relay.listen() + '/', minutes };
   },
   close: ({ relay }) => relay && relay.close(),
   watchdog_ms: (name) => (timeouts[name] + (minutes - (default_minutes[name] || 0)) * 60) * 1000,
   browser_args: [...BROWSER_ARGS, '--disable-background-timer-throttling', '--disable-renderer-backgrounding'],
   log_lines: 30,
});
