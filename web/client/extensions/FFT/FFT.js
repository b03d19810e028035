// FFT display panel: the channel's passband spectrum from the server's filter, as a live
// spectrum, a waterfall, or rows summed over a chosen period (periodic signals line up in
// the same rows). Bytes are dB: 255 is 0 dB of the server's scale, one unit a dB.
'use strict';

(function () {
   const W = 1024, H = 200;
   const funcs = [['1', 'spectrum'], ['0', 'waterfall'], ['2', 'integrate']];

   const fft = {
      ext: null, ui: {}, prefs: { func: '1', itime: 10 }, rows: 0, frames: 0, peak: -1,

      open(ext) {
         this.ext = ext;
         this.frames = 0;
         Object.assign(this.prefs, norva.store_get('fft', {}));
         ext.title('FFT');
         this.build(ext.body);
      },

      run() {
         const p = this.prefs;
         this.ext.send('SET itime=' + p.itime);
         this.ext.send('SET run=' + p.func);
         this.ext.send('SET clear');
         const g = this.ui.plot.getContext('2d');
         g.fillStyle = '#0a1119';
         g.fillRect(0, 0, W, H);
      },

      msg(name, value) {
         if (name === 'ready') this.run();
         else if (name === 'bins') { this.rows = Number(value); this.ui.rows.textContent = this.prefs.func === '2' ? this.rows + ' rows' : ''; }
      },

      color(v) {
         const x = norva.clamp((v - 55) / 200, 0, 1);
         return 'rgb(' + Math.round(255 * Math.min(1, x * 2)) + ',' + Math.round(255 * x * x) + ',' + Math.round(180 * (1 - x) + 40 * x) + ')';
      },

      data(cmd, b) {
         const g = this.ui.plot.getContext('2d'), row = b[0], db = b.subarray(1);
         const f = this.prefs.func;
         let peak = 0;
         for (let i = 1; i < db.length; i++) if (db[i] > db[peak]) peak = i;
         this.peak = peak;
         this.ui.plot.dataset.peak = String(peak);
         this.ui.plot.dataset.level = String(db[peak]);
         if (f === '1') {
            g.fillStyle = '#0a1119';
            g.fillRect(0, 0, W, H);
            g.strokeStyle = '#4fb3ff';
            g.beginPath();
            for (let i = 0; i < db.length; i++) {
               const y = H - 1 - ((db[i] - 55) / 200) * (H - 1);
               if (i) g.lineTo(i, y); else g.moveTo(i, y);
            }
            g.stroke();
         } else {
            // Waterfall: scroll down a line; integrate: the row's own line.
            const y = f === '0' ? 0 : Math.floor((row / Math.max(1, Math.min(this.rows, 200))) * H);
            if (f === '0') g.drawImage(this.ui.plot, 0, 1);
            const img = g.createImageData(W, 1);
            for (let i = 0; i < W; i++) {
               const [r, gg, bb] = this.color(db[i]).match(/\d+/g).map(Number);
               img.data.set([r, gg, bb, 255], 4 * i);
            }
            g.putImageData(img, 0, y);
         }
         this.frames++;
         this.ui.plot.dataset.frames = String(this.frames);
         this.ui.peak.textContent = ((peak - 512) / 1024 * this.ext_rate()).toFixed(0) + ' Hz, ' + (db[peak] - 255) + ' dB';
      },

      ext_rate() { return 12000; },

      save() { norva.store_set('fft', this.prefs); },

      build(body) {
         const M = norva.make, u = this.ui, p = this.prefs;
         u.plot = M('canvas', { id: 'fft-plot', class: 'fft-plot', width: W, height: H });
         u.peak = M('b', { id: 'fft-peak', text: '-' });
         u.rows = M('span', { id: 'fft-rows' });
         const func = w3.select('fft-func', funcs, p.func, (v) => { p.func = v; this.save(); this.run(); }, 'how the spectra are shown');
         const itime = M('input', { id: 'fft-itime', class: 'norva-input fft-itime', type: 'number', min: '0', step: '0.1', value: String(p.itime),
            title: 'integration period (s)' });
         itime.addEventListener('change', () => {
            const v = Number(itime.value);
            if (!(v >= 0) || !Number.isFinite(v)) { itime.value = String(p.itime); return; }
            p.itime = v; this.save(); this.ext.send('SET itime=' + v);
         });
         const clear = w3.button('Clear', 'norva-btn-small', () => this.ext.send('SET clear'), 'start the rows again');
         body.append(u.plot, M('div', { class: 'fft-row' }, func, M('span', {}, 'period '), itime, M('span', {}, 's'), u.rows, clear,
            M('span', { class: 'fft-peak' }, 'peak ', u.peak)));
      },

      close() {
         if (this.ext) this.ext.send('SET run=-1');
         this.ext = null;
      },
   };

   if (window.extint) extint.register('FFT', fft);
})();
