// When every channel is busy the server turns this tab's audio socket into a monitor
// connection: the listener may camp on (listen along with) another user's channel, or
// wait in the queue for a free one. Also the receiver's own SNR measurement, from the
// statistics reply.
'use strict';

norva.monitor = {
   active: false, stream: null, camping: -1, pending: -1, queued: false, qpos: 0, qlen: 0, masked: false,
   max_camp: 4, timer: 0, users: [], rx: null, note: '',

   start(stream, rx) {
      this.active = true;
      this.stream = stream;
      this.rx = rx;
      stream.send('SET GET_USERS');
      norva.snr.start(stream, () => 0);
      clearInterval(this.timer);
      this.timer = setInterval(() => {
         if (stream.closed) { clearInterval(this.timer); return; }
         stream.send('SET GET_USERS');
         if (this.queued) stream.send('SET MON_QPOS');
      }, 2000);
      this.render();
   },

   user_of(ch) { return this.users.find((u) => u.i === ch && u.f !== undefined); },

   tuning_text(u) {
      const khz = u.f / 1000 + (u.fo || 0);
      return norva.fmt_khz(khz) + ' kHz ' + String(u.m || '').toUpperCase();
   },

   // One row per busy channel: its tuning, its user, how many listen along, and the button.
   channel_list() {
      const list = norva.make('div', { class: 'norva-mon-list', id: 'norva-mon-list' });
      for (const u of this.users) {
         if (u.f === undefined) continue;
         const here = u.i === this.camping;
         const full = !here && (u.ca || 0) >= this.max_camp;
         let action;
         if (here) action = norva.make('span', { class: 'norva-mon-here', text: 'listening' });
         else if (full) action = norva.make('span', { class: 'norva-mon-full', text: 'full' });
         else action = w3.button([w3.icon('headphones'), ' Listen'], 'norva-btn-small', () => this.camp(u.i));
         list.appendChild(norva.make('div', { class: 'norva-mon-row' + (here ? ' norva-mon-camped' : ''), 'data-ch': u.i },
            norva.make('span', { class: 'norva-mon-ch', text: 'RX' + u.i }),
            norva.make('span', { class: 'norva-mon-freq', text: this.tuning_text(u) }),
            norva.make('span', { class: 'norva-mon-name', text: norva.decode(u.n) || '' }),
            norva.make('span', { class: 'norva-mon-count', title: 'listening along', text: (u.ca || 0) + '/' + this.max_camp }),
            action));
      }
      return list;
   },

   // What this tab is doing: listening along, waiting in the queue, or neither.
   state_box() {
      const box = norva.make('div', { class: 'norva-mon-state', id: 'norva-mon-state' });
      if (this.camping >= 0) {
         const u = this.user_of(this.camping);
         box.appendChild(norva.make('div', { class: 'norva-mon-camp', id: 'norva-mon-camp' },
            w3.icon('headphones'), ' Listening along on RX' + this.camping + (u ? ': ' + this.tuning_text(u) : '') +
            (this.masked ? ' (this frequency is not available to listen along)' : '')));
      }
      if (this.queued) {
         box.appendChild(norva.make('div', { class: 'norva-mon-queue', id: 'norva-mon-queue' },
            w3.icon('clock-o'), this.qpos ? ' You are number ' + this.qpos + ' of ' + this.qlen + ' in the queue.' :
               ' Waiting in the queue...'));
      }
      if (this.note) box.appendChild(norva.make('div', { class: 'norva-mon-note', text: this.note }));
      return box;
   },

   render(note) {
      if (note !== undefined) this.note = note;
      const n = this.rx ? this.rx.rx_chans : 0;
      const text = (n === 1 ? 'The receiver\'s only channel is in use. ' : 'All ' + n + ' receiver channels are in use. ') +
         'You can listen along with another listener, or wait for a free channel.';
      const extra = norva.make('div', {}, this.channel_list(), this.state_box());
      norva.ui.modal({
         title: 'The receiver is busy', icon: 'users', text, extra,
         buttons: [
            [this.queued ? [w3.icon('clock-o'), ' Leave the queue'] : [w3.icon('clock-o'), ' Wait for a channel'],
               () => this.queue(!this.queued)],
            this.camping >= 0 ? [[w3.icon('stop'), ' Stop listening'], () => this.camp(-1), 'norva-btn-secondary'] : null,
         ].filter(Boolean),
      });
   },

   camp(ch) {
      if (ch >= 0 && this.rx) this.rx.audio_start();
      this.pending = ch;
      this.stream.send('SET MON_CAMP=' + ch);
   },

   queue(on) {
      this.queued = on;
      this.qpos = this.qlen = 0;
      this.stream.send('SET MON_QSET=' + (on ? 1 : 0));
      if (on) this.stream.send('SET MON_QPOS');
      this.render('');
   },

   // Messages of the audio socket (the monitor connection's among them); true when taken.
   msg(name, value) {
      if (norva.snr.msg(name, value)) return true;
      if (!this.active) return false;
      switch (name) {
         case 'max_camp': this.max_camp = Number(value) || 4; return false;
         case 'user_cb': {
            const list = norva.parse_cjson(value);
            if (Array.isArray(list)) {
               const changed = JSON.stringify(list) !== JSON.stringify(this.users);
               this.users = list;
               if (changed) this.render();
            }
            return true;
         }
         case 'camp': {
            const [ok, ch] = value.split(',').map(Number);
            this.camping = ok ? ch : -1;
            this.pending = -1;
            this.masked = false;
            this.render(ok ? '' : 'RX' + ch + ' has no room for more listeners.');
            return true;
         }
         case 'audio_camp': {
            const [stopped] = value.split(',').map(Number);
            if (stopped === 1 && this.pending < 0) { this.camping = -1; this.render(''); }
            return false;   // the audio rate that follows is the receiver's business
         }
         case 'isMasked':
            this.masked = value === '1';
            this.render();
            return true;
         case 'camp_disconnect':
            this.camping = -1;
            this.render('The listener you followed has left.');
            return true;
         case 'qpos': {
            const [pos, len, go] = value.split(',').map(Number);
            if (go) {
               this.render('A channel is free: connecting...');
               window.location.reload();
               return true;
            }
            const changed = pos !== this.qpos || len !== this.qlen;
            this.qpos = pos; this.qlen = len;
            if (changed) this.render();
            return true;
         }
      }
      return false;
   },
};

