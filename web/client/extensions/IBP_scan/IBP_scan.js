// Beacon panel: the NCDXF/IARU International Beacon Project's 18 beacons take turns on five
// bands, 10 s each, a full round every 3 minutes (the clock is UTC). The panel shows which
// beacon is on each band now and can follow one beacon from band to band, or stay on a band.
'use strict';

(function () {
   const BEACONS = [
      ['4U1UN', 'United Nations, New York'], ['VE8AT', 'Canada'], ['W6WX', 'United States'], ['KH6RS', 'Hawaii'],
      ['ZL6B', 'New Zealand'], ['VK6RBP', 'Australia'], ['JA2IGY', 'Japan'], ['RR9O', 'Russia'], ['VR2B', 'Hong Kong'],
      ['4S7B', 'Sri Lanka'], ['ZS6DN', 'South Africa'], ['5Z4B', 'Kenya'], ['4X6TU', 'Israel'], ['OH2B', 'Finland'],
      ['CS3B', 'Madeira'], ['LU4AA', 'Argentina'], ['OA4B', 'Peru'], ['YV5B', 'Venezuela'],
   ];
   const BANDS = [14100, 18110, 21150, 24930, 28200];
   const SLOT_S = 10;

   // The beacon on band b at t (ms since the epoch): each band runs one slot behind the one below.
   function on_air(b, t) {
      const slot = Math.floor(t / 1000 / SLOT_S) % BEACONS.length;
      return ((slot - b) % BEACONS.length + BEACONS.length) % BEACONS.length;
   }

   const ibp = {
      ext: null, ui: {}, timer: 0, follow: -1, last_band: -1,
      open(ext) {
         this.ext = ext;
         this.follow = -1;
         ext.title('Beacons (IBP)');
         const M = norva.make, u = this.ui;
         u.rows = BANDS.map((khz, b) => {
            const r = M('tr', { 'data-band': String(khz) }, M('td', { text: (khz / 1000).toFixed(2) + ' MHz' }), M('td'), M('td'), M('td'));
            r.onclick = () => { this.follow = -1; u.follow.value = '-1'; this.tune(b); };
            r.title = 'listen on this band';
            return r;
         });
         u.table = M('table', { class: 'ibp-table', id: 'ibp-table' },
            M('tr', {}, ...['band', 'beacon', 'where', 'left'].map((t) => M('th', { text: t }))), ...u.rows);
         u.follow = w3.select('ibp-follow', [['-1', 'stay on the band'], ...BEACONS.map((b, i) => [String(i), 'follow ' + b[0]])], '-1',
            (v) => { this.follow = Number(v); this.last_band = -1; this.tick(); }, 'follow one beacon from band to band');
         ext.body.append(u.table, M('div', { class: 'ibp-row' }, u.follow));
         this.tick();
         this.timer = setInterval(() => this.tick(), 500);
      },
      tune(b) { if (this.ext) this.ext.tune({ khz: BANDS[b], mode: 'cw' }); },
      tick() {
         const t = Date.now(), left = SLOT_S - Math.floor(t / 1000) % SLOT_S;
         const here = Math.round(this.ext ? this.ext.tuning().freq_khz : 0);
         BANDS.forEach((khz, b) => {
            const k = on_air(b, t), cells = this.ui.rows[b].children;
            cells[1].textContent = BEACONS[k][0];
            cells[2].textContent = BEACONS[k][1];
            cells[3].textContent = left + ' s';
            this.ui.rows[b].classList.toggle('ibp-here', Math.abs(here - khz) < 2);
            this.ui.rows[b].classList.toggle('ibp-follow', k === this.follow);
         });
         if (this.follow >= 0) {
            const b = BANDS.findIndex((_, i) => on_air(i, t) === this.follow);
            if (b >= 0 && b !== this.last_band) { this.last_band = b; this.tune(b); }
         }
      },
      msg() {},
      close() { clearInterval(this.timer); this.ext = null; this.ui = {}; },
   };
   if (window.extint) extint.register('IBP_scan', ibp);
})();
