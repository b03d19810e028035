// S-meter panel: the server's calibrated signal level over time, as a strip chart with the
// S units, the latest value and the span since the panel opened.
'use strict';

(function () {
   const W = 480, H = 110, LO = -140, HI = -20;
   const s_units = (dbm) => (dbm <= -73 ? 'S' + Math.max(0, Math.round((dbm + 127) / 6)) : 'S9+' + Math.round(dbm + 73));

   const sm = {
      ext: null, ui: {}, min: Infinity, max: -Infinity,
      open(ext) {
         this.ext = ext; this.min = Infinity; this.max = -Infinity;
         ext.title('S-meter');
         const M = norva.make, u = this.ui;
         u.now = M('b', { id: 'smeter-now', text: '-' });
         u.span = M('span', { id: 'smeter-span', text: '' });
         u.plot = M('canvas', { id: 'smeter-plot', class: 'smeter-plot', width: W, height: H });
         const reset = w3.button('Reset', 'norva-btn-small', () => { this.min = Infinity; this.max = -Infinity; this.clear(); }, 'start the chart again');
         ext.body.append(M('div', { class: 'smeter-status' }, u.now, u.span, reset), u.plot);
         this.clear();
      },
      clear() {
         const g = this.ui.plot.getContext('2d');
         g.fillStyle = '#0a1119';
         g.fillRect(0, 0, W, H);
         g.fillStyle = '#3a4a5e';
         g.font = '10px sans-serif';
         for (let d = -120; d <= -40; d += 20) {
            const y = this.y(d);
            g.fillRect(0, y, W, 1);
            g.fillText(d + ' dBm', 2, y - 2);
         }
      },
      y(dbm) { return H - 1 - (norva.clamp(dbm, LO, HI) - LO) / (HI - LO) * (H - 2); },
      msg(name, value) {
         if (name === 'ready') { this.ext.send('SET run=1'); return; }
         if (name !== 'smeter') return;
         const v = Number(value);
         if (!Number.isFinite(v)) return;
         this.min = Math.min(this.min, v); this.max = Math.max(this.max, v);
         this.ui.now.textContent = v.toFixed(1) + ' dBm ' + s_units(v);
         this.ui.span.textContent = 'min ' + this.min.toFixed(1) + ' max ' + this.max.toFixed(1);
         const c = this.ui.plot, g = c.getContext('2d');
         g.drawImage(c, -1, 0);
         g.fillStyle = '#0a1119';
         g.fillRect(W - 1, 0, 1, H);
         g.fillStyle = '#4fd18b';
         g.fillRect(W - 1, this.y(v), 1, H - this.y(v));
      },
      close() { if (this.ext) this.ext.send('SET run=0'); this.ext = null; this.ui = {}; },
   };
   if (window.extint) extint.register('S_meter', sm);
})();
