// When every channel is busy the server turns this tab's audio socket into a monitor
// connection: the listener may camp on (listen along with) another user's channel, or
// wait in the queue for a free one.
'use strict';

norva.monitor = {
   active: false, stream: null, camping: -1, queued: false, timer: 0, users: [], rx: null,

   start(stream, rx) {
      this.active = true;
      this.stream = stream;
      this.rx = rx;
      stream.send('SET GET_USERS');
      this.timer = setInterval(() => {
         stream.send('SET GET_USERS');
         if (this.queued) stream.send('SET MON_QPOS');
      }, 2000);
      this.render();
   },

   render(note) {
      const list = norva.make('div', { class: 'norva-mon-list', id: 'norva-mon-list' });
      for (const u of this.users) {
         if (u.f === undefined) continue;
         const khz = u.f / 1000 + (u.fo || 0);
         const camp = w3.button([w3.icon('headphones'), ' Listen'], 'norva-btn-small', () => this.camp(u.i));
         list.appendChild(norva.make('div', { class: 'norva-mon-row' + (u.i === this.camping ? ' norva-mon-camped' : '') },
            norva.make('span', { class: 'norva-mon-ch', text: 'RX' + u.i }),
            norva.make('span', { class: 'norva-mon-freq', text: norva.fmt_khz(khz) + ' kHz ' + String(u.m || '').toUpperCase() }),
            norva.make('span', { class: 'norva-mon-name', text: norva.decode(u.n) || '' }),
            u.ca >= 4 && u.i !== this.camping ? norva.make('span', { class: 'norva-mon-full', text: 'full' }) : camp));
      }
      const n = this.rx ? this.rx.rx_chans : 0;
      const text = (n === 1 ? 'The receiver\'s only channel is in use. ' : 'All ' + n + ' receiver channels are in use. ') +
         'You can listen along with another listener, or wait for a free channel.';
      norva.ui.modal({
         title: 'The receiver is busy', icon: 'users', text, extra: list,
         buttons: [
            [this.queued ? [w3.icon('clock-o'), ' Leave the queue'] : [w3.icon('clock-o'), ' Wait for a channel'],
               () => this.queue(!this.queued)],
            this.camping >= 0 ? [[w3.icon('stop'), ' Stop listening'], () => this.camp(-1), 'norva-btn-secondary'] : null,
         ].filter(Boolean),
      });
      if (note) norva.el('norva-modal-text').appendChild(norva.make('div', { class: 'norva-mon-note', text: note }));
   },

   camp(ch) {
      if (this.rx) this.rx.audio_start();
      this.stream.send('SET MON_CAMP=' + ch);
   },

   queue(on) {
      this.queued = on;
      this.stream.send('SET MON_QSET=' + (on ? 1 : 0));
      if (on) this.stream.send('SET MON_QPOS');
      this.render(on ? 'Waiting in the queue...' : '');
   },

   // Messages on the monitor connection; true when taken.
   msg(name, value) {
      if (!this.active) return false;
      switch (name) {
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
            this.render(ok ? 'Listening to RX' + ch + '.' : 'RX' + ch + ' has no room for more listeners.');
            return true;
         }
         case 'audio_camp': {
            const [camp] = value.split(',').map(Number);
            if (camp === 1) { this.camping = -1; this.render(); }
            return false;   // the audio rate that follows is the receiver's business
         }
         case 'camp_disconnect':
            this.camping = -1;
            this.render('The listener you followed has left.');
            return true;
         case 'qpos': {
            const [pos, len, go] = value.split(',').map(Number);
            if (go) { window.location.reload(); return true; }
            this.render('You are number ' + pos + ' of ' + len + ' in the queue.');
            return true;
         }
      }
      return false;
   },
};
