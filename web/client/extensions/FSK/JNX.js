// NAVTEX: SITOR-B text from audio, cut into messages at "ZCZC B1B2B3B4" and "NNNN"
// (B1 the station, B2 the subject, B3B4 the serial number). Loads in the page and in node.
'use strict';

const jnx_req = typeof module !== 'undefined' ? require : null;
const jnx_fsk = jnx_req ? jnx_req('./FSK_async.js') : window;
const jnx_476 = jnx_req ? jnx_req('./CCIR476.js') : window;

const NAVTEX_SUBJECTS = {
   A: 'navigational warning', B: 'meteorological warning', C: 'ice report', D: 'search and rescue, piracy',
   E: 'meteorological forecast', F: 'pilot service', G: 'AIS', H: 'LORAN', I: 'spare', J: 'SATNAV',
   K: 'other navaid', L: 'navigational warning (more)', T: 'test', V: 'special service', W: 'special service',
   X: 'special service', Y: 'special service', Z: 'no message on hand',
};

class NavtexMessages {
   // on_message({ station, subject, subject_name, serial, text, errors }) for each complete one.
   constructor(on_message) { this.on_message = on_message; this.tail = ''; this.msg = null; }
   push(c) {
      this.tail = (this.tail + c).slice(-16);
      if (this.msg) {
         this.msg.text += c;
         if (this.msg.text.endsWith('NNNN')) {
            const m = this.msg;
            this.msg = null;
            m.text = m.text.slice(0, -4).replace(/\r/g, '').replace(/^\n+|\n+$/g, '');
            m.errors = (m.text.match(/_/g) || []).length;
            this.on_message(m);
         } else if (this.msg.text.length > 20000) this.msg = null;  // never closed: drop it
         return;
      }
      const h = /ZCZC ([A-Z])([A-Z])(\d\d)[\r\n]$/.exec(this.tail);
      if (h) this.msg = { station: h[1], subject: h[2], subject_name: NAVTEX_SUBJECTS[h[2]] || '?', serial: h[3], text: '' };
   }
}

// Audio to SITOR-B characters: 100 Bd, 170 Hz shift around `center`.
class SitorBAudio {
   constructor({ rate, center, shift = 170, baud = 100 }, on_char, on_state) {
      this.demod = new jnx_fsk.FSKDemod({ rate, center, shift, baud });
      this.sitor = new jnx_476.SitorBDecoder(on_char, on_state);
      this.clock = new jnx_fsk.SyncClock({ rate, baud }, (b) => this.sitor.push(b));
      this.buf = new Float32Array(0);
   }
   process(x) {
      if (this.buf.length < x.length) this.buf = new Float32Array(x.length);
      const d = this.demod.process(x, this.buf);
      for (let n = 0; n < x.length; n++) this.clock.push(d[n]);
   }
}

const jnx = { NAVTEX_SUBJECTS, NavtexMessages, SitorBAudio };
if (typeof module !== 'undefined') module.exports = jnx;
else Object.assign(window, jnx);
