// The page's FSK decoders (web/client/extensions/FSK/) in node, without a browser or a
// server, on audio made elsewhere: minimodem's RTTY, and our generators (fsk_signals.mjs,
// written from the standards) for SITOR-B/NAVTEX, DSC and Selcall.
//   node fsk_decoders_test.mjs CASE
// Exit 0 pass, 1 fail, 77 skipped.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import * as gen from './fsk_signals.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
const fsk_dir = path.join(here, '../../web/client/extensions/FSK');
const { RTTYDecoder } = require(path.join(fsk_dir, 'FSK_async.js'));
const { SitorBAudio, NavtexMessages } = require(path.join(fsk_dir, 'JNX.js'));
const { DSCAudio } = require(path.join(fsk_dir, 'DSC.js'));
const { SelcallDecoder } = require(path.join(fsk_dir, 'Selcall.js'));

function rows(table, fn) {
   const bad = [];
   for (const r of table) {
      const why = fn(r);
      if (why) bad.push(JSON.stringify(r) + ': ' + why);
   }
   return bad.length ? bad.join('\n  ') : null;
}

// Feeds a decoder in blocks of the page's tap size.
function feed(dec, x, block = 2048) {
   for (let i = 0; i < x.length; i += block) dec.process(x.subarray(i, i + block));
}

const cases = {};

// minimodem's RTTY (45.45 Bd, 170 Hz shift) at its rate and resampled to the page's usual
// rates, clean and in noise, with figures and letter shifts.
cases.RttyFromMinimodem = () => {
   try { execFileSync('minimodem', ['--help'], { stdio: 'ignore' }); } catch (e) {
      if (e.code === 'ENOENT') return 'SKIP minimodem is not installed';
   }
   const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'fsk-test-'));
   try {
      return rows([
         { text: 'RYRYRY CQ CQ DE DL0ABC DL0ABC K', rate: 48000, noise: 0 },
         { text: 'WX 1200Z: WIND 270/15, VIS 10KM. QNH 1013?', rate: 12000, noise: 0.1 },
         { text: 'THE QUICK BROWN FOX JUMPS OVER THE LAZY DOG 0123456789', rate: 44100, noise: 0.25 },
      ], ({ text, rate, noise }) => {
         const file = path.join(dir, 'rtty.wav');
         execFileSync('minimodem', ['--tx', 'rtty', '-R', String(rate), '-f', file], { input: text + '\n' });
         const w = gen.read_wav16(fs.readFileSync(file));
         if (w.rate !== rate) return 'minimodem wrote ' + w.rate + ' Hz';
         // A lead-in of noise, so that the decoder starts from nothing as on air.
         const x = new Float32Array(rate + w.x.length);
         x.set(w.x, rate);
         gen.add_noise(x, noise, 7);
         let out = '';
         const center = 1500;  // minimodem's RTTY tones sit 85 Hz either side of it
         feed(new RTTYDecoder({ rate, center }, (c) => { out += c; }), x);
         return out.includes(text) ? null : 'decoded ' + JSON.stringify(out);
      });
   } finally { fs.rmSync(dir, { recursive: true, force: true }); }
};

// A NAVTEX message in SITOR-B, either keying polarity, in noise, and with a unit of every
// DX copy of a stretch of characters inverted (the RX copies carry it).
cases.SitorBNavtexMessage = () => {
   const body = 'NAVAREA I 123/26\r\nDOVER STRAIT. BUOY 51-02.5N 001-30.0E UNLIT.\r\nCANCEL 122/26.';
   const txt = gen.navtex_text('G', 'A', 7, body);
   return rows([
      { b_high: false, noise: 0, hole: false },
      { b_high: true, noise: 0.35, hole: false },
      { b_high: false, noise: 0.1, hole: true },
   ], ({ b_high, noise, hole }) => {
      const rate = 12000, baud = 100;
      const bits = gen.sitor_b_bits(txt);
      // 16 phasing pairs come first; character i has its DX copy in slot 32 + 2i.
      if (hole) for (let i = 20; i < 40; i++) bits[7 * (32 + 2 * i) + 2] ^= 1;
      const x = gen.add_noise(gen.fsk_audio(bits, { rate, baud, b_high }), noise, 3);
      const got = [];
      const msgs = new NavtexMessages((m) => got.push(m));
      feed(new SitorBAudio({ rate, center: 1500 }, (c) => msgs.push(c)), x);
      if (got.length !== 1) return got.length + ' messages';
      const m = got[0], want = body.replace(/\r/g, '');
      if (m.station !== 'G' || m.subject !== 'A' || m.serial !== '07') return 'header ' + JSON.stringify(m);
      return m.text === want && m.errors === 0 ? null : 'text ' + JSON.stringify(m.text);
   });
};

