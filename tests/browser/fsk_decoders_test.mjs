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
const { CTCDecoder, ctc_decode } = require(path.join(fsk_dir, 'CTC.js'));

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

// Chinese telegraph code: every code of both books against the Unihan database itself, text
// around the groups, and figure groups sent in RTTY by minimodem decoded to characters.
cases.CtcGroupsToCharacters = () => {
   let unihan;
   try {
      unihan = execFileSync('bzcat', ['/usr/share/unicode/Unihan_OtherMappings.txt.bz2'], { maxBuffer: 1 << 28 }).toString();
   } catch (e) { return 'SKIP no Unihan database (Debian package unicode-data)'; }
   const books = { mainland: new Map(), taiwan: new Map() };
   for (const line of unihan.split('\n')) {
      const m = /^U\+([0-9A-F]+)\t(kMainlandTelegraph|kTaiwanTelegraph)\t(.+)$/.exec(line);
      if (!m) continue;
      for (const code of m[3].split(' ')) (m[2] === 'kTaiwanTelegraph' ? books.taiwan : books.mainland).set(code, String.fromCodePoint(parseInt(m[1], 16)));
   }
   const bad = [];
   for (const [book, codes] of Object.entries(books)) {
      if (codes.size < 7000) bad.push(book + ': only ' + codes.size + ' codes in Unihan');
      // Every code as its own group, in pieces of odd size as a decoder hands them on.
      const all = [...codes.keys()].sort();
      let got = '';
      const d = new CTCDecoder((t) => { got += t; }, { book });
      const text = all.join(' ') + '\n';
      for (let i = 0; i < text.length; i += 7) d.push(text.slice(i, i + 7));
      d.flush();
      const want = all.map((c) => codes.get(c)).join('') + '\n';
      if (got !== want) bad.push(book + ': all codes differ from Unihan at ' + [...got].findIndex((c, i) => c !== [...want][i]));
      for (let n = 0; n < 10000; n++) {
         const c = String(n).padStart(4, '0');
         if (!codes.has(c) && ctc_decode(c, book) !== c) { bad.push(book + ': ' + c + ' is not in the book but became ' + ctc_decode(c, book)); break; }
      }
   }
   const han = (c) => books.mainland.get(c);
   const err = rows([
      ['0022 0001 0002', han('0022') + han('0001') + han('0002')],
      ['ZCZC 0022  0948\r\n0001 NNNN', 'ZCZC ' + han('0022') + han('0948') + '\r\n' + han('0001') + ' NNNN'],
      ['12345 0001 999 0001', '12345 ' + han('0001') + ' 999 ' + han('0001')],
      ['A0001 0001B 00_1 0000 0001', 'A0001 0001B 00_1 0000 ' + han('0001')],
      ['WX 1200Z 0022.', 'WX 1200Z ' + han('0022') + '.'],
   ].map(([text, want]) => ({ text, want })), ({ text, want }) => {
      const got = ctc_decode(text);
      return got === want ? null : 'got ' + JSON.stringify(got);
   });
   if (err) bad.push(err);
   for (const book of ['', 'x', '__proto__', 'constructor']) {
      try { new CTCDecoder(() => {}, { book }); bad.push('book ' + JSON.stringify(book) + ' taken'); } catch (e) { /* refused */ }
   }
   let minimodem = true;
   try { execFileSync('minimodem', ['--help'], { stdio: 'ignore' }); } catch (e) { if (e.code === 'ENOENT') minimodem = false; }
   if (minimodem && !bad.length) {
      const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ctc-test-'));
      try {
         const rate = 12000, file = path.join(dir, 'ctc.wav');
         const codes = ['0022', '0948', '0001', '2429', '1129', '7193'];
         execFileSync('minimodem', ['--tx', 'rtty', '-R', String(rate), '-f', file], { input: 'XINHUA ' + codes.join(' ') + ' END\n' });
         const w = gen.read_wav16(fs.readFileSync(file));
         const x = new Float32Array(rate + w.x.length);
         x.set(w.x, rate);
         gen.add_noise(x, 0.1, 5);
         let out = '';
         const ctc = new CTCDecoder((t) => { out += t; });
         feed(new RTTYDecoder({ rate, center: 1500 }, (c) => ctc.push(c)), x);
         ctc.flush();
         const want = 'XINHUA ' + codes.map(han).join('') + ' END';
         if (!out.includes(want)) bad.push('RTTY: decoded ' + JSON.stringify(out) + ', want ' + JSON.stringify(want));
      } finally { fs.rmSync(dir, { recursive: true, force: true }); }
   }
   return bad.length ? bad.join('\n  ') : null;
};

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
