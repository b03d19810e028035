// Digital modes panel: the RSID transmissions the receiver's detector identifies on this
// channel (mode and audio frequency), and the receiver's test recording on request.
'use strict';

(function () {
   const digi = {
      ext: null, ui: {},
      open(ext) {
         this.ext = ext;
         ext.title('Digital modes (RSID)');
         const M = norva.make, u = this.ui;
         u.text = M('div', { class: 'digi-text', id: 'digi-text', 'aria-live': 'polite' });
         u.state = M('span', { class: 'digi-state', id: 'digi-state', text: 'waiting for the receiver' });
         const test = w3.button('Test', 'norva-btn-small', () => { ext.send('SET digi_test'); u.state.textContent = 'test recording'; },
            'play the receiver\'s test recording through the detector');
         test.id = 'digi-test';
         const clear = w3.button(w3.icon('eraser'), 'norva-btn-small', () => { u.text.textContent = ''; }, 'clear');
         ext.body.append(u.text, M('div', { class: 'digi-row' }, u.state, clear, test));
      },
      msg(name, value) {
         if (name === 'ready') {
            this.ext.send('SET digi_start');
            this.ui.state.textContent = 'listening for RSID';
         } else if (name === 'test_done' || name === 'test_none') {
            this.ui.state.textContent = name === 'test_done' ? 'test recording done, listening for RSID' : 'no test recording, listening for RSID';
         } else if (name === 'chars') {
            const t = norva.decode(value), box = this.ui.text;
            box.append(norva.make('div', { text: new Date().toISOString().slice(11, 19) + ' ' + t.trim() }));
            while (box.childElementCount > 200) box.firstChild.remove();
            box.scrollTop = box.scrollHeight;
         }
      },
      close() { if (this.ext) this.ext.send('SET digi_close'); this.ext = null; this.ui = {}; },
   };
   if (window.extint) extint.register('digi_modes', digi);
})();
