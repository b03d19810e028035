// The time-code panel's decoders (web/client/extensions/timecode/) in node, without a
// browser or a server, on each station's code made by tests/browser/timecode_signals.mjs
// from the published formats: every minute (or BPC frame) decodes to the date and time sent.
//   node timecode_decoders_test.mjs CASE
// Exit 0 pass, 1 fail.
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import * as gen from './timecode_signals.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
const dir = path.join(here, '../../web/client/extensions/timecode');
const tc = require(path.join(dir, 'timecode.js'));
for (const f of ['dcf77', 'tdf', 'msf', 'rus', 'wwvb', 'jjy', 'bpc']) require(path.join(dir, f + '.js'));

const text = (t) => tc.tc_text(t);

// Plays `minutes` minutes from t (after `lead_s` seconds of plain carrier) in blocks of 512
// bytes, as the server sends them; returns the decoded times as text.
function decode(name, t, minutes, opts = {}) {
   const got = [];
   const d = new tc.TcDecoder(tc.stations[name], (x) => got.push(text(x)));
   const b = gen.bytes_of(gen.envelope(name, t, minutes, { lead_s: opts.lead_s ?? 3 }), opts.snr_db ?? 25, opts.seed ?? 1);
   for (let i = 0; i < b.length; i += 512) d.feed(b.subarray(i, i + 512));
   return got;
}

// Times that the station sent in minutes 0..n-1 from t, as text.
function sent(name, t, n) {
   const v = [];
   for (let k = 0; k < n; k++) v.push(...gen.sent_times(name, gen.minute_after(t, k)).map(text));
   return v;
}

function check_station(name, t, minutes, opts) {
   const got = decode(name, t, minutes, opts), want = sent(name, t, minutes);
   // The first minute goes to finding the marks and the frame, and the last one's closing
   // mark is never sent: every minute between them must decode.
   const per = name === 'bpc' ? 3 : 1;
   const missing = want.slice(per, -per).filter((w) => !got.includes(w));
   const wrong = got.filter((g) => !want.includes(g));
   console.log(name + ': decoded ' + JSON.stringify(got));
   if (missing.length || wrong.length || !got.length)
      throw new Error(name + ': missing ' + JSON.stringify(missing) + ' wrong ' + JSON.stringify(wrong));
}

const start = { y: 2026, mo: 12, d: 31, h: 23, mi: 57, dow: 4, summer: false };  // across a year's end
const summer = { y: 2024, mo: 2, d: 28, h: 11, mi: 58, dow: 3, summer: true };    // a leap day, noon
const spring = { y: 2027, mo: 3, d: 1, h: 9, mi: 58, dow: 1, summer: true };

const cases = {};
for (const name of gen.STATIONS) {
   const key = name.toUpperCase() === name ? name : name.charAt(0).toUpperCase() + name.slice(1);
   cases[key + 'DecodesTheSentTime'] = () => {
      // A quarter of an hour: a panel stays open for hours, and the stream's scale must
      // hold as long (it once shrank until every station stopped after 3-8 minutes).
      check_station(name, start, 15);
      check_station(name, summer, 4, { seed: 7, snr_db: 20 });
      check_station(name, spring, 4, { seed: 5, snr_db: 22, lead_s: 2 });
   };
}

const name = process.argv[2];
if (!cases[name]) {
   console.error('cases: ' + Object.keys(cases).join(' '));
   process.exit(1);
}
try {
   await cases[name]();
   console.log('PASS ' + name);
   process.exit(0);
} catch (e) {
   console.error('FAIL ' + name + ': ' + (e && e.stack ? e.stack : e));
   process.exit(1);
}
