// SSTV panel: the picture growing row by row as the server decodes this channel, redrawn
// once the slant is corrected; its mode, status, signal-to-noise ratio and the sender's FSK
// identification; the manual slant adjustment (click two points on an edge that should be
// vertical), undo and automatic correction; the pictures of this session kept below.
'use strict';

(function () {
   const KEEP = 8;

   const sstv = {
      ext: null, ui: {}, running: false, w: 320, h: 256, y: 0, line: null, pts: [], rows: 0,
      prefs: { adjust: true },

      open(ext) {
         this.ext = ext;
         this.running = false;
         this.pts = [];
         this.prefs = Object.assign(this.prefs, norva.store_get('sstv', {}));
         this.prefs.adjust = this.prefs.adjust !== false;
         ext.title('SSTV');
         this.build(ext.body);
      },

      save() { norva.store_set('sstv', this.prefs); },

      start() {
         this.ext.send('SET noadj=' + (this.prefs.adjust ? 0 : 1));
         this.ext.send('SET start');
         this.running = true;
         this.buttons();
      },

      stop() {
         this.ext.send('SET stop');
         this.running = false;
         this.status('stopped');
         this.buttons();
      },

      buttons() {
         this.ui.run.textContent = this.running ? 'Stop' : 'Start';
         this.ui.run.classList.toggle('norva-sel', this.running);
      },

      status(t) { this.ui.status.textContent = t; },

      msg(name, value) {
         const u = this.ui;
         switch (name) {
            case 'ready': this.start(); break;
            case 'mode_name': u.mode.textContent = norva.decode(value) || '-'; break;
            case 'status': this.status(norva.decode(value)); break;
            case 'fsk_id': u.fsk.textContent = norva.decode(value); break;
            case 'new_img': this.keep(); break;
            case 'img_size': {
               const [w, h] = String(value).split(',').map(Number);
               if (w > 0 && w <= 800 && h > 0 && h <= 1232) this.size(w, h);
               break;
            }
            case 'redraw': this.y = 0; break;
         }
      },

      size(w, h) {
         const c = this.ui.pic;
         this.w = w, this.h = h, this.y = 0, this.rows = 0;
         c.width = w, c.height = h;
         this.line = null;
         const g = c.getContext('2d');
         g.fillStyle = '#0a1119';
         g.fillRect(0, 0, w, h);
         this.pts = [];
      },

      // One row: SNR + 128, width, height (big-endian), then width x RGB.
      data(cmd, b) {
         if ((cmd !== 0 && cmd !== 1) || b.length < 5) return;
         const w = b[1] << 8 | b[2];
         if (w !== this.w || b.length < 5 + 3 * w || this.y >= this.h) return;
         const g = this.ui.pic.getContext('2d');
         if (!this.line) this.line = g.createImageData(w, 1);
         const d = this.line.data;
         for (let x = 0; x < w; x++) {
            d[4 * x] = b[5 + 3 * x]; d[4 * x + 1] = b[6 + 3 * x]; d[4 * x + 2] = b[7 + 3 * x]; d[4 * x + 3] = 255;
         }
         g.putImageData(this.line, 0, this.y++);
         this.rows = Math.max(this.rows, this.y);
         this.ui.snr.textContent = (b[0] - 128) + ' dB';
         this.ui.rows.textContent = this.y + ' / ' + this.h;
      },

      // The finished picture goes to the row of kept ones before a new one starts.
      keep() {
         if (this.rows < 16) return;
         const c = this.ui.pic, t = norva.make('canvas', { width: 96, height: Math.round(96 * c.height / c.width) });
         t.getContext('2d').drawImage(c, 0, 0, t.width, t.height);
         const img = norva.make('img', { src: t.toDataURL('image/png'), alt: 'SSTV picture', class: 'sstv-thumb' });
         const full = c.toDataURL('image/png');
         img.addEventListener('click', () => window.open().document.write('<img src="' + full + '">'));
         this.ui.store.prepend(img);
         while (this.ui.store.children.length > KEEP) this.ui.store.lastChild.remove();
         this.ui.store.hidden = false;
      },

      // Two clicks on an edge that should be vertical: the server corrects the rate from them.
      click(ev) {
         const r = this.ui.pic.getBoundingClientRect();
         const x = Math.round((ev.clientX - r.left) / r.width * this.w), y = Math.round((ev.clientY - r.top) / r.height * this.h);
         this.pts.push([x, y]);
         if (this.pts.length < 2) { this.status('click a second point on the same edge'); return; }
         const [[x0, y0], [x1, y1]] = this.pts;
         this.pts = [];
         if (y0 === y1) { this.status('the two points must be on different rows'); return; }
         this.ext.send('SET shift x0=' + x0 + ' y0=' + y0 + ' x1=' + x1 + ' y1=' + y1);
      },

      build(body) {
         const M = norva.make, u = this.ui, p = this.prefs;
         u.mode = M('b', { id: 'sstv-mode', text: '-' });
         u.snr = M('b', { id: 'sstv-snr', text: '-' });
         u.rows = M('b', { id: 'sstv-rows', text: '-' });
         u.fsk = M('b', { id: 'sstv-fsk' });
         body.append(M('div', { class: 'sstv-status' }, M('span', {}, 'mode ', u.mode), M('span', {}, 'SNR ', u.snr),
            M('span', {}, 'rows ', u.rows), M('span', {}, 'ID ', u.fsk)));
         u.status = M('div', { class: 'sstv-msg', id: 'sstv-status', text: 'starting' });
         u.pic = M('canvas', { class: 'sstv-pic', id: 'sstv-pic', width: 320, height: 256,
            title: 'click two points on an edge that should be vertical to straighten the picture' });
         // Kept pictures read the canvas back: a context made for that.
         u.pic.getContext('2d', { willReadFrequently: true });
         u.pic.addEventListener('click', (ev) => this.click(ev));
         const side = M('div', { class: 'sstv-side' }, u.status);
         body.append(M('div', { class: 'sstv-main' }, u.pic, side));
         this.size(320, 256);

         u.run = w3.button('Start', 'norva-btn-small', () => (this.running ? this.stop() : this.start()), 'start or stop decoding');
         u.run.id = 'sstv-run';
         const auto = w3.button('Auto', 'norva-btn-small', () => this.ext.send('SET auto'), 'correct the slant again');
         auto.id = 'sstv-auto';
         const undo = w3.button(w3.icon('undo'), 'norva-btn-small', () => this.ext.send('SET undo'), 'undo the manual adjustment');
         undo.id = 'sstv-undo';
         const reset = w3.button('Reset', 'norva-btn-small', () => this.ext.send('SET reset'), 'give up this picture, wait for the next');
         const adj = w3.button('Slant fix', 'norva-btn-small' + (p.adjust ? ' norva-sel' : ''), () => {
            p.adjust = !p.adjust; this.save();
            adj.classList.toggle('norva-sel', p.adjust);
            this.ext.send('SET noadj=' + (p.adjust ? 0 : 1));
         }, 'correct the slant when a picture ends');
         adj.id = 'sstv-adjust';
         side.append(M('div', { class: 'sstv-row' }, u.run, auto, undo), M('div', { class: 'sstv-row' }, reset, adj));
         u.store = M('div', { class: 'sstv-store', id: 'sstv-store', hidden: true });
         body.append(u.store);
         this.buttons();
      },

      close() {
         if (this.ext) this.ext.send('SET stop');
         this.ext = null;
         this.running = false;
      },
   };

   if (window.extint) extint.register('SSTV', sstv);
})();
