// Extension loader: the menu of the server's extensions, an extension's script and style
// loaded when first opened, its panel, and the tab's EXT socket that binds it to this
// channel. One EXT socket serves the tab: the server takes one per channel, so switching
// extensions rebinds it instead of opening another.
//
// An extension's script calls extint.register(name, client) with
//    client.open(ext)        the panel is there and the server's extension is bound; ext has
//                            body (the panel's element), send(text), title(text), close(),
//                            tuning() and the page's few actions for panels (below)
//    client.msg(name, value) each "EXT name=value" the extension sends ("ready" first)
//    client.data(cmd, bytes) each "DAT " frame
//    client.tune(tuning)     the listener changed frequency, mode or passband
//    client.close()          before the panel goes (send the extension's stop command here)
// A tuning is a frozen { freq_khz (dial), mode, lo, hi (passband, Hz), ch }: an extension
// sees the listener's tuning, and changes the page only through ext's actions:
//    tune({ khz, mode, keep_passband, lo, hi })   retune (each part only when given): the
//                            mode, then the passband, then the dial frequency (kHz)
//    snd(text)               a command on the channel's audio stream ("SET nb ...")
//    audio()                 the audio tap: { ctx, node } once the page plays, else null
//    colours(), set_colours(lut)   the waterfall's colour table
//    view()                  a frozen { from_khz, span_khz, zoom } of the waterfall
//    cfg()                   the receiver's configuration as the page has it (read only)
// The page (rxui) gives extensions nothing else: only its hooks and the frozen tuning.
'use strict';

// The panel floats over the waterfall between the listeners and the controls; too narrow
// for three panels side by side, it goes to the top left; on a phone it spans the screen.
// It scrolls inside when the window is low, and folds to its head.
const extint_panel_css = `
.ext-panel { left: 354px; right: 416px; bottom: 12px; min-width: 300px; padding: 6px 10px 8px; z-index: 5; box-sizing: border-box;
  max-height: calc(100% - var(--rxui-over) - 24px); display: flex; flex-direction: column; }
.ext-panel-body { flex: 1 1 auto; min-height: 0; overflow-y: auto; overflow-x: hidden; }
.ext-panel-folded .ext-panel-body { display: none; }
.ext-panel-folded .ext-panel-head { border-bottom: 0; margin-bottom: 0; padding-bottom: 0; }
.ext-panel-folded .ext-panel-fold .fa { transform: rotate(180deg); }
.rxui-panel-hidden .ext-panel { right: 36px; }
.ext-panel-head { display: flex; align-items: center; gap: 8px; border-bottom: 1px solid var(--norva-line);
  padding-bottom: 4px; margin-bottom: 6px; }
.ext-panel-title { flex: 1; color: var(--norva-accent2); font-size: 12px; text-transform: uppercase; letter-spacing: 1px; }
.ext-panel-note { color: var(--norva-warn); font-size: 12px; margin-top: 4px; }
@media (max-width: 1100px) { .ext-panel { left: 12px; right: auto; width: 480px; bottom: auto; top: 70px; } }
@media (max-width: 600px) { .ext-panel { left: 4px; right: 4px; width: auto; min-width: 0; top: calc(var(--rxui-over) + 4px);
  max-height: calc(100% - var(--rxui-over) - 56px); }
  .rxui-panel-hidden .ext-panel { right: 4px; } }
`;

// The page's own state: the extension host reaches it for the actions above, the panels
// never do.
const page = window.rxui_page;

