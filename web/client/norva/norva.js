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

// A stream: the object every part of the pages talks to, whatever carries its bytes. The
// link is { send(text), close() } and calls the stream's opened(), bytes(u8, buffer) and
// ended(info) as they happen.
//    handlers: { msg(name, value, s), ext(text), frame(bytes, view, s), open(s), close(info, ours) }
norva.stream = function (stream, handlers, link) {
   const s = {
      name: stream, ws: null, handlers, authed: false, closed: false, password: '', timer: 0,
      queued: [], open: false,
      send(text) {
         if (this.open) link.send(text);
         else if (!this.closed) this.queued.push(text);
      },
      auth(password) {
         this.password = password || '';
         this.send('SET auth t=norva p=' + (this.password ? norva.encode(this.password) : '#'));
      },
      close() {
         this.closed = true;
         clearInterval(this.timer);
         link.close();
      },
      opened() {
         this.open = true;
         this.auth(norva.password || '');
         for (const t of this.queued) link.send(t);
         this.queued = [];
         this.timer = setInterval(() => this.send('SET keepalive'), norva.keepalive_ms);
         if (handlers.open) handlers.open(this);
      },
      bytes(u8, buffer) {
         // Text replies arrive as binary frames too: tell them by their first bytes.
         if (norva.starts_with(u8, 'MSG ')) norva.dispatch_msg(this, new TextDecoder().decode(u8));
         else if (norva.starts_with(u8, 'EXT ')) { if (handlers.ext) handlers.ext(new TextDecoder().decode(u8)); }
         else if (handlers.frame) handlers.frame(u8, new DataView(buffer), this);
      },
      ended(info) {
         clearInterval(this.timer);
         const was = this.closed;
         this.closed = true;
         this.open = false;
         if (handlers.close) handlers.close(info, was);
      },
   };
   norva.streams[stream] = s;
   return s;
};

norva.starts_with = function (u8, tag) {
   if (u8.length < tag.length) return false;
   for (let i = 0; i < tag.length; i++) if (u8[i] !== tag.charCodeAt(i)) return false;
   return true;
};

// A stream on a WebSocket of this page.
norva.open_stream = function (stream, handlers) {
   const ws = new WebSocket(norva.ws_url(stream));
   ws.binaryType = 'arraybuffer';
   const s = norva.stream(stream, handlers, {
      send: (text) => { if (ws.readyState === WebSocket.OPEN) ws.send(text); },
      close: () => ws.close(),
   });
   s.ws = ws;
   ws.onopen = () => s.opened();
   ws.onmessage = (ev) => s.bytes(new Uint8Array(ev.data), ev.data);
   ws.onclose = (ev) => s.ended(ev);
   ws.onerror = () => { /* the close event follows and carries what is known */ };
   return s;
};

norva.dispatch_msg = function (s, text) {
   for (const [name, value] of norva.parse_msg(text)) {
      // A refused second login (an administrator's, on a listener's socket) takes away nothing.
      if (name === 'badp') s.authed = s.authed || norva.badp_allowed(norva.badp_of(value));
      if (s.handlers.msg) s.handlers.msg(name, value, s);
   }
};
