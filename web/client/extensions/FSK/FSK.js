// FSK decoder panel: RTTY, SITOR-B, DSC and Selcall decoded in the page from the channel's
// audio as it plays (the decoders are FSK_async.js, CCIR476.js, JNX.js, DSC.js, Selcall.js),
// text in Chinese telegraph code shown as characters on request (CTC.js), with the tone centre taken from the passband unless typed, and the receiver's test
// recording on request. Also the helpers NAVTEX's panel shares: the decoders' scripts and
// the audio tap.
'use strict';

(function () {
   const DIR = 'extensions/FSK/';
   const SCRIPTS = ['BiQuadraticFilter.js', 'FSK_async.js', 'CCIR476.js', 'JNX.js', 'DSC.js', 'Selcall.js',
      'CTC_dict.js', 'CTC.js'];
   const MAX_TEXT = 8000;
   const CTC_BOOK_NAMES = [['', 'plain'], ['mainland', 'CTC mainland'], ['taiwan', 'CTC Taiwan']];

   const fsk_page = {
      scripts: null,
      // The decoders' scripts, one after the other (each needs the ones before).
      load() {
         if (!this.scripts) {
            this.scripts = SCRIPTS.reduce((p, f) => p.then(() => new Promise((resolve, reject) => {
               if (document.querySelector('script[data-fsk="' + f + '"]')) { resolve(); return; }
               const s = norva.make('script', { src: DIR + f, 'data-fsk': f });
               s.onload = resolve;
               s.onerror = () => reject(new Error('cannot load ' + f));
               document.head.append(s);
            })), Promise.resolve());
            this.scripts.catch(() => { this.scripts = null; });
         }
         return this.scripts;
      },
      // Calls on_block(samples, rate) with the channel's audio once the page plays it (ext:
      // the panel's extension context); returns a stop function.
      tap(ext, on_block) {
         let node = null, stopped = false, timer = 0;
         const attach = async () => {
            const a = ext.audio();
            if (stopped) return;
            if (!a || !a.ctx || !a.node) { timer = setTimeout(attach, 250); return; }
            await a.ctx.audioWorklet.addModule(DIR + 'FSK_tap.js');
            if (stopped) return;
            node = new AudioWorkletNode(a.ctx, 'ext-audio-tap', { numberOfInputs: 1, numberOfOutputs: 1, outputChannelCount: [1] });
            node.port.onmessage = (e) => { if (!stopped) on_block(e.data, a.ctx.sampleRate); };
            a.node.connect(node);
            node.connect(a.ctx.destination);  // silent, but keeps the graph pulling it
         };
         attach().catch((e) => console.warn('FSK: no audio tap: ' + e.message));
         return () => {
            stopped = true;
            clearTimeout(timer);
            if (node) { node.port.postMessage('stop'); try { node.disconnect(); ext.audio().node.disconnect(node); } catch (e) { /* gone already */ } }
         };
      },
      // Appends decoded text to a box, following it while the listener is at its end.
      append(box, t, cls) {
         const follow = box.scrollTop + box.clientHeight >= box.scrollHeight - 4;
         if (cls) box.append(norva.make('span', { class: cls, text: t }));
         else {
            const last = box.lastChild;
            if (last && last.nodeType === Node.TEXT_NODE) last.appendData(t);
            else box.append(document.createTextNode(t));
         }
         while (box.textContent.length > MAX_TEXT && box.firstChild) box.firstChild.remove();
         if (follow) box.scrollTop = box.scrollHeight;
      },
      center_of(tuning) { return Math.max(200, Math.round(Math.abs((tuning.lo + tuning.hi) / 2))); },
      // A menu of the stations in a frequency file; picking one tunes USB with the signal's
      // centre in the middle of the passband, where the decoder listens.
      freq_menu(ext, id, file, on_pick) {
         const sel = w3.select(id, [['', 'Frequencies\u2026']], '', (v) => {
            const e = sel.entries[Number(v)];
            sel.value = '';
            if (!e) return;
            ext.tune({ mode: 'usb' });
            const t = ext.tuning();
            ext.tune({ khz: e.khz - (t.lo + t.hi) / 2000 });
            if (on_pick) on_pick(e);
         }, 'tune to a station');
         sel.entries = [];
         fetch(file).then((r) => (r.ok ? r.text() : '')).then((t) => {
            const d = norva.parse_cjson(t);
            for (const m of (d && Array.isArray(d.menus) ? d.menus : [])) {
               if (!m || !Array.isArray(m.freqs)) continue;
               const g = norva.make('optgroup', { label: String(m.name || '') });
               for (const f of m.freqs) {
                  if (!Array.isArray(f) || !Number.isFinite(f[1])) continue;
                  g.append(norva.make('option', { value: String(sel.entries.length), text: String(f[0]) }));
                  sel.entries.push({ khz: f[1], mode: typeof m.mode === 'string' ? m.mode : '' });
               }
               sel.append(g);
            }
         }).catch(() => {});
         return sel;
      },
   };
   window.fsk_page = fsk_page;

   // Modes: the decoder each builds from the audio's rate and the tone centre.
   const MODES = [
      ['rtty45', 'RTTY 45.45 Bd 170 Hz', (r, c, o) => new RTTYDecoder({ rate: r, center: c, shift: 170, baud: 45.45, inverted: o.inv }, o.text)],
      ['rtty50', 'RTTY 50 Bd 450 Hz', (r, c, o) => new RTTYDecoder({ rate: r, center: c, shift: 450, baud: 50, inverted: o.inv }, o.text)],
      ['rtty75', 'RTTY 75 Bd 170 Hz', (r, c, o) => new RTTYDecoder({ rate: r, center: c, shift: 170, baud: 75, inverted: o.inv }, o.text)],
      ['sitor', 'SITOR-B 100 Bd', (r, c, o) => new SitorBAudio({ rate: r, center: c }, o.text, o.lock)],
      ['dsc', 'DSC 100 Bd', (r, c, o) => new DSCAudio({ rate: r, center: c }, o.call, o.lock)],
      ['ccir1', 'Selcall CCIR', (r, c, o) => new SelcallDecoder({ rate: r, set: 'CCIR1' }, o.selcall)],
      ['eea', 'Selcall EEA', (r, c, o) => new SelcallDecoder({ rate: r, set: 'EEA' }, o.selcall)],
      ['zvei1', 'Selcall ZVEI', (r, c, o) => new SelcallDecoder({ rate: r, set: 'ZVEI1' }, o.selcall)],
   ];

   const fsk = {
      ext: null, ui: {}, dec: null, ctc: null, rate: 0, untap: null, center: 0, typed: false, testing: false,
      prefs: { mode: 'rtty45', inv: false, ctc: '' },

      open(ext) {
         this.ext = ext;
         Object.assign(this.prefs, norva.store_get('fsk', {}));
         if (!MODES.some((m) => m[0] === this.prefs.mode)) this.prefs.mode = 'rtty45';
         this.prefs.inv = this.prefs.inv === true;
      if (!CTC_BOOK_NAMES.some((b) => b[0] === this.prefs.ctc)) this.prefs.ctc = '';
         this.typed = false;
         this.center = fsk_page.center_of(ext.tuning());
         ext.title('FSK decoder');
         this.build(ext.body);
         fsk_page.load().then(() => {
            if (this.ext !== ext) return;
            this.untap = fsk_page.tap(this.ext, (x, rate) => this.audio(x, rate));
            this.status('listening');
         }).catch((e) => this.status(e.message, true));
      },

      audio(x, rate) {
         if (!this.dec || rate !== this.rate) { this.rate = rate; this.restart(); }
         if (this.dec) this.dec.process(x);
      },

      // A new decoder for the mode, centre and polarity in force.
      restart() {
         if (!this.rate || typeof RTTYDecoder === 'undefined') return;
         const mode = MODES.find((m) => m[0] === this.prefs.mode);
         let text = (t) => fsk_page.append(this.ui.text, t === '\r' ? '' : t, t === '_' ? 'fsk-err' : null);
         if (this.ctc) this.ctc.flush();  // the group it holds is shown as it came
         this.ctc = null;
         if (this.prefs.ctc && typeof CTCDecoder !== 'undefined') {
            const ctc = this.ctc = new CTCDecoder(text, { book: this.prefs.ctc });
            text = (t) => ctc.push(t);
         }
         this.dec = mode[2](this.rate, this.center, {
            inv: this.prefs.inv, text,
            lock: (on) => this.status(on ? 'phased' : 'searching'),
            call: (c) => this.dsc(c),
            selcall: (d) => fsk_page.append(this.ui.text, new Date().toISOString().slice(11, 19) + ' ' + d + '\n', 'fsk-call'),
         });
      },

      dsc(c) {
         const parts = [new Date().toISOString().slice(11, 19), c.format_name];
         if (c.address) parts.push('to ' + c.address);
         if (c.category_name) parts.push(c.category_name);
         parts.push('from ' + c.self, c.eos_name, c.ecc_ok ? 'ECC ok' : 'ECC bad');
         fsk_page.append(this.ui.text, parts.join(' ') + '\n', c.ecc_ok ? 'fsk-call' : 'fsk-err');
      },

      status(t, bad) {
         if (!this.ui.state) return;
         this.ui.state.textContent = t;
         this.ui.state.classList.toggle('fsk-bad', !!bad);
      },

      tune(tuning) {
         if (!this.ext || this.typed) return;
         const c = fsk_page.center_of(tuning);
         if (c === this.center) return;
         this.center = c;
         this.ui.center.value = c;
         this.restart();
      },

      msg(name) {
         if (name === 'test_done' || name === 'test_none') {
            this.testing = false;
            this.ui.test.classList.remove('norva-sel');
            this.status(name === 'test_done' ? 'test recording done' : 'no test recording');
         }
      },

      save() { norva.store_set('fsk', this.prefs); },

      build(body) {
         const M = norva.make, u = this.ui, p = this.prefs;
         u.state = M('b', { id: 'fsk-state', text: 'loading' });
         u.text = M('div', { class: 'fsk-text', id: 'fsk-text', 'aria-live': 'polite' });
         const mode = w3.select('fsk-mode', MODES.map((m) => [m[0], m[1]]), p.mode, (v) => {
            p.mode = v; this.save(); this.restart();
         }, 'what is sent on this frequency');
         u.center = M('input', { type: 'number', id: 'fsk-center', min: 200, max: 4000, step: 5, value: this.center,
            class: 'fsk-center', title: 'the audio frequency between the two tones (Hz)' });
         u.center.addEventListener('change', () => {
            const v = Number(u.center.value);
            if (!(v >= 200 && v <= 4000)) { u.center.value = this.center; this.status('the centre goes from 200 to 4000 Hz', true); return; }
            this.center = Math.round(v); this.typed = true; this.restart();
         });
         const inv = w3.button('Inv', 'norva-btn-small' + (p.inv ? ' norva-sel' : ''), () => {
            p.inv = !p.inv; this.save(); inv.classList.toggle('norva-sel', p.inv); this.restart();
         }, 'mark and space the other way round');
         inv.id = 'fsk-inv';
         const ctc = w3.select('fsk-ctc', CTC_BOOK_NAMES, p.ctc, (v) => {
            p.ctc = v; this.save(); this.restart();
         }, 'show four-figure groups of Chinese telegraph code as characters, from this code book');
         const clear = w3.button(w3.icon('eraser'), 'norva-btn-small', () => { u.text.textContent = ''; }, 'clear the text');
         u.test = w3.button('Test', 'norva-btn-small', () => {
            this.testing = true; u.test.classList.add('norva-sel');
            this.ext.send('SET test');
            this.status('test recording');
         }, 'decode the receiver\'s test recording');
         u.test.id = 'fsk-test';
         const freqs = fsk_page.freq_menu(this.ext, 'fsk-freqs', DIR + 'FSK_freq_menus.cjson', (e) => {
            if (MODES.some((m) => m[0] === e.mode)) { p.mode = e.mode; mode.value = e.mode; this.save(); }
            this.typed = false;
            this.center = fsk_page.center_of(rxui.tuning());
            u.center.value = this.center;
            this.restart();
         });
         body.append(M('div', { class: 'fsk-status' }, M('span', {}, 'state ', u.state)), u.text,
            M('div', { class: 'fsk-row' }, mode, M('label', { class: 'fsk-label', for: 'fsk-center' }, 'centre'), u.center,
               M('span', { class: 'fsk-label' }, 'Hz'), inv, clear, u.test),
            M('div', { class: 'fsk-row' }, freqs, ctc));
      },

      close() {
         if (this.untap) this.untap();
         this.untap = null; this.dec = null; this.ctc = null; this.rate = 0; this.ext = null; this.ui = {};
      },
   };

   if (window.extint) extint.register('FSK', fsk);
})();
