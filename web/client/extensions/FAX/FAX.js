// FAX panel: the weather-fax picture growing row by row as the server decodes this channel,
// the line rate, phasing and automatic stop, a recording of the rows whose pictures the
// server stores (thumbnails link to the whole picture), and the stations of
// FAX_freq_menus.cjson with the dial frequency to tune (USB, 1.9 kHz below the carrier).
'use strict';

(function () {
   const WIDTH = 1024, HEIGHT = 640;
   const rates = [60, 90, 120, 240];

   const fax = {
      ext: null, ui: {}, ch: 0, running: false, recording: false, rows: 0, y: 0, line: null,
      prefs: { lpm: 120, phasing: true, autostop: true },

      open(ext) {
         this.ext = ext;
         this.running = this.recording = false;
         this.rows = this.y = 0;
         const p = Object.assign(this.prefs, norva.store_get('fax', {}));
         if (!rates.includes(Number(p.lpm))) p.lpm = 120;
         p.lpm = Number(p.lpm);
         p.phasing = p.phasing !== false;
         p.autostop = p.autostop !== false;
         ext.title('Weather FAX');
         this.build(ext.body);
         this.stations();
      },

      save() { norva.store_set('fax', this.prefs); },

      start() {
         const p = this.prefs;
         this.ext.send('SET fax_start lpm=' + p.lpm + ' phasing=' + (p.phasing ? 1 : 0) +
            ' autostop=' + (p.autostop ? 1 : 0) + ' debug=0');
         this.running = true;
         this.state(p.phasing || p.autostop ? 'waiting for the start tone' : 'receiving');
         this.buttons();
      },

      stop() {
         if (this.recording) this.record();
         this.ext.send('SET fax_stop');
         this.running = false;
         this.state('stopped');
         this.buttons();
      },

      record() {
         this.recording = !this.recording;
         this.ext.send(this.recording ? 'SET fax_file_open' : 'SET fax_file_close');
         this.ui.rec_n.textContent = this.recording ? '0 rows' : '';
         this.buttons();
      },

      buttons() {
         const u = this.ui;
         u.run.classList.toggle('norva-sel', this.running);
         u.run.textContent = this.running ? 'Stop' : 'Start';
         u.rec.classList.toggle('norva-sel', this.recording);
         u.rec.disabled = !this.running && !this.recording;
      },

      state(text, cls) {
         this.ui.state.textContent = text;
         this.ui.state.className = cls || '';
      },

      msg(name, value) {
         switch (name) {
            case 'ready': this.ch = Number(value) || 0; this.start(); break;
            case 'fax_phased': this.state('phased', 'fax-ok'); break;
            case 'fax_autostopped':
               if (value === '1') this.state('stop tone: picture ended', 'fax-end');
               else this.state('start tone: new picture');
               if (value === '0') this.clear();
               break;
            case 'fax_sps_changed': break;
            case 'fax_record_line': this.ui.rec_n.textContent = value + ' rows'; break;
            case 'fax_download_avail': this.stored(Number(value)); break;
            case 'fax_lpm_refused': this.state('line rate ' + value + ' refused', 'fax-end'); this.running = false; this.buttons(); break;
         }
      },

      // One row of 1024 grey values; once the canvas is full it scrolls.
      data(cmd, bytes) {
         if (cmd !== 254 || bytes.length < WIDTH) return;
         const c = this.ui.pic, g = c.getContext('2d');
         if (!this.line) this.line = g.createImageData(WIDTH, 1);
         const d = this.line.data;
         for (let x = 0; x < WIDTH; x++) {
            const v = bytes[x];
            d[4 * x] = d[4 * x + 1] = d[4 * x + 2] = v;
            d[4 * x + 3] = 255;
         }
         if (this.y >= HEIGHT) {
            g.drawImage(c, 0, -1);
            this.y = HEIGHT - 1;
         }
         g.putImageData(this.line, 0, this.y++);
         this.rows++;
         this.ui.rows.textContent = this.rows + ' rows';
      },

      clear() {
         const g = this.ui.pic.getContext('2d');
         g.fillStyle = '#0a1119';
         g.fillRect(0, 0, WIDTH, HEIGHT);
         this.y = this.rows = 0;
         this.ui.rows.textContent = '0 rows';
      },

      // A stored recording: its thumbnail, linked to the whole picture.
      stored(n) {
         const base = 'norva.data/fax.ch' + this.ch + '_' + n;
         const img = norva.make('img', { src: base + '.thumb.gif', alt: 'FAX picture ' + (n + 1), width: 96, height: 32 });
         const a = norva.make('a', { href: base + '.gif', target: '_blank', class: 'fax-thumb', title: 'open picture ' + (n + 1) }, img);
         this.ui.store.append(a);
         this.ui.store.hidden = false;
      },

      async stations() {
         let menus = null;
         try {
            const r = await fetch('extensions/FAX/FAX_freq_menus.cjson');
            if (r.ok) menus = norva.parse_cjson(await r.text());
         } catch (e) { menus = null; }
         if (!menus || typeof menus !== 'object' || !this.ext) return;
         const opts = [['', 'Stations\u2026']];
         for (const [region, list] of Object.entries(menus)) {
            if (!Array.isArray(list)) continue;
            for (const s of list) {
               if (!Array.isArray(s) || typeof s[0] !== 'string' || !isFinite(s[1])) continue;
               opts.push([String(s[1]), region + ': ' + s[0] + ' ' + s[1] + ' kHz']);
            }
         }
         if (opts.length === 1) return;
         const sel = w3.select('fax-station', opts, '', (v) => {
            this.ui.dial.textContent = v ? 'tune USB ' + norva.fmt_khz(Number(v) - 1.9) + ' kHz' : '';
         }, 'weather-fax stations: the dial frequency to tune');
         this.ui.stations.append(sel);
      },

      build(body) {
         const M = norva.make, u = this.ui, p = this.prefs;
         u.state = M('span', { id: 'fax-state', text: 'starting' });
         u.rows = M('b', { id: 'fax-rows', text: '0 rows' });
         u.rec_n = M('b', { id: 'fax-rec-rows' });
         body.append(M('div', { class: 'fax-status' }, u.state, u.rows, u.rec_n));
         u.pic = M('canvas', { class: 'fax-pic', id: 'fax-pic', width: WIDTH, height: HEIGHT,
            title: 'click where a line should begin to move the picture' });
         u.pic.addEventListener('click', (ev) => {
            if (!this.running) return;
            const r = u.pic.getBoundingClientRect();
            const f = norva.clamp((ev.clientX - r.left) / r.width, 0, 1);
            if (f > 0 && f < 1) this.ext.send('SET fax_shift=' + f.toFixed(4));
         });
         body.append(u.pic);
         this.clear();

         const lpm = w3.select('fax-lpm', rates.map((r) => [String(r), r + ' lpm']), String(p.lpm), (v) => {
            p.lpm = Number(v); this.save();
            if (this.running) this.start();
         }, 'lines per minute of the transmission');
         const toggle = (id, label, key, title) => {
            const b = w3.button(label, 'norva-btn-small' + (p[key] ? ' norva-sel' : ''), () => {
               p[key] = !p[key]; this.save();
               b.classList.toggle('norva-sel', p[key]);
               if (this.running) this.start();
            }, title);
            b.id = id;
            return b;
         };
         u.run = w3.button('Start', 'norva-btn-small', () => (this.running ? this.stop() : this.start()), 'start or stop decoding');
         u.run.id = 'fax-run';
         u.rec = w3.button(w3.icon('circle'), 'norva-btn-small', () => this.record(), 'record the picture; stored when stopped');
         u.rec.id = 'fax-rec';
         const clear = w3.button(w3.icon('eraser'), 'norva-btn-small', () => this.clear(), 'clear the picture');
         u.stations = M('span', { class: 'fax-stations' });
         u.dial = M('span', { class: 'fax-dial', id: 'fax-dial' });
         body.append(M('div', { class: 'fax-row' }, u.run, lpm,
            toggle('fax-phasing', 'Phasing', 'phasing', 'align the picture on the phasing pulses'),
            toggle('fax-autostop', 'Auto stop', 'autostop', 'stop at the stop tone'),
            u.rec, clear, u.stations, u.dial));
         u.store = M('div', { class: 'fax-store', id: 'fax-store', hidden: true });
         body.append(u.store);
         this.buttons();
      },

      close() {
         if (this.ext) {
            if (this.recording) this.ext.send('SET fax_file_close');
            this.ext.send('SET fax_stop');
         }
         this.ext = null;
         this.running = this.recording = false;
      },
   };

   if (window.extint) extint.register('FAX', fax);
})();
