// The admin page's frame: the "admin" socket with its login, the tabs, form helpers with
// validation, and saving the main and admin documents.
'use strict';

const adm = {
   ws: null, stamp: Date.now(), authed: false, ever_authed: false, retry_password: null, tried_password: false, cfg: {}, adm: {}, secrets: {},
   rx_chans: 0, tabs: [], handlers: {}, save_seq: { cfg: 1, adm: 1 }, save_note: {}, last_save: '', timer: 0,
};
window.adm = adm;

adm.send = function (text) {
   if (adm.ws && adm.ws.readyState === WebSocket.OPEN) adm.ws.send(text);
};

adm.conn_state = function (text, kind) {
   const e = norva.el('adm-conn');
   e.textContent = text;
   e.className = 'adm-conn' + (kind ? ' adm-' + kind : '');
};

adm.connect = function () {
   const proto = window.location.protocol === 'https:' ? 'wss:' : 'ws:';
   const ws = new WebSocket(proto + '//' + window.location.host + '/norva/' + adm.stamp + '/admin');
   ws.binaryType = 'arraybuffer';
   adm.ws = ws;
   ws.onopen = () => {
      adm.conn_state('Connected', 'ok');
      // A socket the server closed before login (it keeps few of those): the password
      // typed meanwhile goes first, which gets it past that bound.
      const typed = adm.retry_password;
      adm.retry_password = null;
      adm.login(typed !== null ? typed : norva.store_get('adm_no_pwd', false) ? '' : null);
      clearInterval(adm.timer);
      adm.timer = setInterval(() => adm.send('SET keepalive'), 5000);
   };
   ws.onmessage = (ev) => {
      const text = typeof ev.data === 'string' ? ev.data : new TextDecoder().decode(new Uint8Array(ev.data));
      adm.dispatch(text);
   };
   ws.onclose = () => {
      clearInterval(adm.timer);
      adm.authed = false;
      if (adm.restarting) adm.await_restart();
      else adm.conn_state(adm.ever_authed ? 'Disconnected: reload the page to connect again' : 'Disconnected: log in to connect again', 'bad');
   };
};

// After a restart asked for here: the page loads again once the server answers.
adm.await_restart = function () {
   adm.conn_state('The server is restarting: this page loads again when it is back', 'bad');
   const began = Date.now();
   const poll = () => fetch(window.location.pathname, { cache: 'no-store' }).then((r) => {
      if (r.ok) window.location.reload(); else throw new Error(r.status);
   }).catch(() => {
      if (Date.now() - began < 120000) setTimeout(poll, 1000);
      else adm.conn_state('The server has not come back: reload the page to try again', 'bad');
   });
   setTimeout(poll, 1000);
};

// null: try without a password (a local administrator may need none).
adm.login = function (password) {
   if (!adm.ws || adm.ws.readyState > WebSocket.OPEN) {
      adm.retry_password = password;
      adm.connect();
      return;
   }
   adm.tried_password = password !== null && password !== '';
   adm.send('SET auth t=admin p=' + (adm.tried_password ? norva.encode(password) : '#'));
};

// Read when the first verdict comes, long after norva/auth.js has run.
adm.badp_text = () => ({
   [norva.BADP.PASSWORD]: 'Wrong password.',
   [norva.BADP.LOCAL_UNKNOWN]: 'The server cannot tell whether you are on its network.',
   [norva.BADP.ADDRESS_REFUSED]: 'Administration is limited to one address, and this is not it.',
   [norva.BADP.NO_ADMIN_PASSWORD]: 'No administrator password is set: administration works only from the local network.',
   [norva.BADP.ADMIN_NOT_OPEN]: 'Administration from outside the local network opens one minute after the server starts.',
});

