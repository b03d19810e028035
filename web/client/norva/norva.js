// The receiver's WebSocket streams: one stamp per tab pairs the SND, W/F and EXT sockets;
// each socket authenticates, keeps itself alive and hands messages and frames on.
'use strict';

norva.stamp = Date.now();
norva.keepalive_ms = 5000;
norva.streams = {};

norva.ws_url = function (stream) {
   const proto = window.location.protocol === 'https:' ? 'wss:' : 'ws:';
   return proto + '//' + window.location.host + '/norva/' + norva.stamp + '/' + stream;
};

// open_stream('SND', { msg(name, value, all), frame(bytes, view), open(), close(ev) })
norva.open_stream = function (stream, handlers) {
   const s = {
      name: stream, ws: null, handlers, authed: false, closed: false, password: '', timer: 0,
      queued: [],
      send(text) {
         if (this.ws && this.ws.readyState === WebSocket.OPEN) this.ws.send(text);
         else if (!this.closed) this.queued.push(text);
      },
      auth(password) {
         this.password = password || '';
         this.send('SET auth t=norva p=' + (this.password ? norva.encode(this.password) : '#'));
      },
      close() {
         this.closed = true;
         clearInterval(this.timer);
         if (this.ws) this.ws.close();
      },
   };
   const ws = new WebSocket(norva.ws_url(stream));
   ws.binaryType = 'arraybuffer';
   s.ws = ws;
   ws.onopen = () => {
      s.auth(norva.password || '');
      for (const t of s.queued) ws.send(t);
      s.queued = [];
      s.timer = setInterval(() => s.send('SET keepalive'), norva.keepalive_ms);
      if (handlers.open) handlers.open(s);
   };
   ws.onmessage = (ev) => {
      const bytes = new Uint8Array(ev.data);
      // Text replies arrive as binary frames too: tell them by their first bytes.
      if (bytes.length >= 4 && bytes[0] === 0x4d && bytes[1] === 0x53 && bytes[2] === 0x47 && bytes[3] === 0x20) {
         norva.dispatch_msg(s, new TextDecoder().decode(bytes));
         return;
      }
      if (bytes.length >= 4 && bytes[0] === 0x45 && bytes[1] === 0x58 && bytes[2] === 0x54 && bytes[3] === 0x20) {
         if (handlers.ext) handlers.ext(new TextDecoder().decode(bytes));
         return;
      }
      if (handlers.frame) handlers.frame(bytes, new DataView(ev.data), s);
   };
   ws.onclose = (ev) => {
      clearInterval(s.timer);
      const was = s.closed;
      s.closed = true;
      if (handlers.close) handlers.close(ev, was);
   };
   ws.onerror = () => { /* the close event follows and carries what is known */ };
   norva.streams[stream] = s;
   return s;
};

norva.dispatch_msg = function (s, text) {
   for (const [name, value] of norva.parse_msg(text)) {
      if (name === 'badp') s.authed = value === '0' || value === '7';
      if (s.handlers.msg) s.handlers.msg(name, value, s);
   }
};

// Pass/fail texts for the authentication reply code.
norva.badp_text = {
   1: 'A password is needed to listen.',
   2: 'The server cannot tell whether you are local.',
   3: 'Administration is limited to one address.',
   4: 'No administrator password is set.',
   5: 'Another listener from your address already uses a channel.',
   6: 'Administration is not open yet.',
};
