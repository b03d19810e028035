// CW decoder panel: the text the server decodes from this channel's audio, its speed and
// training, a plot of the tone level against the key-down threshold, and the controls of
// the decoder (speed, threshold, word-space correction, training, test recording).
'use strict';

(function () {
   const TRAIN_PULSES = 100;
   const MAX_TEXT = 4000;
   const speeds = [0, 5, 8, 10, 12, 15, 18, 20, 22, 25, 28, 30, 35, 40, 45, 50, 60];

   const cw = {
      ext: null, ui: {}, tone: 0, testing: false, ready: false,
      prefs: { wpm: 0, auto: true, thresh_db: 40, wsc: true },

      open(ext) {
         this.ext = ext;
         this.tone = 0;
         this.testing = false;
         this.ready = false;
         const p = Object.assign(this.prefs, norva.store_get('cw', {}));
         if (!speeds.includes(p.wpm)) p.wpm = 0;
         p.thresh_db = norva.clamp(Number(p.thresh_db) || 0, 0, 100);
         p.auto = p.auto !== false;
         p.wsc = p.wsc !== false;
         ext.title('CW decoder');
         this.build(ext.body);
      },

      // The browser's settings after every (re)initialisation: the server's decoder starts
      // each one disabled until it knows the tone, with its threshold reset.
      settings() {
         const p = this.prefs;
         this.send_tone(true);
         this.ext.send('SET cw_wsc=' + (p.wsc ? 1 : 0));
         if (p.auto) this.ext.send('SET cw_auto_thresh=1');
         else this.ext.send('SET cw_threshold=' + Math.round(Math.pow(10, p.thresh_db / 10)));
      },

      start() {
         this.ext.send('SET cw_start=' + TRAIN_PULSES);
         if (this.prefs.wpm) this.ext.send('SET cw_wpm=' + this.prefs.wpm + ',' + TRAIN_PULSES);
         this.settings();
      },

      // The tone is the middle of the passband (the CW modes put it at the CW offset).
      tone_of(tuning) {
         return Math.max(100, Math.round(Math.abs((tuning.lo + tuning.hi) / 2)));
      },

      send_tone(always) {
         const f = this.tone_of(this.ext.tuning());
         if (!always && f === this.tone) return;
         this.tone = f;
         this.ext.send('SET cw_pboff=' + f);
         this.ui.tone.textContent = f + ' Hz';
      },

      tune() { if (this.ext && this.ready) this.send_tone(false); },

      msg(name, value) {
         const u = this.ui;
         switch (name) {
            case 'ready': this.ready = true; this.start(); break;
            case 'cw_chars': this.chars(norva.decode(value)); break;
            case 'cw_wpm': u.wpm.textContent = value + ' wpm'; break;
            case 'cw_train': {
               const n = Number(value);
               u.train.className = n < 0 ? 'cw-train-err' : n === 0 ? 'cw-train-ok' : '';
               u.train.textContent = n < 0 ? (-n) + (n === -1 ? ' error' : ' errors') :
                  n === 0 ? 'trained' : 'training ' + n + '/' + TRAIN_PULSES;
               break;
            }
            case 'cw_plot': {
               const [db, , thr] = String(value).split(',').map(Number);
               this.plot(db, thr);
               break;
            }
            case 'bar_pct': u.bar.style.width = norva.clamp(Number(value), 0, 100) + '%'; break;
            case 'test_none':
               this.testing = false;
               norva.el('cw-test').classList.remove('norva-sel');
               break;
         }
      },

      chars(t) {
         const box = this.ui.text;
         const follow = box.scrollTop + box.clientHeight >= box.scrollHeight - 4;
         if (t === '[err]' || /^<[a-z]{2}>$/.test(t)) {
            box.append(norva.make('span', { class: t === '[err]' ? 'cw-err' : 'cw-pro', text: t }));
         } else {
            const last = box.lastChild;
            if (last && last.nodeType === Node.TEXT_NODE) last.appendData(t);
            else box.append(document.createTextNode(t));
         }
         while (box.textContent.length > MAX_TEXT && box.firstChild) box.firstChild.remove();
         if (follow) box.scrollTop = box.scrollHeight;
      },

      // One column per value, scrolling left: the level in blue, the threshold in amber.
      plot(db, thr) {
         const c = this.ui.plot, g = c.getContext('2d'), W = c.width, H = c.height;
         const y = (v) => H - 1 - (norva.clamp(v, 0, 100) / 100) * (H - 2);
         g.drawImage(c, -1, 0);
         g.fillStyle = '#0a1119';
         g.fillRect(W - 1, 0, 1, H);
         g.fillStyle = db >= thr ? '#4fd18b' : '#4fb3ff';
         g.fillRect(W - 1, y(db), 1, H - y(db));
         g.fillStyle = '#ffc94a';
         g.fillRect(W - 1, y(thr), 1, 1);
         this.ui.level.textContent = db.toFixed(0) + ' / ' + thr.toFixed(0) + ' dB';
      },

      save() { norva.store_set('cw', this.prefs); },

      build(body) {
         const M = norva.make, u = this.ui, p = this.prefs;
         u.wpm = M('b', { id: 'cw-wpm', text: '- wpm' });
         u.train = M('span', { id: 'cw-train', text: 'starting' });
         u.tone = M('b', { id: 'cw-tone', text: '-' });
         u.level = M('b', { id: 'cw-level', text: '-' });
         const status = M('div', { class: 'cw-status' },
            M('span', {}, 'speed ', u.wpm), u.train, M('span', {}, 'tone ', u.tone), M('span', {}, 'level ', u.level));
         u.text = M('div', { class: 'cw-text', id: 'cw-text', 'aria-live': 'polite' });
         u.plot = M('canvas', { class: 'cw-plot', id: 'cw-plot', width: 480, height: 42 });

         const speed_opts = speeds.map((s) => [String(s), s ? s + ' wpm' : 'auto speed']);
         const speed = w3.select('cw-speed', speed_opts, String(p.wpm), (v) => {
            p.wpm = Number(v); this.save();
            this.ext.send('SET cw_wpm=' + p.wpm + ',' + TRAIN_PULSES);
            this.settings();
         }, 'fixed sending speed, or learnt from the signal');
         const train = w3.button('Train', 'norva-btn-small', () => {
            p.wpm = 0; speed.value = '0'; this.save();
            this.ext.send('SET cw_train=' + TRAIN_PULSES);
            this.settings();
         }, 'learn the speed again');
         train.id = 'cw-train-btn';
         const wsc = w3.button('WSC', 'norva-btn-small' + (p.wsc ? ' norva-sel' : ''), () => {
            p.wsc = !p.wsc; this.save();
            wsc.classList.toggle('norva-sel', p.wsc);
            this.ext.send('SET cw_wsc=' + (p.wsc ? 1 : 0));
         }, 'word-space correction');
         wsc.id = 'cw-wsc';
         const clear = w3.button(w3.icon('eraser'), 'norva-btn-small', () => { u.text.textContent = ''; }, 'clear the text');

         const thresh = w3.slider('cw-thresh', 'Threshold', 0, 100, 1, p.thresh_db, (v) => {
            p.thresh_db = v; this.save();
            if (!p.auto) this.ext.send('SET cw_threshold=' + Math.round(Math.pow(10, v / 10)));
         }, (v) => v + ' dB');
         thresh.input.disabled = p.auto;
         const auto = w3.button('Auto', 'norva-btn-small' + (p.auto ? ' norva-sel' : ''), () => {
            p.auto = !p.auto; this.save();
            auto.classList.toggle('norva-sel', p.auto);
            thresh.input.disabled = p.auto;
            this.ext.send('SET cw_auto_thresh=' + (p.auto ? 1 : 0));
            if (!p.auto) this.ext.send('SET cw_threshold=' + Math.round(Math.pow(10, p.thresh_db / 10)));
         }, 'threshold follows the signal and noise levels');
         auto.id = 'cw-auto';

         u.bar = M('div');
         const test = w3.button('Test', 'norva-btn-small', () => {
            this.testing = !this.testing;
            test.classList.toggle('norva-sel', this.testing);
            this.ext.send('SET cw_test=' + (this.testing ? 1 : 0));
            if (!this.testing) u.bar.style.width = '0';
         }, 'decode the receiver\'s test recording');
         test.id = 'cw-test';

         body.append(status, u.text, u.plot,
            M('div', { class: 'cw-row' }, speed, train, wsc, clear, test, M('div', { class: 'cw-bar' }, u.bar)),
            M('div', { class: 'cw-row' }, auto, thresh));
      },

      close() {
         if (this.ext) this.ext.send('SET cw_stop');
         this.ext = null;
         this.ready = false;
      },
   };

   if (window.extint) extint.register('CW_decoder', cw);
})();