// DSC calls: individual, all ships and distress-related formats; the error-check character
// is verified, and a call with a symbol lost in both copies says so.
cases.DscCalls = () => rows([
   { call: { format: 120, address: '002320010', category: 108, self: '211234560' }, noise: 0.2, want: { address: '002320010', self: '211234560', category_name: 'safety', ecc_ok: true } },
   { call: { format: 116, category: 110, self: '244660000', eos: 127 }, noise: 0.35, b_high: true, want: { format_name: 'all ships', self: '244660000', eos: 127, ecc_ok: true } },
   { call: { format: 120, address: '366123450', category: 100, self: '538009990', eos: 122 }, noise: 0, spoil: true, want: { ecc_ok: false } },
], ({ call, noise, b_high, want, spoil }) => {
   const rate = 12000, c = gen.dsc_call(call);
   // After 200 dot bits and 12 phasing slots, symbol j has its DX copy in slot 12 + 2j and its
   // RX copy in slot 17 + 2j: spoil the self-identity's second symbol (j = 9) in both.
   if (spoil) for (const slot of [30, 35]) c.bits[200 + 10 * slot + 3] ^= 1;
   const x = gen.add_noise(gen.fsk_audio(c.bits, { rate, center: 1700, b_high }), noise, 5);
   const calls = [];
   feed(new DSCAudio({ rate, center: 1700 }, (r) => calls.push(r)), x);
   if (calls.length !== 1) return calls.length + ' calls';
   for (const [k, v] of Object.entries(want)) if (calls[0][k] !== v) return k + ' is ' + JSON.stringify(calls[0][k]) + ' in ' + JSON.stringify(calls[0]);
   return null;
});

// Selcall in the CCIR, EEA and ZVEI sets, repeated digits by the repeat tone, two calls in a row.
cases.SelcallSequences = () => rows([
   { set: 'CCIR1', calls: ['12345'], noise: 0.05 },
   { set: 'CCIR1', calls: ['11223', '90909'], noise: 0.2 },
   { set: 'EEA', calls: ['55501'], noise: 0.1 },
   { set: 'ZVEI1', calls: ['90001', '24680'], noise: 0.2 },
], ({ set, calls, noise }) => {
   const rate = 12000;
   const parts = calls.map((d) => gen.selcall_audio(d, set, { rate }));
   const x = new Float32Array(parts.reduce((a, p) => a + p.length, 0) + rate);
   let k = 0;
   for (const p of parts) { x.set(p, k); k += p.length; }
   gen.add_noise(x, noise, 11);
   const got = [];
   feed(new SelcallDecoder({ rate, set }, (d) => got.push(d)), x);
   return JSON.stringify(got) === JSON.stringify(calls) ? null : 'got ' + JSON.stringify(got);
});

const name = process.argv[2];
if (!cases[name]) {
   console.error('unknown case ' + name + '; cases: ' + Object.keys(cases).join(' '));
   process.exit(2);
}
const err = cases[name]();
if (err && err.startsWith('SKIP ')) {
   console.log('SKIPPED ' + name + ': ' + err.slice(5));
   process.exitCode = 77;
} else {
   console.log((err ? 'FAIL ' : 'PASS ') + name + (err ? ':\n  ' + err : ''));
   process.exitCode = err ? 1 : 0;
}
