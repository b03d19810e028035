// Waterfall panel: a picture of the waterfall with its frequency scale as a PNG to keep,
// named after the receiver's span and the time, and the span it shows.
'use strict';

(function () {
   const wf = {
      ext: null, ui: {},
      open(ext) {
         this.ext = ext;
         ext.title('Waterfall picture');
         const M = norva.make, u = this.ui;
         u.span = M('div', { class: 'wfx-span', id: 'wfx-span' });
         u.link = M('a', { class: 'wfx-link', id: 'wfx-link', hidden: true, text: 'download' });
         u.thumb = M('img', { class: 'wfx-thumb', id: 'wfx-thumb', alt: 'the waterfall picture', hidden: true });
         const snap = w3.button([w3.icon('camera'), ' Picture'], 'norva-btn-small', () => this.snap(), 'take a picture of the waterfall');
         snap.id = 'wfx-snap';
         ext.body.append(M('div', { class: 'wfx-row' }, snap, u.link, u.span), u.thumb);
         this.view();
      },
      view() {
         if (!this.ui.span || !this.ext) return;
         const v = this.ext.view(), from = v.from_khz;
         this.ui.span.textContent = from.toFixed(1) + ' \u2026 ' + (from + v.span_khz).toFixed(1) + ' kHz, zoom ' + v.zoom;
      },
      // Scale above waterfall, at the canvases' own resolution.
      snap() {
         const sc = norva.el('rxui-scale'), w = norva.el('rxui-waterfall');
         if (!sc || !w) return;
         const c = norva.make('canvas', { width: w.width, height: sc.height + w.height });
         const g = c.getContext('2d');
         g.fillStyle = '#000';
         g.fillRect(0, 0, c.width, c.height);
         g.drawImage(sc, 0, 0, w.width, sc.height);
         g.drawImage(w, 0, sc.height);
         const url = c.toDataURL('image/png'), u = this.ui;
         const t = new Date().toISOString().slice(0, 19).replace(/[-:]/g, '').replace('T', '_');
         u.link.href = url;
         u.link.download = 'waterfall_' + Math.round(this.ext.view().from_khz) + 'kHz_' + t + 'Z.png';
         u.link.hidden = false;
         u.thumb.src = url;
         u.thumb.hidden = false;
         this.view();
      },
      msg(name) { if (name === 'ready') this.ext.send('SET run=1'); },
      tune() { this.view(); },
      close() { if (this.ext) this.ext.send('SET run=0'); this.ext = null; this.ui = {}; },
   };
   if (window.extint) {
      extint.register('waterfall', wf);
      rxui.hooks.on('view', () => { if (wf.ext) wf.view(); });
   }
})();
