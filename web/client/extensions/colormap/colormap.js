// Colour map panel: a waterfall colour map of the listener's own, from three colours and a
// contrast curve, shown as it is edited and kept for the next visit. "Page's map" puts back
// the map chosen in the control panel.
'use strict';

(function () {
   const hex = (s) => [1, 3, 5].map((i) => parseInt(s.slice(i, i + 2), 16));

   const cm = {
      ext: null, ui: {}, saved: null, prefs: { lo: '#000020', mid: '#2080ff', hi: '#ffff60', gamma: 1, on: false },
      open(ext) {
         this.ext = ext;
         const p = Object.assign(this.prefs, norva.store_get('colormap', {}));
         for (const k of ['lo', 'mid', 'hi']) if (!/^#[0-9a-f]{6}$/i.test(p[k])) p[k] = { lo: '#000020', mid: '#2080ff', hi: '#ffff60' }[k];
         p.gamma = norva.clamp(Number(p.gamma) || 1, 0.3, 3);
         ext.title('Colour map');
         const M = norva.make, u = this.ui;
         const colour = (k, label) => {
            const i = M('input', { type: 'color', id: 'cmap-' + k, value: p[k], title: label });
            i.addEventListener('input', () => { p[k] = i.value; this.use(); });
            return M('label', { class: 'cmap-pick' }, label, i);
         };
         u.bar = M('canvas', { id: 'cmap-bar', class: 'cmap-bar', width: 256, height: 16 });
         const gamma = w3.slider('cmap-gamma', 'Contrast', 0.3, 3, 0.05, p.gamma, (v) => { p.gamma = v; this.use(); }, (v) => v.toFixed(2));
         const page = w3.button('Page\'s map', 'norva-btn-small', () => this.restore(), 'the colour map chosen in the control panel');
         page.id = 'cmap-page';
         const mine = w3.button('Use', 'norva-btn-small', () => this.use(), 'draw the waterfall with this map');
         mine.id = 'cmap-use';
         ext.body.append(M('div', { class: 'cmap-row' }, colour('lo', 'weak'), colour('mid', 'middle'), colour('hi', 'strong'), mine, page),
            gamma, u.bar);
         this.saved = ext.colours();
         if (p.on) this.use(); else this.preview(this.lut());
      },
      lut() {
         const p = this.prefs, a = hex(p.lo), b = hex(p.mid), c = hex(p.hi), lut = new Uint8ClampedArray(768);
         for (let i = 0; i < 256; i++) {
            const x = Math.pow(i / 255, p.gamma), t = x < 0.5 ? x * 2 : (x - 0.5) * 2, f = x < 0.5 ? a : b, g = x < 0.5 ? b : c;
            for (let k = 0; k < 3; k++) lut[3 * i + k] = f[k] + (g[k] - f[k]) * t;
         }
         return lut;
      },
      preview(lut) {
         const g = this.ui.bar.getContext('2d'), img = g.createImageData(256, 16);
         for (let y = 0; y < 16; y++) for (let i = 0; i < 256; i++) {
            const o = 4 * (y * 256 + i);
            img.data[o] = lut[3 * i]; img.data[o + 1] = lut[3 * i + 1]; img.data[o + 2] = lut[3 * i + 2]; img.data[o + 3] = 255;
         }
         g.putImageData(img, 0, 0);
      },
      use() {
         const lut = this.lut();
         if (this.ext) this.ext.set_colours(lut);
         this.prefs.on = true;
         this.save();
         this.preview(lut);
         if (this.ext) this.ext.send('SET run=1');
      },
      restore() {
         if (this.saved && this.ext) this.ext.set_colours(this.saved);
         this.prefs.on = false;
         this.save();
         if (this.ext) this.ext.send('SET run=0');
      },
      save() { norva.store_set('colormap', this.prefs); },
      msg() {},
      // The listener's map stays in use after the panel closes, as chosen.
      close() { this.ext = null; this.ui = {}; },
   };
   if (window.extint) extint.register('colormap', cm);
})();
