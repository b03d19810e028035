// CW skimmer panel: Morse decoded on every audio frequency of this channel at once, a row
// per active lane (its tone, speed and latest text), the most recent on top. Clicking a row
// moves the dial so that signal sits in the middle of the passband.
'use strict';

(function () {
   const MAX_ROWS = 40;
   const MAX_TEXT = 64;
   const modes = [['0', 'over noise'], ['1', 'minus noise'], ['2', 'keyed at 6\u00d7 noise']];

   const cws = {
      ext: null, ui: {}, lanes: new Map(), testing: false,
      prefs: { mode: 0, sharpen: false },

      open(ext) {
         this.ext = ext;
         this.lanes = new Map();
         this.testing = false;
         const p = Object.assign(this.prefs, norva.store_get('cws', {}));
         p.mode = [0, 1, 2].includes(Number(p.mode)) ? Number(p.mode) : 0;
         p.sharpen = p.sharpen === true;
         ext.title('CW skimmer');
         this.build(ext.body);
      },

      params() { this.ext.send('SET cws_params=' + this.prefs.mode + ',' + (this.prefs.sharpen ? 1 : 0)); },

      msg(name, value) {
         switch (name) {
            case 'ready': this.params(); this.ext.send('SET cws_start'); break;
            case 'cw_chars': this.chars(norva.decode(value)); break;
            case 'bar_pct': this.ui.bar.style.width = norva.clamp(Number(value), 0, 100) + '%'; break;
            case 'test_none':
            case 'test_done': this.set_testing(false); break;
         }
      },

      // "<character><lane Hz>,<wpm>"
      chars(t) {
         const m = /^([\s\S])(\d+),(\d+)$/.exec(t);
         if (!m) return;
         const hz = Number(m[2]), wpm = Number(m[3]);
         let lane = this.lanes.get(hz);
         if (!lane) {
            if (m[1] === ' ') return;
            const M = norva.make;
            lane = { text: '' };
            lane.hz = M('td', { class: 'cws-hz', text: hz + ' Hz' });
            lane.wpm = M('td', { class: 'cws-wpm' });
            lane.txt = M('td', { class: 'cws-txt' });
            lane.row = M('tr', { class: 'cws-row', 'data-hz': String(hz), title: 'tune to this signal',
               onclick: () => this.tune_to(hz) }, lane.hz, lane.wpm, lane.txt);
            this.lanes.set(hz, lane);
         }
         lane.text = (lane.text + m[1]).replace(/ {2,}/g, ' ').slice(-MAX_TEXT);
         lane.txt.textContent = lane.text;
         lane.wpm.textContent = wpm ? wpm + ' wpm' : '';
         const rows = this.ui.rows;
         if (rows.firstChild !== lane.row) rows.prepend(lane.row);
         while (rows.children.length > MAX_ROWS) {
            const last = rows.lastChild;
            this.lanes.delete(Number(last.dataset.hz));
            last.remove();
         }
      },

      // The lane's tone is an audio frequency of the demodulated passband: above the dial in
      // the upper sidebands, below it in the lower ones.
      tune_to(hz) {
         const t = this.ext.tuning();
         const lower = t.hi <= 0;
         const rf = t.freq_khz + (lower ? -hz : hz) / 1000;
         const mid = (t.lo + t.hi) / 2000;
         this.ext.tune({ khz: rf - mid });
      },

      set_testing(on) {
         this.testing = on;
         this.ui.test.classList.toggle('norva-sel', on);
         if (!on) this.ui.bar.style.width = '0';
      },

      save() { norva.store_set('cws', this.prefs); },

      build(body) {
         const M = norva.make, u = this.ui, p = this.prefs;
         u.rows = M('tbody', { id: 'cws-rows' });
         const table = M('table', { class: 'cws-table', id: 'cws-table' },
            M('thead', {}, M('tr', {}, M('th', { text: 'tone' }), M('th', { text: 'speed' }), M('th', { text: 'text' }))),
            u.rows);
         const mode = w3.select('cws-mode', modes, String(p.mode), (v) => {
            p.mode = Number(v); this.save(); this.params();
         }, 'how a lane\'s level is taken against the noise floor');
         const sharpen = w3.button('Sharpen', 'norva-btn-small' + (p.sharpen ? ' norva-sel' : ''), () => {
            p.sharpen = !p.sharpen; this.save();
            sharpen.classList.toggle('norva-sel', p.sharpen);
            this.params();
         }, 'suppress the lanes beside a strong signal');
         sharpen.id = 'cws-sharpen';
         const clear = w3.button(w3.icon('eraser'), 'norva-btn-small', () => {
            u.rows.textContent = '';
            this.lanes.clear();
         }, 'clear the lanes');
         clear.id = 'cws-clear';
         u.bar = M('div');
         u.test = w3.button('Test', 'norva-btn-small', () => {
            this.set_testing(!this.testing);
            this.ext.send('SET cws_test=' + (this.testing ? 1 : 0));
         }, 'skim the receiver\'s test recording');
         u.test.id = 'cws-test';
         body.append(M('div', { class: 'cws-scroll' }, table),
            M('div', { class: 'cws-ctl' }, mode, sharpen, clear, u.test, M('div', { class: 'cws-bar' }, u.bar)));
      },

      close() {
         if (this.ext) this.ext.send('SET cws_stop');
         this.ext = null;
      },
   };

   if (window.extint) extint.register('CW_skimmer', cws);
})();
