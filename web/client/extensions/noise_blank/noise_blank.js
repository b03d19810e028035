// Noise blanker panel: the channel's impulse blanker (on the baseband) or predictive blanker
// (on the audio) with their parameters, and the receiver's test pulse to try them on. The
// settings go to this channel's audio stream and are kept for the next visit.
'use strict';

(function () {
   const ALGOS = [['0', 'off'], ['1', 'impulse blanker'], ['2', 'predictive blanker']];
   // [param number, label, min, max, step, default] per algorithm (type-0 row).
   const PARAMS = {
      1: [[0, 'Gate', 50, 5000, 50, 100, (v) => v + ' \u00b5s'], [1, 'Threshold', 0, 100, 1, 50, (v) => String(v)]],
      2: [[0, 'Threshold', 0.05, 3, 0.05, 0.95, (v) => v.toFixed(2)], [1, 'Order', 2, 40, 1, 10, (v) => String(v)],
         [2, 'Length', 3, 40, 1, 7, (v) => v + ' samples']],
   };

   const nb = {
      ext: null, ui: {}, prefs: { algo: 0, p: {}, test: 0 },
      snd(t) { if (this.ext) this.ext.snd(t); },
      open(ext) {
         this.ext = ext;
         const p = Object.assign(this.prefs, norva.store_get('noise_blank', {}));
         p.algo = [0, 1, 2].includes(p.algo) ? p.algo : 0;
         p.p = p.p && typeof p.p === 'object' ? p.p : {};
         p.test = 0;
         ext.title('Noise blanker');
         const M = norva.make, u = this.ui;
         u.algo = w3.select('nb-algo', ALGOS, String(p.algo), (v) => { p.algo = Number(v); this.save(); this.params(); this.apply(); },
            'which blanker runs on this channel');
         u.params = M('div', { class: 'nx-params' });
         u.state = M('span', { class: 'nx-state', id: 'nb-state' });
         const test = w3.select('nb-test', [['0', 'no test pulse'], ['1', 'test pulse on the baseband'], ['2', 'test pulse on the audio']], '0',
            (v) => { p.test = Number(v); this.snd('SET nb type=2 en=' + p.test); this.show(); }, 'a pulse once a second to try the blanker on');
         ext.body.append(M('div', { class: 'nx-row' }, u.algo, test), u.params, u.state);
         this.params();
      },
      key(n) { return this.prefs.algo + ':' + n; },
      params() {
         const u = this.ui, p = this.prefs;
         u.params.textContent = '';
         for (const [n, label, lo, hi, step, dflt, fmt] of PARAMS[p.algo] || []) {
            const v = Number.isFinite(p.p[this.key(n)]) ? norva.clamp(p.p[this.key(n)], lo, hi) : dflt;
            p.p[this.key(n)] = v;
            const s = w3.slider('nb-p' + n, label, lo, hi, step, v, (x) => {
               p.p[this.key(n)] = x; this.save();
               this.snd('SET nb type=0 param=' + n + ' pval=' + x);
               this.show();
            }, fmt);
            u.params.append(s);
         }
      },
      // Parameters first: the blanker is set up again with each.
      apply() {
         const p = this.prefs;
         this.snd('SET nb algo=' + p.algo);
         for (const [n] of PARAMS[p.algo] || []) this.snd('SET nb type=0 param=' + n + ' pval=' + p.p[this.key(n)]);
         this.snd('SET nb type=0 en=' + (p.algo ? 1 : 0));
         if (p.test) this.snd('SET nb type=2 en=' + p.test);
         this.ext.send('SET run=' + (p.algo ? 1 : 0));
         this.show();
      },
      show() {
         const p = this.prefs;
         this.ui.state.textContent = (p.algo ? ALGOS[p.algo][1] + ' on' : 'blanker off') + (p.test ? ', test pulse on' : '');
      },
      save() { norva.store_set('noise_blank', { algo: this.prefs.algo, p: this.prefs.p }); },
      msg(name) { if (name === 'ready') this.apply(); },
      // The test pulse is only for while the panel is open; the blanker stays as set.
      close() { if (this.prefs.test) this.snd('SET nb type=2 en=0'); this.prefs.test = 0; this.ext = null; this.ui = {}; },
   };
   if (window.extint) extint.register('noise_blank', nb);
})();
