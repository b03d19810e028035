// Loran-C panel: the channel's power folded over two group repetition intervals and averaged
// by the server, one trace per GRI about once a second; each trace's start, gain and
// averaging are set here.
'use strict';

(function () {
   const GRIS = [[9940, 'US West Coast 9940'], [9960, 'Northeast US 9960'], [8970, 'Great Lakes 8970'], [7499, 'Sylt 7499'],
      [6731, 'Lessay 6731'], [7001, 'Bø 7001'], [5990, 'Canadian West 5990'], [7980, 'Southeast US 7980'], [8000, 'Russian 8000'],
      [9930, 'East Asia 9930'], [6780, 'China South 6780'], [7430, 'China North 7430'], [8390, 'China East 8390']].map(([g, n]) => [String(g), n]);
   const algos = [['0', 'mean per period'], ['1', 'exponential 1/N'], ['2', 'power-weighted']];
   const H = 120;

   const loran = {
      ext: null, ui: {}, ms_per_bin: 0, frames: [0, 0],
      prefs: { gri: ['9940', '7499'], algo: '1', param: 16, gain: 0 },

      open(ext) {
         this.ext = ext;
         this.frames = [0, 0];
         Object.assign(this.prefs, norva.store_get('loran_c', {}));
         ext.title('Loran-C');
         this.build(ext.body);
      },

      settings() {
         const p = this.prefs;
         for (const t of [0, 1]) {
            this.ext.send('SET gri' + t + '=' + p.gri[t]);
            this.ext.send('SET avg_algo' + t + '=' + p.algo);
            this.ext.send('SET avg_param' + t + '=' + p.param);
            this.ext.send('SET gain' + t + '=' + p.gain);
         }
      },

      msg(name, value) {
         if (name === 'ms_per_bin') this.ms_per_bin = Number(value);
         else if (name === 'ready') { this.settings(); this.ext.send('SET start'); }
      },

      data(changed, b) {
         const t = b[0];
         if (t > 1) return;
         const c = this.ui.trace[t], g = c.getContext('2d'), n = b.length - 1;
         c.width = Math.max(1, n);
         g.fillStyle = '#0a1119';
         g.fillRect(0, 0, c.width, H);
         g.fillStyle = t ? '#ffc94a' : '#4fb3ff';
         for (let i = 0; i < n; i++) {
            const h = (b[1 + i] / 255) * (H - 1);
            g.fillRect(i, H - h, 1, h);
         }
         this.frames[t]++;
         c.dataset.frames = String(this.frames[t]);
         c.dataset.bins = String(n);
         this.ui.info[t].textContent = n + ' bins of ' + this.ms_per_bin.toFixed(4) + ' ms';
      },

      save() { norva.store_set('loran_c', this.prefs); },

      build(body) {
         const M = norva.make, u = this.ui, p = this.prefs;
         u.trace = []; u.info = [];
         const rows = [0, 1].map((t) => {
            u.trace[t] = M('canvas', { id: 'loran-trace' + t, class: 'loran-trace', width: 1199, height: H });
            u.info[t] = M('span', { id: 'loran-info' + t, class: 'loran-info' });
            const gri = w3.select('loran-gri' + t, GRIS, p.gri[t], (v) => { p.gri[t] = v; this.save(); this.ext.send('SET gri' + t + '=' + v); },
               'group repetition interval (10 us units)');
            const left = w3.button(w3.icon('chevron-left'), 'norva-btn-small', () => this.ext.send('SET offset' + t + '=-20'), 'move the trace\'s start back');
            const right = w3.button(w3.icon('chevron-right'), 'norva-btn-small', () => this.ext.send('SET offset' + t + '=20'), 'move the trace\'s start on');
            return M('div', { class: 'loran-block' }, M('div', { class: 'loran-row' }, gri, left, right, u.info[t]), u.trace[t]);
         });
         const algo = w3.select('loran-algo', algos, p.algo, (v) => { p.algo = v; this.save(); this.settings(); }, 'how sweeps are averaged');
         const param = M('input', { id: 'loran-param', class: 'norva-input loran-param', type: 'number', min: '0', step: '1', value: String(p.param),
            title: 'averaging: seconds a period, sweeps (1/N) or weight' });
         param.addEventListener('change', () => {
            const v = Number(param.value);
            if (!Number.isFinite(v) || v < 0) { param.value = String(p.param); return; }
            p.param = v; this.save(); this.settings();
         });
         const gain = w3.slider('loran-gain', 'Gain', 0, 90, 1, p.gain, (v) => { p.gain = v; this.save(); this.settings(); },
            (v) => (v ? '-' + v + ' dB' : 'auto'));
         body.append(...rows, M('div', { class: 'loran-row' }, algo, param, gain));
      },

      close() {
         if (this.ext) this.ext.send('SET stop');
         this.ext = null;
      },
   };

   if (window.extint) extint.register('Loran_C', loran);
})();
