// WSPR panel: the band, start and stop of the two-minute capture, a scrolling strip of the
// +-150 Hz spectrum with the decoder's candidate markers, and the decoded spots.
'use strict';

(function () {
   const NBINS = 411;
   const ROWS = 96;
   const MAX_SPOTS = 200;
   const BFO = 750;
   const bands = [
      ['LF', 137.5], ['MF', 475.7], ['160m', 1838.1], ['80m_JA', 3570.1], ['80m', 3594.1], ['60m', 5288.7],
      ['60m_EU', 5366.2], ['40m', 7040.1], ['30m', 10140.2], ['20m', 14097.1], ['17m', 18106.1], ['15m', 21096.1],
      ['12m', 24926.1], ['10m', 28126.1], ['8m', 40680], ['6m', 50294.5], ['4m', 70092.5], ['2m', 144490.5],
      ['440', 432301.5], ['1296', 1296501.5], ['ISM_6', 6781.5], ['ISM_13', 13555.4],
   ];
   const status_text = ['', 'idle', 'waiting for the even minute', 'capturing', 'decoding'];
   const F_BIN = 4095, F_DECODING = 4096, F_DECODED = 16384, F_IMAGE = 32768;

   // Blue to yellow over the 0..255 bytes of a spectrum line.
   const lut = new Uint8ClampedArray(256 * 3);
   for (let i = 0; i < 256; i++) {
      const x = i / 255;
      lut[3 * i] = Math.round(255 * Math.min(1, Math.max(0, 2 * x - 0.6)));
      lut[3 * i + 1] = Math.round(255 * Math.min(1, Math.max(0, 1.6 * x - 0.2)));
      lut[3 * i + 2] = Math.round(255 * Math.min(1, 0.25 + 1.2 * x * (1 - x) + 0.2 * x));
   }

   // The server's decode line: text and the anchors it makes, nothing else.
   function safe_line(html) {
      const t = document.createElement('template');
      t.innerHTML = html;
      const out = document.createElement('div');
      out.className = 'wspr-spot';
      for (const n of t.content.childNodes) {
         if (n.nodeType === Node.TEXT_NODE) out.append(n.textContent);
         else if (n.nodeName === 'A' && /^https:\/\//.test(n.getAttribute('href') || '')) {
            out.append(norva.make('a', { href: n.getAttribute('href'), target: '_blank', rel: 'noopener noreferrer',
               text: n.textContent }));
         } else out.append(n.textContent || '');
      }
      return out;
   }

   const wspr = {
      ext: null, ui: {}, running: false, ready: false, peaks: [],
      prefs: { band: '20m' },

      open(ext) {
         this.ext = ext;
         this.running = false;
         this.ready = false;
         this.peaks = [];
         Object.assign(this.prefs, norva.store_get('wspr', {}));
         if (!bands.some((b) => b[0] === this.prefs.band)) this.prefs.band = '20m';
         ext.title('WSPR');
         this.build(ext.body);
      },

      band_kHz() { return (bands.find((b) => b[0] === this.prefs.band) || bands[9])[1]; },

      // The decoder's frequencies: dial 750 Hz below the band centre, USB 600..900 Hz.
      send_freq() {
         const cf = this.band_kHz(), dial = cf - BFO / 1000;
         this.ext.send('SET BFO=' + BFO);
         this.ext.send('SET dialfreq=' + dial.toFixed(2) + ' centerfreq=' + cf.toFixed(2) +
            ' cf_offset=' + Math.round((cf - Math.floor(cf)) * 1000));
         this.ui.freq.textContent = cf.toFixed(1) + ' kHz';
      },

      // Tuning is the listener's act (picking a band), never the panel's own.
      tune_band() {
         const cf = this.band_kHz();
         if (this.ext) this.ext.tune({ mode: 'usb', keep_passband: true, lo: 600, hi: 900, khz: cf - BFO / 1000 });
      },

      msg(name, value) {
         const u = this.ui;
         switch (name) {
            case 'ready':
               this.ready = true;
               this.send_freq();
               break;
            case 'WSPR_STATUS': {
               const s = Number(value);
               u.status.textContent = status_text[s] || '';
               u.status.dataset.status = String(s);
               break;
            }
            case 'WSPR_PEAKS': this.set_peaks(norva.decode(value)); break;
            case 'WSPR_DECODED': this.spot(norva.decode(value)); break;
            case 'bar_pct': break;
         }
      },

      data(cmd, bytes) {
         if (cmd !== 0 || bytes.length < 1 + NBINS) return;
         const c = this.ui.strip, g = c.getContext('2d');
         g.drawImage(c, 0, 1);
         const img = g.createImageData(NBINS, 1);
         for (let i = 0; i < NBINS; i++) {
            const v = bytes[1 + i];
            img.data.set([lut[3 * v], lut[3 * v + 1], lut[3 * v + 2], 255], 4 * i);
         }
         g.putImageData(img, 0, 0);
         if (bytes[0]) {  // the cycle's first line
            g.fillStyle = 'rgba(255,255,255,0.7)';
            for (let x = 0; x < NBINS; x += 6) g.fillRect(x, 0, 3, 1);
         }
         this.lines = (this.lines || 0) + 1;
         c.dataset.lines = String(this.lines);
      },

      set_peaks(text) {
         const list = [];
         const parts = text.split(':');
         for (let i = 0; i + 1 < parts.length; i += 2) {
            const v = Number(parts[i]);
            if (!Number.isFinite(v)) continue;
            list.push({ bin: v & F_BIN, flags: v & ~F_BIN, label: parts[i + 1] });
         }
         this.peaks = list;
         const m = this.ui.marks;
         m.textContent = '';
         for (const p of list) {
            const cls = p.flags & F_DECODED ? ' wspr-decoded' : p.flags & F_IMAGE ? ' wspr-image' :
               p.flags & F_DECODING ? ' wspr-decoding' : '';
            // Candidates not decoded are ticks (their SNR on hover): labels side by side would overlap.
            const named = p.flags & (F_DECODED | F_IMAGE);
            const el = norva.make('span', { class: 'wspr-mark' + cls, text: named ? p.label : '\u25be',
               title: named ? '' : p.label + ' dB' });
            el.style.left = (100 * p.bin / (NBINS - 1)) + '%';
            m.append(el);
         }
      },

      spot(html) {
         const box = this.ui.spots;
         box.prepend(safe_line(html));
         while (box.childNodes.length > MAX_SPOTS) box.lastChild.remove();
      },

      build(body) {
         const M = norva.make, u = this.ui, p = this.prefs;
         u.status = M('b', { id: 'wspr-status', text: '' });
         u.freq = M('b', { id: 'wspr-freq', text: '' });
         const band = w3.select('wspr-band', bands.map((b) => [b[0], b[0] + ' ' + b[1]]), p.band, (v) => {
            p.band = v;
            norva.store_set('wspr', p);
            this.tune_band();
            if (this.ready) this.send_freq();
         }, 'WSPR band: tunes the receiver to it');
         const start = w3.button('Start', 'norva-btn-small', () => {
            this.running = !this.running;
            start.textContent = this.running ? 'Stop' : 'Start';
            start.classList.toggle('norva-sel', this.running);
            if (this.running) { this.tune_band(); this.send_freq(); }
            this.ext.send('SET capture=' + (this.running ? 1 : 0));
         }, 'capture and decode every two minutes');
         start.id = 'wspr-start';
         const clear = w3.button(w3.icon('eraser'), 'norva-btn-small', () => { u.spots.textContent = ''; }, 'clear the spots');
         u.strip = M('canvas', { class: 'wspr-strip', id: 'wspr-strip', width: NBINS, height: ROWS });
         const g = u.strip.getContext('2d');
         g.fillStyle = '#0a1119';
         g.fillRect(0, 0, NBINS, ROWS);
         u.marks = M('div', { class: 'wspr-marks', id: 'wspr-marks' });
         const scale = M('div', { class: 'wspr-scale' }, M('span', { text: '-150 Hz' }), M('span', { text: '0' }),
            M('span', { text: '+150 Hz' }));
         u.spots = M('div', { class: 'wspr-spots', id: 'wspr-spots', 'aria-live': 'polite' });
         body.append(
            M('div', { class: 'wspr-row' }, band, start, clear, M('span', { class: 'wspr-label' }, 'centre ', u.freq),
               M('span', { class: 'wspr-label' }, u.status)),
            u.marks, u.strip, scale,
            M('div', { class: 'wspr-head', text: 'UTC  dB   dT      Freq dF  Call   Grid    km  dBm' }), u.spots);
      },

      close() {
         if (this.ext && this.running) this.ext.send('SET capture=0');
         this.ext = null;
         this.ready = false;
         this.running = false;
      },
   };

   if (window.extint) extint.register('wspr', wspr);
})();
