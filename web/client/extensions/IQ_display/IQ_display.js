// I/Q display panel: the channel's baseband as a constellation, de-rotated by the server's
// carrier-tracking loop (plain, after the n-th power for PSK, or on the two lines of MSK),
// with the carrier's offset and phase and the ADC clock it was measured against.
'use strict';

(function () {
   const SIZE = 256;
   const modes = [['0,0', 'no loop'], ['0,1', 'carrier'], ['1,2', 'BPSK (n = 2)'], ['1,4', 'QPSK (n = 4)'],
      ['1,8', '8PSK (n = 8)'], ['2,200', 'MSK 200 Bd (dual)'], ['2,100', 'MSK 100 Bd (dual)']];
   const bws = [['1', '1 Hz'], ['3', '3 Hz'], ['10', '10 Hz'], ['30', '30 Hz'], ['100', '100 Hz']];

   const iq = {
      ext: null, ui: {}, prefs: { mode: '0,1', bw: '10', gain: 0, show: 0 }, frames: 0,

      open(ext) {
         this.ext = ext;
         this.frames = 0;
         Object.assign(this.prefs, norva.store_get('iq_display', {}));
         ext.title('I/Q display');
         this.build(ext.body);
      },

      settings() {
         const p = this.prefs, [mode, arg] = p.mode.split(',');
         this.ext.send('SET points=1024');
         this.ext.send('SET draw=1');
         this.ext.send('SET gain=' + p.gain);
         this.ext.send('SET display_mode=' + p.show);
         this.ext.send('SET pll_bandwidth=' + p.bw);
         this.ext.send('SET pll_mode=' + mode + ' arg=' + arg);
      },

      // The status "EXT cmaI=.. cmaQ=.. df=.. phase=.. adc_clock=.." comes as its pairs in order.
      msg(name, value) {
         if (name === 'ready') {
            this.settings();
            this.ext.send('SET run=1');
         } else if (name === 'cmaI') {
            this.pending = { cmaI: value };
         } else if (this.pending && ['cmaQ', 'df', 'phase', 'adc_clock'].includes(name)) {
            this.pending[name] = value;
            if (name === 'adc_clock') { this.status(this.pending); this.pending = null; }
         }
      },

      // The status line comes as one message of several fields.
      status(fields) {
         const df = Number(fields.df), ph = Number(fields.phase), clk = Number(fields.adc_clock);
         this.ui.df.textContent = (df >= 0 ? '+' : '') + df.toFixed(3) + ' Hz';
         this.ui.phase.textContent = (ph * 180 / Math.PI).toFixed(0) + '\u00b0';
         this.ui.clk.textContent = (clk / 1e6).toFixed(6) + ' MHz';
      },

      data(cmd, b) {
         const c = this.ui.plot, g = c.getContext('2d');
         // A fading trail: each frame dims what was there.
         g.fillStyle = 'rgba(10,17,25,0.35)';
         g.fillRect(0, 0, SIZE, SIZE);
         g.strokeStyle = '#1c2a3c';
         g.beginPath(); g.moveTo(SIZE / 2, 0); g.lineTo(SIZE / 2, SIZE); g.moveTo(0, SIZE / 2); g.lineTo(SIZE, SIZE / 2); g.stroke();
         g.fillStyle = '#4fd18b';
         const step = cmd === 0 ? 4 : 2, at = cmd === 0 ? 2 : 0;
         for (let i = at; i + 1 < b.length; i += step) g.fillRect(b[i] - 1, SIZE - 2 - b[i + 1], 2.5, 2.5);
         this.frames++;
         c.dataset.frames = String(this.frames);
      },

      save() { norva.store_set('iq_display', this.prefs); },

      build(body) {
         const M = norva.make, u = this.ui, p = this.prefs;
         u.plot = M('canvas', { id: 'iq-plot', class: 'iq-plot', width: SIZE, height: SIZE });
         u.df = M('b', { id: 'iq-df', text: '-' });
         u.phase = M('b', { id: 'iq-phase', text: '-' });
         u.clk = M('b', { id: 'iq-clock', text: '-' });
         const mode = w3.select('iq-mode', modes, p.mode, (v) => { p.mode = v; this.save(); this.settings(); }, 'what the loop locks on');
         const bw = w3.select('iq-bw', bws, p.bw, (v) => { p.bw = v; this.save(); this.ext.send('SET pll_bandwidth=' + v); }, 'loop bandwidth');
         const show = w3.select('iq-show', [['0', 'signal'], ['1', 'loop oscillator']], String(p.show), (v) => {
            p.show = Number(v); this.save(); this.ext.send('SET display_mode=' + v);
         }, 'what is drawn');
         const gain = w3.slider('iq-gain', 'Gain', 0, 100, 1, p.gain, (v) => {
            p.gain = v; this.save(); this.ext.send('SET gain=' + v);
         }, (v) => (v ? (v - 50) + ' dB' : 'auto'));
         const clear = w3.button('Clear', 'norva-btn-small', () => this.ext.send('SET clear'), 'restart the loop and the averages');
         body.append(M('div', { class: 'iq-wrap' }, u.plot,
            M('div', { class: 'iq-side' },
               M('div', {}, 'offset ', u.df), M('div', {}, 'phase ', u.phase), M('div', {}, 'ADC clock ', u.clk),
               mode, bw, show, clear)), gain);
      },

      close() {
         if (this.ext) this.ext.send('SET run=0');
         this.ext = null;
      },
   };

   if (window.extint) extint.register('IQ_display', iq);
})();