adm.dispatch = function (text) {
   const space = text.indexOf(' ');
   const body = text.slice(space + 1);
   const eq = body.indexOf('=');
   const name = eq < 0 ? body : body.slice(0, eq);
   const value = eq < 0 ? undefined : body.slice(eq + 1);
   switch (name) {
      case 'badp': {
         const b = Number(value);
         if (norva.badp_allowed(b)) {
            adm.authed = adm.ever_authed = true;
            norva.show('adm-login', false);
            norva.show('adm-tabs', true);
            norva.show('adm-main', true);
            if (b === norva.BADP.OK_ANOTHER_ADMIN)
               adm.notice('Another administrator is logged in as well: changes may overwrite each other.');
         } else {
            norva.show('adm-login', true);
            norva.el('adm-login-msg').textContent = adm.tried_password || b !== norva.BADP.PASSWORD ? (adm.badp_text()[b] || 'Refused (' + b + ').') : '';
            norva.el('adm-password').focus();
         }
         return;
      }
      case 'load_cfg': adm.cfg = norva.parse_cjson(norva.decode(value)) || {}; return;
      case 'load_adm': adm.adm = norva.parse_cjson(norva.decode(value)) || {}; return;
      case 'secrets_set': adm.secrets = JSON.parse(norva.decode(value) || '{}'); return;
      case 'rx_chans': adm.rx_chans = Number(value); return;
      case 'cfg_loaded': return;
      case 'save_failed': adm.save_failed(value); return;
      case 'init': adm.build(); return;
      default: break;
   }
   const h = adm.handlers[name];
   if (h) h(value, text);
};

adm.on = function (name, fn) { adm.handlers[name] = fn; };

adm.notice = function (text, kind) {
   const e = norva.el('adm-notice');
   if (!e) return;
   e.textContent = text;
   e.className = 'adm-note' + (kind ? ' adm-' + kind : '');
};

// ---- tabs

// add_tab(id, label, icon, build(pane), on_show)
adm.add_tab = function (id, label, icon, build, on_show) {
   adm.tabs.push({ id, label, icon, build, on_show });
};

adm.build = function () {
   const nav = norva.el('adm-tabs'), main = norva.el('adm-main');
   nav.textContent = '';
   main.textContent = '';
   main.appendChild(norva.make('div', { id: 'adm-notice', class: 'adm-note', style: { marginBottom: '8px' } }));
   for (const t of adm.tabs) {
      const b = norva.make('button', { class: 'adm-tab', id: 'adm-tab-' + t.id, type: 'button', onclick: () => adm.show_tab(t.id) },
         w3.icon(t.icon), ' ' + t.label);
      nav.appendChild(b);
      const pane = norva.make('section', { class: 'adm-pane', id: 'adm-pane-' + t.id });
      main.appendChild(pane);
      t.build(pane);
   }
   adm.show_tab(norva.store_get('adm_tab', adm.tabs[0].id));
};

adm.show_tab = function (id) {
   if (!adm.tabs.find((t) => t.id === id)) id = adm.tabs[0].id;
   for (const t of adm.tabs) {
      const on = t.id === id;
      norva.el('adm-tab-' + t.id).classList.toggle('adm-sel', on);
      norva.el('adm-pane-' + t.id).classList.toggle('adm-sel', on);
      if (on && t.on_show) t.on_show();
   }
   adm.current_tab = id;
   norva.store_set('adm_tab', id);
};

// ---- form parts

adm.card = function (title, help, ...children) {
   return norva.make('div', { class: 'adm-card' }, norva.make('h2', { text: title }),
      help ? norva.make('p', { class: 'adm-help', text: help }) : null, ...children);
};

adm.grid = (...children) => norva.make('div', { class: 'adm-grid' }, ...children);
adm.row = (...children) => norva.make('div', { class: 'adm-row' }, ...children);
adm.note = (id, text) => norva.make('span', { class: 'adm-note', id, text: text || '' });

// A labelled input. opts: { type, value, placeholder, check(value) -> error text or '', help }
adm.field = function (id, label, opts = {}) {
   const input = opts.type === 'textarea'
      ? norva.make('textarea', { id, placeholder: opts.placeholder || '', spellcheck: 'false' })
      : norva.make('input', { id, type: opts.type || 'text', placeholder: opts.placeholder || '', autocomplete: 'off',
         min: opts.min, max: opts.max, step: opts.step });
   input.value = opts.value === undefined || opts.value === null ? '' : opts.value;
   const err = norva.make('div', { class: 'adm-err', id: id + '-err' });
   const f = norva.make('div', { class: 'adm-field' }, norva.make('label', { for: id, text: label }), input,
      opts.help ? norva.make('div', { class: 'adm-help', style: { margin: 0 }, text: opts.help }) : null, err);
   f.input = input;
   f.check = () => {
      const msg = opts.check ? opts.check(input.value) : '';
      err.textContent = msg || '';
      input.classList.toggle('adm-invalid', !!msg);
      return !msg;
   };
   input.addEventListener('input', f.check);
   return f;
};

