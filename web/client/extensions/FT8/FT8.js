// FT8/FT4 panel: protocol and band (picking one tunes the receiver to its dial frequency),
// start and stop of the decoder, the receiver's test recording, and the server's result
// lines as they come, new spots highlighted.
'use strict';

(function () {
   const MAX_LINES = 400;
   // Dial frequencies in kHz, as the server's band table: FT8, then FT4.
   const bands = {
      FT8: [['160m', 1840], ['80m', 3573], ['60m', 5357], ['40m', 7074], ['30m', 10136], ['20m', 14074],
         ['17m', 18100], ['15m', 21074], ['12m', 24915], ['10m', 28074], ['6m', 50313], ['8m*', 40680],
         ['5m*', 60074]],
      FT4: [['80m', 3575.5], ['40m', 7047.5], ['30m', 10140], ['20m', 14080], ['17m', 18104], ['15m', 21140],
         ['12m', 24919], ['10m', 28180], ['6m', 50318]],
   };
   const PB_LO = 100, PB_HI = 3100;

   // One result line: its text, the anchors the server makes (http and https only) and the
   // terminal colours it marks new spots and uploads with; nothing else of the markup.
   function render_line(raw) {
      const out = norva.make('div', { class: 'ft8-line' });
      let cls = '';
      for (const part of raw.replace(/\n$/, '').split(/(\x1b\[[0-9;]*m)/)) {
         const esc = /^\x1b\[([0-9;]*)m$/.exec(part);
         if (esc) {
            cls = esc[1] === '102' ? 'ft8-new' : esc[1] === '103' ? 'ft8-up' : '';
            continue;
         }
         if (!part) continue;
         const t = document.createElement('template');
         t.innerHTML = part;
         const span = cls ? norva.make('span', { class: cls }) : null;
         for (const n of t.content.childNodes) {
            let el;
            const href = n.nodeName === 'A' ? n.getAttribute('href') || '' : '';
            if (/^https?:\/\//.test(href)) {
               el = norva.make('a', { href, target: '_blank', rel: 'noopener noreferrer', text: n.textContent });
            } else {
               el = document.createTextNode(n.textContent || '');
            }
            (span || out).append(el);
         }
         if (span) out.append(span);
      }
      if (/ decoded \d+,/.test(raw)) out.classList.add('ft8-summary');
      else if (/^-{10,}/.test(raw)) out.classList.add('ft8-sep');
      else if (/^ +UTC +SNR/.test(raw)) out.classList.add('ft8-head');
      return out;
   }

   const ft8 = {
      ext: null, ui: {}, running: false, ready: false, decodes: 0,
      prefs: { proto: 'FT8', band: '20m' },

      open(ext) {
         this.ext = ext;
         this.running = false;
         this.ready = false;
         this.decodes = 0;
         const p = Object.assign(this.prefs, norva.store_get('ft8', {}));
         if (!bands[p.proto]) p.proto = 'FT8';
         if (!bands[p.proto].some((b) => b[0] === p.band)) p.band = '20m';
         ext.title('FT8 / FT4');
         this.build(ext.body);
      },

      proto_num() { return this.prefs.proto === 'FT4' ? 1 : 0; },
      dial() { return (bands[this.prefs.proto].find((b) => b[0] === this.prefs.band) || bands.FT8[5])[1]; },
      save() { norva.store_set('ft8', this.prefs); },

      // The listener picked a band: the receiver goes to its dial frequency in USB.
      tune_band() {
         if (this.ext) this.ext.tune({ mode: 'usb', keep_passband: true, lo: PB_LO, hi: PB_HI, khz: this.dial() });
      },

      start() {
         if (!this.ready) return;
         this.running = true;
         this.ext.send('SET dialfreq=' + this.dial().toFixed(2));
         this.ext.send('SET ft8_start=' + this.proto_num());
         this.show_state();
      },

      stop() {
         this.running = false;
         if (this.ext) this.ext.send('SET ft8_close');
         this.show_state();
      },

      show_state() {
         const u = this.ui, t = this.ext ? this.ext.tuning() : null;
         u.start.textContent = this.running ? 'Stop' : 'Start';
         u.start.classList.toggle('norva-sel', this.running);
         u.state.textContent = !this.ready ? 'connecting' : !this.running ? 'stopped' :
            'decoding ' + this.prefs.proto + (t ? ' at ' + Number(t.freq_khz).toFixed(2) + ' kHz' : '');
         u.state.dataset.running = this.running ? '1' : '0';
      },

      tune() { if (this.ext) this.show_state(); },

      msg(name, value) {
         switch (name) {
            case 'ready':
               this.ready = true;
               // Opening the panel is asking for decodes: it starts on the receiver's tuning.
               this.start();
               break;
            case 'chars': this.line(norva.decode(value)); break;
            case 'test_none': this.ui.state.textContent = 'this receiver has no test recording'; break;
         }
      },

      line(text) {
         const box = this.ui.lines;
         const follow = box.scrollTop + box.clientHeight >= box.scrollHeight - 4;
         for (const l of text.split(/(?<=\n)/)) {
            if (!l) continue;
            const el = render_line(l);
            if (/^\d\d:\d\d:\d\d [+-]\d/.test(l)) {
               this.decodes++;
               el.classList.add('ft8-decode');
            }
            box.append(el);
         }
         while (box.childNodes.length > MAX_LINES) box.firstChild.remove();
         box.dataset.decodes = String(this.decodes);
         this.ui.count.textContent = String(this.decodes);
         if (follow) box.scrollTop = box.scrollHeight;
      },

      band_options() {
         return bands[this.prefs.proto].map((b) => [b[0], b[0] + ' ' + b[1]]);
      },

      build(body) {
         const M = norva.make, u = this.ui, p = this.prefs;
         const proto = w3.select('ft8-proto', [['FT8', 'FT8 (15 s)'], ['FT4', 'FT4 (7.5 s)']], p.proto, (v) => {
            p.proto = v;
            if (!bands[v].some((b) => b[0] === p.band)) p.band = '20m';
            const sel = norva.el('ft8-band');
            sel.textContent = '';
            for (const [val, txt] of this.band_options()) sel.append(M('option', { value: val, text: txt }));
            sel.value = p.band;
            this.save();
            this.tune_band();
            if (this.running) this.ext.send('SET ft8_protocol=' + this.proto_num());
            this.show_state();
         }, 'FT8 or FT4');
         const band = w3.select('ft8-band', this.band_options(), p.band, (v) => {
            p.band = v;
            this.save();
            this.tune_band();
            if (this.running) this.ext.send('SET dialfreq=' + this.dial().toFixed(2));
            this.show_state();
         }, 'band: tunes the receiver to its FT8/FT4 dial frequency');
         u.start = w3.button('Start', 'norva-btn-small', () => (this.running ? this.stop() : this.start()),
            'start or stop decoding');
         u.start.id = 'ft8-start';
         const test = w3.button('Test', 'norva-btn-small', () => {
            if (!this.running) this.start();
            this.ext.send('SET ft8_test');
            u.state.textContent = 'test recording from the next slot';
         }, 'decode the receiver\'s test recording, from the next slot on');
         test.id = 'ft8-test';
         const clear = w3.button(w3.icon('eraser'), 'norva-btn-small', () => {
            u.lines.textContent = '';
            this.decodes = 0;
            u.lines.dataset.decodes = '0';
            u.count.textContent = '0';
         }, 'clear the lines');
         u.state = M('span', { class: 'ft8-state', id: 'ft8-state', text: 'connecting' });
         u.count = M('b', { id: 'ft8-count', text: '0' });
         u.lines = M('div', { class: 'ft8-lines', id: 'ft8-lines', 'aria-live': 'polite' });
         body.append(
            M('div', { class: 'ft8-row' }, proto, band, u.start, test, clear, u.state,
               M('span', { class: 'ft8-label' }, 'decodes ', u.count)),
            u.lines);
         this.show_state();
      },

      close() {
         if (this.ext && this.running) this.ext.send('SET ft8_close');
         this.ext = null;
         this.ready = false;
         this.running = false;
      },
   };

   if (window.extint) extint.register('FT8', ft8);
})();
