// Noise filter panel: the channel's audio noise reduction (two LMS filters, each as denoiser
// and automatic notch, or the spectral reduction) with their parameters. The settings go to
// this channel's audio stream and are kept for the next visit.
'use strict';

(function () {
   const ALGOS = [['0', 'off'], ['1', 'NLMS (adaptive leakage)'], ['2', 'leaky LMS'], ['3', 'spectral']];
   // Sliders [key, label, min, max, step, default, format, param number, value sent]; types 0
   // (denoiser) and 1 (notch) of the LMS filters share the layout.
   const LMS1 = [['taps', 'Taps', 16, 128, 1, 64, String, 0, (v) => v], ['delay', 'Delay', 1, 64, 1, 16, String, 1, (v) => v],
      ['gain', 'Gain', 1, 20, 1, 10, String, 2, (g) => 0.08192 / 2 ** (20 - g)],
      ['leak', 'Leakage', 1, 20, 1, 7, String, 3, (l) => 8192 / 2 ** (23 - l)]];
   const LMS2 = (de) => [['delay', 'Delay', 1, 300, 1, de ? 1 : 48, String, 0, (v) => v],
      ['beta', 'Beta', 0.001, 0.5, 0.001, de ? 0.05 : 0.125, (v) => v.toFixed(3), 1, (v) => v],
      ['decay', 'Decay', 0.9, 0.99999, 0.00001, de ? 0.98 : 0.99915, (v) => v.toFixed(5), 2, (v) => v]];
   const SPEC = [['gain', 'Gain', -20, 20, 1, 0, (v) => v + ' dB', 0, (db) => 10 ** (db / 20)],
      ['alpha', 'Alpha', 0.8, 0.99, 0.01, 0.95, (v) => v.toFixed(2), 1, (v) => v],
      ['snr', 'SNR', 2, 100, 1, 30, String, 2, (v) => v]];
   const layout = (algo, type) => (algo === 1 ? LMS1 : algo === 2 ? LMS2(type === 0) : algo === 3 && type === 0 ? SPEC : []);

   const nf = {
      ext: null, ui: {}, prefs: { algo: 0, de: true, an: false, p: {} },
      snd(t) { if (this.ext) this.ext.snd(t); },
      open(ext) {
         this.ext = ext;
         const p = Object.assign(this.prefs, norva.store_get('noise_filter', {}));
         p.algo = [0, 1, 2, 3].includes(p.algo) ? p.algo : 0;
         p.de = p.de !== false; p.an = p.an === true;
         p.p = p.p && typeof p.p === 'object' ? p.p : {};
         ext.title('Noise filter');
         const M = norva.make, u = this.ui;
         u.algo = w3.select('nf-algo', ALGOS, String(p.algo), (v) => { p.algo = Number(v); this.save(); this.build(); this.apply(); },
            'the noise reduction on this channel\'s audio');
         const toggle = (id, label, key, type, title) => {
            const b = w3.button(label, 'norva-btn-small' + (p[key] ? ' norva-sel' : ''), () => {
               p[key] = !p[key]; this.save(); b.classList.toggle('norva-sel', p[key]);
               this.snd('SET nr type=' + type + ' en=' + (p[key] && p.algo ? 1 : 0)); this.show();
            }, title);
            b.id = id;
            return b;
         };
         u.de = toggle('nf-de', 'Denoise', 'de', 0, 'keep what can be predicted (voice, tones), drop the noise');
         u.an = toggle('nf-an', 'Notch', 'an', 1, 'remove steady carriers');
         u.params = M('div', { class: 'nx-params' });
         u.state = M('span', { class: 'nx-state', id: 'nf-state' });
         ext.body.append(M('div', { class: 'nx-row' }, u.algo, u.de, u.an), u.params, u.state);
         this.build();
      },
      val(type, s) {
         const k = this.prefs.algo + ':' + type + ':' + s[0], v = this.prefs.p[k];
         return Number.isFinite(v) ? norva.clamp(v, s[2], s[3]) : s[5];
      },
      send_param(type, s) { this.snd('SET nr type=' + type + ' param=' + s[7] + ' pval=' + s[8](this.val(type, s))); },
      build() {
         const u = this.ui, p = this.prefs;
         u.params.textContent = '';
         u.de.hidden = u.an.hidden = p.algo === 0 || p.algo === 3;
         for (const type of [0, 1]) {
            const rows = layout(p.algo, type);
            if (!rows.length) continue;
            if (p.algo !== 3) u.params.append(norva.make('div', { class: 'nx-state', text: type ? 'notch' : 'denoiser' }));
            for (const s of rows) {
               u.params.append(w3.slider('nf-' + type + '-' + s[0], s[1], s[2], s[3], s[4], this.val(type, s), (x) => {
                  p.p[p.algo + ':' + type + ':' + s[0]] = x; this.save(); this.send_param(type, s);
               }, s[6]));
            }
         }
      },
      apply() {
         const p = this.prefs;
         this.snd('SET nr algo=' + p.algo);
         for (const type of [0, 1]) for (const s of layout(p.algo, type)) this.send_param(type, s);
         const spec = p.algo === 3;
         this.snd('SET nr type=0 en=' + (p.algo && (p.de || spec) ? 1 : 0));
         this.snd('SET nr type=1 en=' + (p.algo && p.an && !spec ? 1 : 0));
         this.ext.send('SET run=' + (p.algo ? 1 : 0));
         this.show();
      },
      show() {
         const p = this.prefs;
         this.ui.state.textContent = !p.algo ? 'noise filter off' : p.algo === 3 ? 'spectral reduction on' :
            ALGOS[p.algo][1] + ': ' + ([p.de && 'denoiser', p.an && 'notch'].filter(Boolean).join(' and ') || 'nothing') + ' on';
      },
      save() { norva.store_set('noise_filter', { algo: this.prefs.algo, de: this.prefs.de, an: this.prefs.an, p: this.prefs.p }); },
      msg(name) { if (name === 'ready') this.apply(); },
      close() { this.ext = null; this.ui = {}; },
   };
   if (window.extint) extint.register('noise_filter', nf);
})();