const extint = {
   names: [], clients: {}, loaded: {},
   stream: null, authed: false, locked: false,
   current: null, ctx: null, panel: null, want_bind: false,

   ch() { const ch = rxui.tuning().ch; return ch >= 0 ? ch : 0; },

   // The server's list ("MSG extint_list_json"): the menu in the control panel.
   list(json) {
      const names = norva.parse_cjson(json);
      this.names = Array.isArray(names) ? names.filter((n) => typeof n === 'string' && /^[A-Za-z0-9_]+$/.test(n)) : [];
      const row = norva.el('rxui-ext-row');
      if (!row) return;
      row.textContent = '';
      if (!this.names.length) return;
      const opts = [['', 'Extensions\u2026'], ...this.names.map((n) => [n, n.replace(/_/g, ' ')])];
      const sel = w3.select('rxui-ext', opts, this.current || '',
         (v) => (v ? this.open(v) : this.close()), 'decoders and tools that run on this channel');
      row.append(norva.make('span', { class: 'rxui-label', text: 'Extension' }), sel);
   },

   register(name, client) { this.clients[name] = client; },

   // Script and style of an extension, fetched once.
   load(name) {
      if (!this.loaded[name]) {
         this.loaded[name] = new Promise((resolve, reject) => {
            if (this.clients[name]) { resolve(name); return; }
            const base = 'extensions/' + name + '/' + name;
            const css = norva.make('link', { rel: 'stylesheet', type: 'text/css', href: base + '.css' });
            const js = norva.make('script', { src: base + '.js' });
            js.onload = () => (this.clients[name] ? resolve(name) : reject(new Error(name + ' did not register')));
            js.onerror = () => reject(new Error('cannot load ' + name));
            document.head.append(css, js);
         });
         this.loaded[name].catch(() => { delete this.loaded[name]; });
      }
      return this.loaded[name];
   },

   async open(name) {
      if (!this.names.includes(name)) return;
      if (this.locked) { this.say_locked(); this.menu(''); return; }
      this.close();
      try { await this.load(name); } catch (e) {
         norva.ui.status('The extension ' + name.replace(/_/g, ' ') + ' is not available', 'warn');
         this.menu('');
         return;
      }
      this.current = name;
      this.menu(name);
      this.panel_make(name);
      // On a phone the controls' sheet would cover the panel just picked from it.
      if (window.matchMedia('(max-width: 600px)').matches) document.body.classList.add('rxui-panel-hidden');
      this.want_bind = true;
      if (!this.stream) this.stream_open();
      else if (this.authed) this.bind();
   },

   stream_open() {
      this.authed = false;
      this.stream = norva.open_stream('EXT', {
         msg: (n, v) => this.on_msg(n, v),
         ext: (text) => { for (const [n, v] of norva.parse_msg(text)) { this.test_note(n, v); this.client_call('msg', n, v); } },
         frame: (b) => {
            const dat = b.length >= 5 && b[0] === 0x44 && b[1] === 0x41 && b[2] === 0x54 && b[3] === 0x20;
            if (dat) this.client_call('data', b[4], b.subarray(5));
         },
         close: (ev, ours) => {
            this.stream = null;
            this.authed = false;
            if (!ours && this.current) {
               this.panel_note('The receiver closed this extension.');
               this.client_call('close');
               this.current = null;
               this.menu('');
            }
         },
      });
   },

   bind() {
      if (!this.want_bind || !this.current) return;
      this.want_bind = false;
      this.stream.send('SET ext_switch_to_client=' + this.current + ' first_time=1 rx_chan=' + this.ch());
      this.client_call('open', this.ctx);
      if (this.current) this.client_call('tune', rxui.tuning());
   },

   on_msg(name, value) {
      if (name === 'badp') {
         this.authed = norva.badp_allowed(norva.badp_of(value));
         if (this.authed) this.bind();
      } else if (name === 'ext_client_init') {
         // While a DRM listener has the receiver, the other extensions wait.
         this.locked = value === '1';
         if (this.locked && this.current) { this.close(); this.say_locked(); }
      }
   },

   say_locked() { norva.ui.status('Extensions are locked while DRM has the receiver', 'warn'); },

   client_call(what, ...args) {
      const c = this.current && this.clients[this.current];
      if (!c || typeof c[what] !== 'function') return;
      try { c[what](...args); } catch (e) { console.warn('extension ' + this.current + ': ' + what + ': ' + e.message); }
   },

   send(text) { if (this.stream && this.current) this.stream.send(text); },

   on_tune(tuning) { this.client_call('tune', tuning); },

   close() {
      if (this.current) {
         this.client_call('close');
         if (this.stream) this.stream.send('SET ext_blur=' + this.ch());
      }
      this.current = null;
      this.want_bind = false;
      this.menu('');
      if (this.panel) { this.panel.remove(); this.panel = null; }
   },

   menu(value) {
      const sel = norva.el('rxui-ext');
      if (sel) sel.value = value;
   },

   // The floating panel the extension fills.
   panel_make(name) {
      if (!this.css_added) {
         document.head.append(norva.make('style', { id: 'ext-panel-style', text: extint_panel_css }));
         this.css_added = true;
      }
      const title = norva.make('span', { class: 'ext-panel-title', id: 'ext-panel-title', text: name.replace(/_/g, ' ') });
      const shut = w3.button(w3.icon('times'), 'norva-btn-small ext-panel-close', () => this.close(), 'close the extension');
      shut.id = 'ext-panel-close';
      const fold = w3.button(w3.icon('chevron-down'), 'norva-btn-small ext-panel-fold', () => this.panel.classList.toggle('ext-panel-folded'),
         'fold the panel to its title, or open it again');
      fold.id = 'ext-panel-fold';
      const body = norva.make('div', { class: 'ext-panel-body', id: 'ext-panel-body' });
      this.panel = norva.make('div', { class: 'rxui-panel ext-panel', id: 'ext-panel', 'data-ext': name },
         norva.make('div', { class: 'ext-panel-head' }, title, fold, shut), body);
      document.body.append(this.panel);
      this.ctx = {
         name, body,
         send: (text) => this.send(text),
         title: (text) => { title.textContent = text; },
         close: () => this.close(),
         tuning: () => rxui.tuning(),
         tune: (t) => this.tune(t),
         snd: (text) => { if (page.snd) page.snd.send(text); },
         audio: () => page.audio || null,
         colours: () => page.lut,
         set_colours: (lut) => { page.lut = lut; },
         view: () => Object.freeze({ from_khz: page.px_to_khz(0), span_khz: page.span_khz(), zoom: page.zoom }),
         cfg: () => page.cfg || {},
      };
   },

   // A panel's retune, in the order the page needs: the mode (its passband too unless kept),
   // the passband, the dial frequency.
   tune(t) {
      if (t.mode && page.mode !== t.mode) page.set_mode(t.mode, !!t.keep_passband);
      if (t.lo !== undefined && t.hi !== undefined && (page.lo !== t.lo || page.hi !== t.hi)) page.set_passband(t.lo, t.hi);
      if (t.khz !== undefined) page.set_freq(t.khz);
   },

   // The receiver's answer to a panel's Test button, said alike in every panel: what plays,
   // that it has played, or that there is nothing to play.
   test_note(name, value) {
      let t = '';
      if (name === 'test_file') { this.test_rec = norva.decode(value); t = 'Playing the test recording ' + this.test_rec + '.'; }
      else if (name === 'test_none') {
         const v = norva.decode(value);
         this.test_rec = '';
         t = 'This receiver has no test recording to play' + (v ? ' (' + v + ' is missing).' : ' (none is set).');
      } else if (name === 'test_done' && this.test_rec) { t = 'The test recording ' + this.test_rec + ' has played.'; this.test_rec = ''; }
      const b = t && norva.el('ext-panel-body');
      if (!b) return;
      let e = norva.el('ext-panel-test');
      if (!e) { e = norva.make('div', { class: 'ext-panel-note', id: 'ext-panel-test' }); b.append(e); }
      e.textContent = t;
   },

   panel_note(text) {
      const b = norva.el('ext-panel-body');
      if (b) b.append(norva.make('div', { class: 'ext-panel-note', text }));
   },
};
window.extint = extint;

rxui.hooks.on('tune', (tuning) => extint.on_tune(tuning));
rxui.hooks.on('close', () => extint.close());
rxui.hooks.on('message', (name, value) => {
   if (name !== 'extint_list_json') return false;
   extint.list(norva.decode(value));
   return true;
});
