// Antenna switch panel: one button per antenna (several may be mixed where the
// administrator allows it) and one to ground them all; the receiver-wide selection, the
// restrictions in force and thunderstorm mode as the server reports them.
'use strict';

(function () {
   const ant = {
      ext: null, ui: {}, channels: 6, selected: [], timer: 0,

      open(ext) {
         this.ext = ext;
         ext.title('Antenna switch');
         this.build(ext.body);
      },

      msg(name, value) {
         const u = this.ui;
         switch (name) {
            case 'ready': this.ext.send('GET Antenna'); this.timer = setInterval(() => this.ext && this.ext.send('GET Antenna'), 10000); break;
            case 'channels': this.channels = norva.clamp(Number(value) || 6, 1, 7); this.buttons(); break;
            case 'Antenna':
               if (value === 'g') break;
               this.selected = value === '0' ? [] : String(value).split(',').map(Number);
               for (const [i, b] of u.btn.entries()) b.classList.toggle('norva-sel', this.selected.includes(i + 1));
               u.ground.classList.toggle('norva-sel', !this.selected.length);
               u.state.textContent = this.selected.length ? 'connected: ' + this.selected.join(', ') : 'all antennas grounded';
               break;
            case 'AntennaDenySwitching': {
               const d = Number(value);
               u.deny.textContent = d === 1 ? 'Switching is restricted on this receiver.' :
                  d === 2 ? 'Switching is not allowed while other listeners are connected.' : '';
               break;
            }
            case 'AntennaDenyMixing': u.mix.textContent = value === '1' ? 'one antenna at a time' : 'antennas may be mixed'; break;
            case 'Thunderstorm': u.storm.textContent = value === '1' ? 'Thunderstorm mode: antennas stay grounded.' : ''; break;
         }
      },

      pick(n) {
         this.ext.send('SET Antenna=' + n);
         this.ext.send('GET Antenna');
      },

      buttons() {
         const u = this.ui;
         u.row.textContent = '';
         u.btn = [];
         for (let i = 1; i <= this.channels; i++) {
            const b = w3.button(String(i), 'norva-btn-small ant-btn', () => this.pick(i), 'antenna ' + i);
            b.id = 'ant-btn-' + i;
            u.btn.push(b);
         }
         u.row.append(...u.btn, u.ground);
      },

      build(body) {
         const M = norva.make, u = this.ui;
         u.row = M('div', { class: 'ant-row', id: 'ant-row' });
         u.ground = w3.button('ground', 'norva-btn-small ant-btn', () => this.pick(0), 'ground every antenna');
         u.ground.id = 'ant-ground';
         u.state = M('div', { id: 'ant-state', class: 'ant-state', text: '-' });
         u.mix = M('div', { id: 'ant-mix', class: 'ant-note' });
         u.deny = M('div', { id: 'ant-deny', class: 'ant-warn' });
         u.storm = M('div', { id: 'ant-storm', class: 'ant-warn' });
         this.buttons();
         body.append(u.row, u.state, u.mix, u.deny, u.storm);
      },

      close() {
         clearInterval(this.timer);
         this.ext = null;
      },
   };

   if (window.extint) extint.register('ant_switch', ant);
})();
