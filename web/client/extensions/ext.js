// Extension loader: lists the server's extensions, loads an extension's script and style
// on demand, opens the tab's EXT socket and binds the extension to this channel.
// An extension's script calls extint.register(name, { open(ext), msg(name, value), data(cmd, bytes), close() }).
'use strict';

const extint = {
   names: [], clients: {}, stream: null, current: null, loaded: {},

   list(json) {
      const names = norva.parse_cjson(json);
      this.names = Array.isArray(names) ? names : [];
      const row = norva.el('rxui-ext-row');
      if (!row) return;
      row.textContent = '';
      if (!this.names.length) return;
      const sel = w3.select('rxui-ext', [['', 'Extensions\u2026'], ...this.names.map((n) => [n, n.replace(/_/g, ' ')])], '',
         (v) => (v ? this.open(v) : this.close()), 'decoders and tools that run on this channel');
      row.append(norva.make('span', { class: 'rxui-label', text: 'Extension' }), sel);
   },

   register(name, client) { this.clients[name] = client; },

   load(name) {
      if (this.loaded[name]) return this.loaded[name];
      this.loaded[name] = new Promise((resolve, reject) => {
         const css = norva.make('link', { rel: 'stylesheet', type: 'text/css', href: 'extensions/' + name + '/' + name + '.css' });
         const js = norva.make('script', { src: 'extensions/' + name + '/' + name + '.js' });
         js.onload = () => resolve(name);
         js.onerror = () => reject(new Error('cannot load ' + name));
         document.head.append(css, js);
      });
      return this.loaded[name];
   },

   async open(name) {
      if (!this.names.includes(name)) return;
      this.close();
      try { await this.load(name); } catch (e) { norva.ui.status('The extension ' + name + ' is not available', 'warn'); return; }
      this.current = name;
      const first = !this.stream;
      if (!this.stream) {
         this.stream = norva.open_stream('EXT', {
            msg: (n, v) => this.on_msg(n, v),
            ext: (text) => { for (const [n, v] of norva.parse_msg(text)) this.client_call('msg', n, v); },
            frame: (b) => { if (b[0] === 0x44 && b[1] === 0x41 && b[2] === 0x54) this.client_call('data', b[4], b.subarray(5)); },
            close: () => { this.stream = null; },
         });
      }
      const bind = () => this.stream.send('SET ext_switch_to_client=' + name + ' first_time=1 rx_chan=' + (window.rxui ? rxui.ch : 0));
      if (first) this.pending_bind = bind; else bind();
   },

   on_msg(name, value) {
      if (name === 'badp' && (value === '0' || value === '7') && this.pending_bind) {
         this.pending_bind();
         this.pending_bind = null;
         this.client_call('open', this);
      } else if (name === 'ext_client_init' && value === '1') {
         norva.ui.status('Extensions are locked while DRM has the receiver', 'warn');
      }
   },

   client_call(what, ...args) {
      const c = this.current && this.clients[this.current];
      if (c && typeof c[what] === 'function') c[what](...args);
   },

   send(text) { if (this.stream) this.stream.send(text); },

   close() {
      if (!this.current) return;
      this.client_call('close');
      if (this.stream) this.stream.send('SET ext_blur=' + (window.rxui ? rxui.ch : 0));
      this.current = null;
   },
};
window.extint = extint;
