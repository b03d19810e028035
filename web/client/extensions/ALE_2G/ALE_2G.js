// ALE 2G panel: the event log the server's decoder writes for this channel (calls, their
// acknowledgements, soundings, messages and commands), the display mode, the nets of
// ALE_nets.cjson with their channels, a scan over a net's channels that stops where a
// signal is heard, and the test recording.
'use strict';

(function () {
   const MAX_LINES = 400;
   // With the dial 690 Hz above the channel, a channel's tones (750..2500 Hz in USB) land at
   // 60 + 250 i Hz, the middle of each tone's pair of the decoder's 125 Hz bins: a station
   // 80 Hz off either way still falls in its pair (at 625 Hz, 80 Hz up fell in the next).
   const DIAL_OFFSET_KHZ = 0.69;
   const PASSBAND = [50, 2100];
   const MODES = [['0', 'Calls and messages'], ['1', 'Calls, messages, commands'], ['2', 'Every event'], ['3', 'Debug']];
   const DWELLS = [2, 5, 10, 20];
   const HOLD_S = 8;  // after a signal ends the scan waits this long on its channel
   // Colours of the event lines ("\x1b[NNm" sequences) as classes.
   const COLOURS = { 92: 'ale-call', 96: 'ale-sound', 97: 'ale-cmd', 105: 'ale-cmd' };

   const ale = {
      ext: null, ui: {}, nets: [], net: 0, ready: false, testing: false, test_started: false,
      scan: { on: false, i: 0, timer: null, heard: false },
      prefs: { mode: 0, net: 0, dwell: 5 },

      open(ext) {
         this.ext = ext;
         this.ready = false;
         this.testing = false;
         const p = Object.assign(this.prefs, norva.store_get('ale_2g', {}));
         p.mode = norva.clamp(Number(p.mode) || 0, 0, 3);
         if (!DWELLS.includes(Number(p.dwell))) p.dwell = 5;
         ext.title('ALE 2G');
         this.build(ext.body);
         this.load_nets();
      },

      save() { norva.store_set('ale_2g', this.prefs); },

      load_nets() {
         fetch('extensions/ALE_2G/ALE_nets.cjson').then((r) => (r.ok ? r.text() : '')).then((t) => {
            const d = norva.parse_cjson(t);
            this.nets = [];
            for (const n of (d && Array.isArray(d.nets) ? d.nets : [])) {
               if (!n || !Array.isArray(n.channels)) continue;
               const ch = n.channels.map((c) => (Array.isArray(c) ? { name: String(c[0]), khz: Number(c[1]) } : { name: '', khz: Number(c) }))
                  .filter((c) => Number.isFinite(c.khz) && c.khz > 0);
               if (ch.length) this.nets.push({ name: String(n.name || 'net'), channels: ch });
            }
            if (!this.ext) return;
            const sel = this.ui.net;
            sel.textContent = '';
            this.nets.forEach((n, i) => sel.append(norva.make('option', { value: String(i), text: n.name })));
            this.net = norva.clamp(Number(this.prefs.net) || 0, 0, Math.max(0, this.nets.length - 1));
            sel.value = String(this.net);
            this.show_channels();
         }).catch(() => { if (this.ext) this.say('the frequency lists did not load'); });
      },

      // The channel (kHz) the listener is on, when tuned as the panel tunes.
      channel_of(t) { return t.mode === 'usb' ? t.freq_khz - DIAL_OFFSET_KHZ : t.freq_khz; },

      tune(t) {
         if (!this.ext || !this.ui.freq) return;
         const c = this.channel_of(t || this.ext.tuning());
         this.ui.freq.textContent = c.toFixed(2) + ' kHz';
         const chips = this.ui.chans ? this.ui.chans.querySelectorAll('.ale-chan') : [];
         for (const b of chips) b.classList.toggle('norva-sel', Math.abs(Number(b.dataset.khz) - c) < 0.005);
      },

      go(khz) {
         this.ext.tune({ mode: 'usb', keep_passband: true, lo: PASSBAND[0], hi: PASSBAND[1], khz: khz + DIAL_OFFSET_KHZ });
      },

      show_channels() {
         const u = this.ui, net = this.nets[this.net];
         u.chans.textContent = '';
         if (!net) return;
         net.channels.forEach((c, i) => {
            const b = w3.button(c.khz.toFixed(1), 'norva-btn-small ale-chan', () => { this.scan_stop(); this.go(c.khz); },
               (c.name ? c.name + ', ' : '') + c.khz.toFixed(2) + ' kHz USB');
            b.dataset.khz = String(c.khz);
            b.dataset.i = String(i);
            u.chans.append(b);
         });
         this.tune();
      },

      // Scanning: a channel at a time for the dwell; a signal holds the scan on its channel
      // until it has been quiet for a while.
      scan_start() {
         const net = this.nets[this.net];
         if (!net) return;
         this.scan.on = true;
         this.scan.heard = false;
         const here = this.channel_of(this.ext.tuning());
         const at = net.channels.findIndex((c) => Math.abs(c.khz - here) < 0.005);
         this.scan.i = at >= 0 ? at : -1;
         this.ui.scan.classList.add('norva-sel');
         this.scan_next();
      },

      scan_next() {
         clearTimeout(this.scan.timer);
         if (!this.scan.on || !this.ext) return;
         const net = this.nets[this.net];
         if (!net) { this.scan_stop(); return; }
         this.scan.i = (this.scan.i + 1) % net.channels.length;
         this.go(net.channels[this.scan.i].khz);
         this.state('scanning ' + net.name);
         this.scan.timer = setTimeout(() => this.scan_next(), this.prefs.dwell * 1000);
      },

      scan_hold(active) {
         if (!this.scan.on) return;
         clearTimeout(this.scan.timer);
         if (active) { this.scan.heard = true; return; }
         this.scan.timer = setTimeout(() => this.scan_next(), HOLD_S * 1000);
      },

      scan_stop() {
         clearTimeout(this.scan.timer);
         this.scan.on = false;
         if (this.ui.scan) this.ui.scan.classList.remove('norva-sel');
      },

      state(t, cls) {
         const s = this.ui.state;
         if (!s) return;
         s.textContent = t;
         s.className = cls || '';
      },

      say(t) { this.line('[' + t + ']', 'ale-note'); },

      start() {
         this.ext.send('SET display=' + this.prefs.mode);
         this.ext.send('SET start');
         this.state('listening');
         this.tune();
      },

      msg(name, value) {
         const u = this.ui;
         switch (name) {
            case 'ready': this.ready = true; this.start(); break;
            case 'chars': this.line(norva.decode(value)); break;
            case 'active':
               if (value === '0') {
                  this.state(this.scan.on ? 'scanning' : 'listening');
                  this.scan_hold(false);
               } else {
                  this.state('receiving on ' + (Number(value) - DIAL_OFFSET_KHZ).toFixed(2) + ' kHz', 'ale-active');
                  this.scan_hold(true);
               }
               break;
            case 'call_est': this.state('call established', 'ale-est'); break;
            case 'bar_pct':
               this.test_started = true;
               u.bar.style.width = norva.clamp(Number(value), 0, 100) + '%';
               break;
            case 'test_none':
            case 'test_done':
               this.testing = false;
               this.test_started = false;
               u.test.classList.remove('norva-sel');
               u.bar.style.width = '0';
               break;
         }
      },

      // One event line; colour sequences become spans.
      line(text, cls) {
         const box = this.ui.log;
         const follow = box.scrollTop + box.clientHeight >= box.scrollHeight - 4;
         const row = norva.make('div', { class: 'ale-line' + (cls ? ' ' + cls : '') });
         let k = '';
         for (const part of String(text).replace(/\n+$/, '').split(/(\x1b\[[0-9;]*m)/)) {
            const m = /^\x1b\[([0-9;]*)m$/.exec(part);
            if (m) {
               const codes = m[1].split(';').filter(Boolean).map(Number);
               k = codes.length ? (codes.map((c) => COLOURS[c]).find(Boolean) || k) : '';
               continue;
            }
            if (part) row.append(k ? norva.make('span', { class: k, text: part }) : document.createTextNode(part));
         }
         box.append(row);
         while (box.childElementCount > MAX_LINES) box.firstChild.remove();
         if (follow) box.scrollTop = box.scrollHeight;
         this.ui.count.textContent = String(box.querySelectorAll('.ale-line:not(.ale-note)').length);
      },

      build(body) {
         const M = norva.make, u = this.ui, p = this.prefs;
         u.state = M('b', { id: 'ale-state', text: 'starting' });
         u.freq = M('b', { id: 'ale-freq', text: '-' });
         u.count = M('b', { id: 'ale-count', text: '0' });
         u.log = M('div', { class: 'ale-log', id: 'ale-log', 'aria-live': 'polite' });
         u.net = w3.select('ale-net', [], '', (v) => {
            this.net = Number(v) || 0; p.net = this.net; this.save();
            this.scan_stop();
            this.show_channels();
         }, 'the frequency list');
         u.chans = M('div', { class: 'ale-chans', id: 'ale-chans' });
         const mode = w3.select('ale-mode', MODES, String(p.mode), (v) => {
            p.mode = Number(v); this.save();
            this.ext.send('SET display=' + p.mode);
         }, 'which events the log shows');
         const dwell = w3.select('ale-dwell', DWELLS.map((d) => [String(d), d + ' s']), String(p.dwell), (v) => {
            p.dwell = Number(v); this.save();
         }, 'time on each channel while scanning');
         u.scan = w3.button([w3.icon('refresh'), ' Scan'], 'norva-btn-small', () => {
            if (this.scan.on) { this.scan_stop(); this.state('listening'); } else this.scan_start();
         }, 'go through the list\'s channels, stopping where a signal is heard');
         u.scan.id = 'ale-scan';
         const clear = w3.button(w3.icon('eraser'), 'norva-btn-small', () => { u.log.textContent = ''; u.count.textContent = '0'; },
            'clear the log');
         clear.id = 'ale-clear';
         u.bar = M('div');
         u.test = w3.button('Test', 'norva-btn-small', () => {
            this.testing = !this.testing;
            this.test_started = false;
            u.test.classList.toggle('norva-sel', this.testing);
            const f = this.ext.tuning().freq_khz;
            this.ext.send('SET test=' + (this.testing ? (-Math.max(0.001, f)).toFixed(3) : '0'));
            if (!this.testing) u.bar.style.width = '0';
         }, 'decode the receiver\'s test recording');
         u.test.id = 'ale-test';
         body.append(
            M('div', { class: 'ale-status' }, M('span', {}, 'state ', u.state), M('span', {}, 'channel ', u.freq),
               M('span', {}, 'events ', u.count)),
            u.log,
            M('div', { class: 'ale-row' }, u.net, u.scan, dwell),
            u.chans,
            M('div', { class: 'ale-row' }, mode, clear, u.test, M('div', { class: 'ale-bar' }, u.bar)));
      },

      close() {
         this.scan_stop();
         if (this.ext) this.ext.send('SET stop');
         this.ext = null;
         this.ready = false;
         this.ui = {};
      },
   };

   if (window.extint) extint.register('ALE_2G', ale);
})();
