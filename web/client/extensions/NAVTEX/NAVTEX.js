// NAVTEX panel: SITOR-B decoded in the page from the channel's audio, the running text and
// the messages it holds (station, subject, serial number), newest first. The decoders and
// the audio tap are the FSK extension's.
'use strict';

(function () {
   const MAX_MSGS = 50;

   // The FSK panel's script brings the shared helpers.
   function helpers() {
      if (window.fsk_page) return Promise.resolve(window.fsk_page);
      return new Promise((resolve, reject) => {
         const s = norva.make('script', { src: 'extensions/FSK/FSK.js' });
         s.onload = () => (window.fsk_page ? resolve(window.fsk_page) : reject(new Error('FSK helpers missing')));
         s.onerror = () => reject(new Error('cannot load the FSK decoders'));
         document.head.append(s);
      });
   }

   const navtex = {
      ext: null, ui: {}, dec: null, msgs: null, rate: 0, untap: null, center: 0, typed: false, page: null,

      open(ext) {
         this.ext = ext;
         this.typed = false;
         ext.title('NAVTEX');
         helpers().then((page) => {
            if (this.ext !== ext) return;
            this.page = page;
            this.center = page.center_of(ext.tuning());
            this.build(ext.body);
            return page.load().then(() => {
               if (this.ext !== ext) return;
               this.untap = page.tap(this.ext, (x, rate) => this.audio(x, rate));
               this.state('searching');
            });
         }).catch((e) => ext.body.append(norva.make('div', { class: 'ext-panel-note', text: e.message })));
      },

      audio(x, rate) {
         if (!this.dec || rate !== this.rate) { this.rate = rate; this.restart(); }
         this.dec.process(x);
      },

      restart() {
         if (!this.rate) return;
         this.msgs = new NavtexMessages((m) => this.message(m));
         this.dec = new SitorBAudio({ rate: this.rate, center: this.center }, (c) => {
            if (c !== '\r') this.page.append(this.ui.text, c, c === '_' ? 'fsk-err' : null);
            this.msgs.push(c);
         }, (on) => this.state(on ? 'phased' : 'searching'));
      },

      state(t) { if (this.ui.state) this.ui.state.textContent = t; },

      message(m) {
         const M = norva.make, list = this.ui.list;
         const head = M('div', { class: 'navtex-head' },
            M('b', { text: m.station + m.subject + m.serial }),
            M('span', { text: ' ' + m.subject_name + ', ' + new Date().toISOString().slice(11, 16) + ' UTC' +
               (m.errors ? ', ' + m.errors + (m.errors === 1 ? ' character lost' : ' characters lost') : '') }));
         list.prepend(M('div', { class: 'navtex-msg', 'data-id': m.station + m.subject + m.serial }, head,
            M('div', { class: 'navtex-body', text: m.text })));
         while (list.childElementCount > MAX_MSGS) list.lastChild.remove();
         this.ui.count.textContent = String(list.childElementCount);
      },

      tune(tuning) {
         if (!this.ext || this.typed || !this.page) return;
         const c = this.page.center_of(tuning);
         if (c === this.center) return;
         this.center = c;
         if (this.ui.center) this.ui.center.value = c;
         this.restart();
      },

      msg(name) {
         if (name === 'test_done') this.state('test recording done');
         else if (name === 'test_none') this.state('no test recording');
      },

      build(body) {
         const M = norva.make, u = this.ui;
         u.state = M('b', { id: 'navtex-state', text: 'loading' });
         u.count = M('b', { id: 'navtex-count', text: '0' });
         u.text = M('div', { class: 'fsk-text navtex-text', id: 'navtex-text' });
         u.list = M('div', { class: 'navtex-list', id: 'navtex-list', 'aria-live': 'polite' });
         u.center = M('input', { type: 'number', id: 'navtex-center', min: 200, max: 4000, step: 5, value: this.center,
            class: 'fsk-center', title: 'the audio frequency between the two tones (Hz)' });
         u.center.addEventListener('change', () => {
            const v = Number(u.center.value);
            if (!(v >= 200 && v <= 4000)) { u.center.value = this.center; return; }
            this.center = Math.round(v); this.typed = true; this.restart();
         });
         const clear = w3.button(w3.icon('eraser'), 'norva-btn-small', () => { u.text.textContent = ''; u.list.textContent = ''; u.count.textContent = '0'; }, 'clear');
         const test = w3.button('Test', 'norva-btn-small', () => { this.ext.send('SET test'); this.state('test recording'); },
            'decode the receiver\'s test recording');
         test.id = 'navtex-test';
         const freqs = this.page.freq_menu(this.ext, 'navtex-freqs', 'extensions/NAVTEX/NAVTEX_freq_menus.cjson', () => {
            this.typed = false;
            this.center = this.page.center_of(this.ext.tuning());
            u.center.value = this.center;
            this.restart();
         });
         body.append(M('div', { class: 'fsk-status' }, M('span', {}, 'state ', u.state), M('span', {}, 'messages ', u.count)),
            u.list, u.text,
            M('div', { class: 'fsk-row' }, M('label', { class: 'fsk-label', for: 'navtex-center' }, 'centre'), u.center,
               M('span', { class: 'fsk-label' }, 'Hz'), clear, test, freqs));
      },

      close() {
         if (this.untap) this.untap();
         this.untap = null; this.dec = null; this.rate = 0; this.ext = null; this.ui = {};
      },
   };

   if (window.extint) extint.register('NAVTEX', navtex);
})();