adm.checkbox = function (id, label, checked) {
   const input = norva.make('input', { id, type: 'checkbox' });
   input.checked = !!checked;
   const l = norva.make('label', { class: 'adm-check', for: id }, input, label);
   l.input = input;
   return l;
};

adm.select = function (id, label, options, value) {
   const sel = norva.make('select', { id });
   for (const [v, t] of options) sel.appendChild(norva.make('option', { value: v, text: t }));
   sel.value = String(value);
   const f = norva.make('div', { class: 'adm-field' }, norva.make('label', { for: id, text: label }), sel);
   f.input = sel;
   return f;
};

adm.button = (label, fn, cls, id) => {
   const b = w3.button(label, cls || 'norva-btn-primary', fn);
   if (id) b.id = id;
   return b;
};

// Every field checks; false (and the first bad one focused) when any is wrong.
adm.all_valid = function (fields) {
   let first = null;
   for (const f of fields) if (!f.check() && !first) first = f;
   if (first) first.input.focus();
   return !first;
};

// ---- checks

adm.is_ipv4 = (s) => /^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}$/.test(s);
adm.need_ipv4 = (s) => (adm.is_ipv4(s.trim()) ? '' : 'Enter a dotted IPv4 address such as 192.168.1.10.');
adm.opt_ipv4 = (s) => (s.trim() === '' || adm.is_ipv4(s.trim()) ? '' : 'Enter a dotted IPv4 address, or leave it empty.');
adm.need_int = (lo, hi) => (s) => {
   const t = s.trim();
   if (!/^-?\d+$/.test(t)) return 'Enter a whole number.';
   const v = Number(t);
   return v < lo || v > hi ? 'Enter a number from ' + lo + ' to ' + hi + '.' : '';
};
adm.name_word = (s) => (/^[A-Za-z0-9_.-]+$/.test(s) ? '' : 'Letters, digits, "-", "_" and "." only.');
adm.max_len = (n) => (s) => (s.length > n ? 'At most ' + n + ' characters.' : '');

// ---- saving

// The server takes a document in numbered pieces; every piece of one document carries the
// same number and the last one ends it.
adm.save_doc = function (which, obj) {
   const enc = norva.encode(JSON.stringify(obj));
   const seq = adm.save_seq[which]++;
   const piece = 1800;
   for (let i = 0; i < enc.length; i += piece) {
      const last = i + piece >= enc.length;
      adm.send('SET save_' + which + (last ? '=' : '_frag=') + seq + ' ' + enc.slice(i, i + piece));
   }
   if (!enc.length) adm.send('SET save_' + which + '=' + seq + ' ');
   adm.save_note[which] = '';
   adm.last_save = which;
};

adm.save_cfg = function () { adm.save_doc('cfg', adm.cfg); };
// secrets: { key: new value } of the passwords the administrator typed.
adm.save_adm = function (secrets) {
   const doc = Object.assign({}, adm.adm, secrets || {});
   adm.save_doc('adm', doc);
   for (const [k, v] of Object.entries(secrets || {})) adm.secrets[k] = v ? 1 : 0;
};

// The note of the save just sent; the server speaks up only when the save failed.
adm.saved = function (note_id) {
   if (adm.last_save) adm.save_note[adm.last_save] = note_id;
   const n = norva.el(note_id);
   if (n) {
      n.textContent = 'Saved ' + new Date().toLocaleTimeString();
      n.className = 'adm-note adm-ok';
   }
};

adm.save_failed = function (which) {
   const text = 'Not saved: the receiver could not write its settings; see its log.';
   const id = adm.save_note[which];
   const n = id ? norva.el(id) : null;
   if (n) {
      n.textContent = text;
      n.className = 'adm-note adm-bad';
      return;
   }
   norva.ui.modal({ title: 'Not saved', icon: 'exclamation-triangle', text, buttons: [['OK', () => norva.ui.modal_close()]] });
};

adm.confirm = function (title, text, label, fn) {
   norva.ui.modal({ title, icon: 'exclamation-triangle', text,
      buttons: [[label, () => { norva.ui.modal_close(); fn(); }, 'adm-danger'], ['Cancel', () => norva.ui.modal_close(), 'norva-btn-secondary']] });
};

document.addEventListener('DOMContentLoaded', () => {
   norva.el('adm-login-form').addEventListener('submit', (e) => {
      e.preventDefault();
      adm.login(norva.el('adm-password').value);
   });
   adm.connect();
});