// The receiver's SNR (whole band and HF, dB) from the statistics reply, shown in the top bar.
norva.snr = {
   timer: 0, all: null, hf: null,

   // Asks for the statistics every 10 s on a stream; ch() gives the channel to ask for.
   start(stream, ch) {
      clearInterval(this.timer);
      const ask = () => {
         if (stream.closed) { clearInterval(this.timer); return; }
         stream.send('SET STATS_UPD ch=' + Math.max(0, ch()));
      };
      ask();
      this.timer = setInterval(ask, 10000);
   },

   msg(name, value) {
      if (name !== 'stats_cb') return false;
      let o = null;
      try { o = JSON.parse(value); } catch (e) { return true; }
      if (!o || typeof o.sa !== 'number') return true;
      this.all = o.sa;
      this.hf = typeof o.sh === 'number' ? o.sh : null;
      this.show();
      return true;
   },

   text() {
      if (!this.all) return '-';
      return this.hf > 0 ? this.all + ' / ' + this.hf + ' dB' : this.all + ' dB';
   },

   show() {
      let e = norva.el('norva-snr');
      if (!e) {
         const bar = document.querySelector('.rxui-top-right');
         if (!bar) return;
         e = norva.make('span', { id: 'norva-snr' });
         bar.insertBefore(norva.make('span', {
            class: 'rxui-top-item', id: 'norva-snr-item',
            title: 'signal-to-noise ratio the receiver measured: whole band / HF (1.8 MHz up)',
         }, w3.icon('signal'), ' SNR ', e), bar.firstChild);
      }
      e.textContent = this.text();
   },
};
