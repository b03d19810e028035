// HFDL panel: what the receiver's HFDL decoder program prints, as it comes, and the ground
// stations' frequencies to tune to (the tuning goes through the server, so the program's
// channel follows).
'use strict';

(function () {
   const MAX_TEXT = 20000;
   const freqs = [['', 'Frequencies\u2026'], ['8942', '8942 Shannon'], ['10081', '10081 Reykjavik'], ['11184', '11184 Santa Cruz'],
      ['13270', '13270 Shannon / Johannesburg'], ['13276', '13276 Riverhead'], ['17919', '17919 Krasnoyarsk'], ['21949', '21949 Barrow']];

   const hfdl = {
      ext: null, ui: {},

      open(ext) {
         this.ext = ext;
         ext.title('HFDL');
         this.build(ext.body);
      },

      msg(name, value) {
         switch (name) {
            case 'ready': this.ext.send('SET start'); this.ext.send('SET send_lowres_latlon'); this.state('starting the decoder program'); break;
            case 'program_started': this.state('decoder running'); break;
            case 'program_failed': this.state('the decoder program cannot be run (' + norva.decode(value) + ')', true); break;
            case 'program_ended': this.state('the decoder program ended (' + norva.decode(value) + ')', true); break;
            case 'chars': this.text(norva.decode(value)); break;
            case 'lowres_latlon': this.ui.pos.textContent = 'receiver near ' + norva.decode(value); break;
         }
      },

      state(t, bad) {
         this.ui.state.textContent = t;
         this.ui.state.classList.toggle('hfdl-bad', !!bad);
      },

      text(t) {
         const box = this.ui.text;
         const follow = box.scrollTop + box.clientHeight >= box.scrollHeight - 4;
         const last = box.lastChild;
         if (last && last.nodeType === Node.TEXT_NODE) last.appendData(t);
         else box.append(document.createTextNode(t));
         if (box.textContent.length > MAX_TEXT) box.textContent = box.textContent.slice(-MAX_TEXT / 2);
         if (follow) box.scrollTop = box.scrollHeight;
      },

      build(body) {
         const M = norva.make, u = this.ui;
         u.text = M('div', { id: 'hfdl-text', class: 'hfdl-text', 'aria-live': 'polite' });
         u.state = M('span', { id: 'hfdl-state', text: 'starting' });
         u.pos = M('span', { id: 'hfdl-pos' });
         const tune = w3.select('hfdl-freq', freqs, '', (v) => { if (v) this.ext.send('SET tune=' + v); }, 'tune to a ground station');
         const clear = w3.button(w3.icon('eraser'), 'norva-btn-small', () => { u.text.textContent = ''; }, 'clear the text');
         body.append(u.text, M('div', { class: 'hfdl-row' }, tune, clear, u.state, u.pos));
      },

      close() {
         if (this.ext) this.ext.send('SET stop');
         this.ext = null;
      },
   };

   if (window.extint) extint.register('HFDL', hfdl);
})();
