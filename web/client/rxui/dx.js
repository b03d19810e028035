// Frequency labels on the listener's page: the labels of the visible span drawn in a strip
// over the top of the waterfall (asked from the server whenever the view changes), click
// to tune, step to the next label, the filter panel and the label editor.
'use strict';

// Mode names in the server's index order (the low bits of a label's flags).
const rxui_dx_modes = ['am', 'amn', 'usb', 'lsb', 'cw', 'cwn', 'nbfm', 'iq', 'drm', 'usn', 'lsn', 'sam', 'sau', 'sal',
   'sas', 'qam', 'nnfm'];
// Label types 0-15 of the stored and community lists: name and colour.
const rxui_dx_types = [
   ['Label', '#7fb8ff'], ['Watch list', '#ffd65a'], ['Sub-band', '#8de08d'], ['DGPS', '#d9a0ff'],
   ['Non-directional', '#ff9f6b'], ['Other', '#b0b0b0'], ['T6', '#9fd'], ['T7', '#fd9'], ['T8', '#f9d'],
   ['T9', '#9df'], ['T10', '#df9'], ['T11', '#d9f'], ['T12', '#fdd'], ['T13', '#dfd'], ['T14', '#ddf'],
   ['Masked', '#ff5a5a'],
];
const RXUI_DX_OFF_AIR = 0x10000;

const rxui_dx = {
   db: 0, show: true, filter_tod: 0, anti_clutter: 1, eibi_mask: 0xfff,
   labels: [], header: null, view: '', drawn: '', timer: null, layer: null, pending_step: false,
   filter: { i: '', n: '', c: 0, w: 0, g: 0 },
};
window.rxui_dx = rxui_dx;

rxui_dx.mode_of = (fl) => rxui_dx_modes[(fl & 0xf) + ((fl & 0x40000) ? 16 : 0)] || 'am';
rxui_dx.type_of = (fl) => (fl >> 4) & 0x1f;

rxui_dx.style = function () {
   if (document.getElementById('rxui-dx-style')) return;
   const css = `
.rxui-dx-layer { position: absolute; left: 0; right: 0; height: 46px; pointer-events: none; overflow: hidden; z-index: 5; }
.rxui-dx-label { position: absolute; pointer-events: auto; font: 11px sans-serif; line-height: 13px; padding: 0 3px;
   border-radius: 3px; background: rgba(16, 24, 36, 0.85); border: 1px solid; white-space: nowrap; cursor: pointer;
   transform: translateX(-50%); max-width: 160px; overflow: hidden; text-overflow: ellipsis; }
.rxui-dx-label.rxui-dx-off { opacity: 0.5; border-style: dashed; }
.rxui-dx-label:hover { background: rgba(40, 60, 90, 0.95); z-index: 2; }
.rxui-dx-form label { display: inline-block; width: 80px; font-size: 12px; }
.rxui-dx-form input, .rxui-dx-form select { width: 180px; margin: 1px 0; }
`;
   document.head.appendChild(norva.make('style', { id: 'rxui-dx-style', text: css }));
};

// The strip sits over the top of the waterfall, below the scale.
rxui_dx.place = function () {
   const main = norva.el('rxui-main'), wf = norva.el('rxui-waterfall');
   if (!main || !wf) return null;
   if (!rxui_dx.layer) {
      rxui_dx.style();
      rxui_dx.layer = norva.make('div', { id: 'rxui-dx-layer', class: 'rxui-dx-layer' });
      main.appendChild(rxui_dx.layer);
   }
   rxui_dx.layer.style.top = wf.offsetTop + 'px';
   return rxui_dx.layer;
};

rxui_dx.view_key = function () {
   const rx = window.rxui_page;
   return [rxui_dx.db, rx.zoom, rx.start, rx.foff_khz, rx.bandwidth].join(',');
};

// Called whenever the scale is drawn: a new view asks for its labels (once things settle).
rxui_dx.view_changed = function () {
   // Tuning redraws the scale often; the labels move only with the view.
   const layer = rxui_dx.place();
   const dk = rxui_dx.view_key() + ',' + (layer ? layer.clientWidth : 0);
   if (dk !== rxui_dx.drawn) rxui_dx.draw();
   const k = rxui_dx.view_key();
   if (k === rxui_dx.view) return;
   rxui_dx.view = k;
   clearTimeout(rxui_dx.timer);
   rxui_dx.timer = setTimeout(rxui_dx.request, 150);
};

rxui_dx.send = function (cmd) {
   const rx = window.rxui_page;
   if (rx.wf && rx.wf.authed && !rx.wf.closed) { rx.wf.send(cmd); return true; }
   return false;
};

rxui_dx.request = function () {
   const rx = window.rxui_page;
   if (!rxui_dx.show) { rxui_dx.labels = []; rxui_dx.draw(); return; }
   const min = rx.px_to_khz(0), max = rx.px_to_khz(1024);
   rxui_dx.send('SET MARKER db=' + rxui_dx.db + ' min=' + min.toFixed(3) + ' max=' + max.toFixed(3) + ' zoom=' + rx.zoom +
      ' width=1024 eibi_types_mask=0x' + rxui_dx.eibi_mask.toString(16) + ' filter_tod=' + rxui_dx.filter_tod +
      ' anti_clutter=' + rxui_dx.anti_clutter);
};

rxui_dx.step = function (dir) {
   const rx = window.rxui_page;
   rxui_dx.pending_step = true;
   rxui_dx.send('SET MARKER db=' + rxui_dx.db + ' dir=' + (dir > 0 ? 1 : -1) + ' freq=' + rx.freq_khz.toFixed(3) +
      ' eibi_types_mask=0x' + rxui_dx.eibi_mask.toString(16) + ' filter_tod=' + rxui_dx.filter_tod);
};

// Messages of the W/F socket; true when taken.
rxui_dx.msg = function (name, value) {
   switch (name) {
      case 'mkr': rxui_dx.list(value); return true;
      case 'request_dx_update':
         clearTimeout(rxui_dx.upd_timer);
         rxui_dx.upd_timer = 0;
         rxui_dx.request();
         return true;
      case 'no_admin_conns':
         norva.ui.modal({ title: 'Labels not changed', icon: 'lock',
            text: 'An administrator is logged in on the admin page: labels can be edited there only.',
            buttons: [['OK', () => norva.ui.modal_close()]] });
         return true;
   }
   return false;
};

rxui_dx.list = function (text) {
   let list;
   try { list = JSON.parse(text); } catch (e) { console.warn('labels: reply does not parse'); return; }
   if (!Array.isArray(list) || !list.length) return;
   const hdr = list[0], entries = list.slice(1);
   if (hdr.t === 2) {
      // The step's answer: tune to the label found.
      rxui_dx.pending_step = false;
      if (entries.length) rxui_dx.tune(entries[0]);
      return;
   }
   rxui_dx.header = hdr;
   if (Array.isArray(hdr.ec)) {
      hdr.ec.forEach((n, b) => {
         const c = norva.el('rxui-dx-eibi-' + (16 + b));
         if (c && c.parentNode) c.parentNode.title = n + ' labels of type ' + (16 + b);
      });
   }
   rxui_dx.labels = entries;
   rxui_dx.draw();
   const st = norva.el('rxui-dx-status');
   if (st) {
      const errs = (hdr.pe || 0) + (hdr.fe || 0);
      st.textContent = (hdr.n !== undefined ? hdr.n + ' labels' : 'no labels') + (errs ? ', ' + errs + ' bad lines' : '') +
         (hdr.f ? ', filter pattern refused' : '');
   }
};

rxui_dx.tune = function (e) {
   const rx = window.rxui_page;
   const mode = rxui_dx.mode_of(e.fl);
   if (mode !== rx.mode && rx.mode_index[mode] !== undefined) rx.set_mode(mode);
   if (e.lo || e.hi) {
      const m = rx.modes[rx.mode_index[rx.mode]];
      rx.set_passband(e.lo || m[2], e.hi || m[3]);
   }
   rx.set_freq(e.f);
};

rxui_dx.text = (e) => norva.decode(e.i);

rxui_dx.draw = function () {
   const layer = rxui_dx.place();
   if (!layer) return;
   const rx = window.rxui_page;
   rxui_dx.drawn = rxui_dx.view_key() + ',' + layer.clientWidth;
   layer.textContent = '';
   if (!rxui_dx.show) return;
   const W = layer.clientWidth || 1024, k = W / 1024;
   // Three rows; a label goes on the first row where it does not overlap the one before.
   const row_end = [-1e9, -1e9, -1e9];
   for (const e of rxui_dx.labels) {
      const x = rx.khz_to_px(e.f) * k;
      if (x < -40 || x > W + 40) continue;
      const name = rxui_dx.text(e);
      const width = Math.min(160, 7 * name.length + 8);
      let row = row_end.findIndex((end) => x - width / 2 > end + 2);
      if (row < 0) continue;
      row_end[row] = x + width / 2;
      const type = rxui_dx.type_of(e.fl);
      const colour = type < 16 ? rxui_dx_types[type][1] : '#9fd3ff';
      const div = norva.make('div', {
         class: 'rxui-dx-label' + (e.fl & RXUI_DX_OFF_AIR ? ' rxui-dx-off' : ''),
         style: { left: x + 'px', top: (2 + row * 15) + 'px', borderColor: colour, color: colour },
         title: norva.fmt_khz(e.f) + ' kHz ' + rxui_dx.mode_of(e.fl).toUpperCase() + ' ' + name +
            (e.n ? '\n' + norva.decode(e.n) : '') + (e.b !== undefined && !(e.b === 0 && e.e === 2400) ?
               '\n' + String(e.b).padStart(4, '0') + '-' + String(e.e).padStart(4, '0') + ' UTC' : ''),
         'data-f': e.f, 'data-g': e.g,
      }, name);
      div.addEventListener('click', (ev) => {
         ev.stopPropagation();
         if (ev.shiftKey) rxui_dx.edit(e); else rxui_dx.tune(e);
      });
      div.addEventListener('contextmenu', (ev) => { ev.preventDefault(); rxui_dx.edit(e); });
      layer.appendChild(div);
   }
};

// ---------------------------------------------------------------------------------------
// The filter and the editor

rxui_dx.send_filter = function () {
   const f = rxui_dx.filter;
   // Each text carries one extra character, so that an empty one still has a value.
   rxui_dx.send('SET DX_FILTER i=' + norva.encode(f.i) + 'x n=' + norva.encode(f.n) + 'x c=' + f.c + ' w=' + f.w + ' g=' + f.g);
};

// An edit the server takes is answered with a new list; one it refuses (no administrator's
// rights) is not answered at all, so the editor says so rather than seem to have saved.
rxui_dx.refused = (text) => norva.ui.modal({ title: 'Labels not changed', icon: 'lock', text,
   buttons: [['OK', () => norva.ui.modal_close()]] });

// With an administrator password the sockets log in first; a refused login is said as such.
rxui_dx.send_edit = function (cmd, password) {
   const rx = window.rxui_page;
   if (password && !rx.admin_right) {
      rx.admin_login(password, (why) => (why ? rxui_dx.refused(why) : rxui_dx.send_edit(cmd)));
      return;
   }
   rxui_dx.send(cmd);
   clearTimeout(rxui_dx.upd_timer);
   rxui_dx.upd_timer = setTimeout(() => {
      rxui_dx.upd_timer = 0;
      rxui_dx.refused('The receiver did not take the change: only an administrator can add, change or delete labels.' +
         (rx.admin_right ? '' : ' Give the administrator password in the editor.'));
   }, 4000);
};

rxui_dx.edit = function (e) {
   const rx = window.rxui_page;
   const M = norva.make;
   const is_new = !e;
   e = e || { g: -1, f: rx.freq_khz, fl: rxui_dx_modes.indexOf(rx.mode) | (0x7f << 9), lo: 0, hi: 0, o: 0, s: 0, b: 0, e: 2400, i: '', n: '' };
   const field = (id, label, value, attrs = {}) => M('div', {}, M('label', { for: id, text: label }),
      M('input', { id, value: value === undefined ? '' : value, ...attrs }));
   const mode_sel = w3.select('rxui-dx-e-mode', rxui_dx_modes.map((m) => [m, m.toUpperCase()]), rxui_dx.mode_of(e.fl), () => {});
   const type_sel = w3.select('rxui-dx-e-type', rxui_dx_types.map((t, i) => [String(i), t[0]]),
      String(Math.min(15, rxui_dx.type_of(e.fl))), () => {});
   const form = M('div', { class: 'rxui-dx-form' },
      field('rxui-dx-e-freq', 'kHz', e.f),
      M('div', {}, M('label', { text: 'Mode' }), mode_sel),
      field('rxui-dx-e-ident', 'Name', norva.decode(e.i)),
      field('rxui-dx-e-notes', 'Notes', norva.decode(e.n || '')),
      M('div', {}, M('label', { text: 'Type' }), type_sel),
      field('rxui-dx-e-lo', 'Low (Hz)', e.lo), field('rxui-dx-e-hi', 'High (Hz)', e.hi),
      field('rxui-dx-e-o', 'Offset (Hz)', e.o), field('rxui-dx-e-b', 'Begin UTC', String(e.b).padStart(4, '0')),
      field('rxui-dx-e-e', 'End UTC', String(e.e).padStart(4, '0')));
   // Only an administrator may change labels: without that right yet, the editor asks.
   if (!rx.admin_right) {
      form.appendChild(field('rxui-dx-e-pw', 'Admin password', '', { type: 'password', autocomplete: 'current-password' }));
      form.lastChild.classList.add('rxui-dx-pw');
   }
   const password = () => (norva.el('rxui-dx-e-pw') ? norva.el('rxui-dx-e-pw').value : '');
   const val = (id) => norva.el(id).value;
   const num = (id) => Math.round(Number(val(id)) || 0);
   const save = () => {
      const mode = rxui_dx_modes.indexOf(mode_sel.value);
      const fl = (mode & 0xf) | (mode >= 16 ? 0x40000 : 0) | ((Number(type_sel.value) & 0x1f) << 4) | (e.fl & 0xfe00 || 0xfe00);
      rxui_dx.send_edit('SET DX_UPD g=' + e.g + ' f=' + Number(val('rxui-dx-e-freq')).toFixed(3) + ' lo=' + num('rxui-dx-e-lo') +
         ' hi=' + num('rxui-dx-e-hi') + ' o=' + num('rxui-dx-e-o') + ' s=' + (e.s || 0) + ' fl=' + fl +
         ' b=' + num('rxui-dx-e-b') + ' e=' + num('rxui-dx-e-e') + ' i=' + norva.encode(val('rxui-dx-e-ident')) +
         'x n=' + norva.encode(val('rxui-dx-e-notes')) + 'x p=' + (e.p || '') + 'x', password());
      norva.ui.modal_close();
   };
   const buttons = [['Save', save], ['Cancel', () => norva.ui.modal_close(), 'norva-btn-small']];
   if (!is_new) buttons.splice(1, 0, ['Delete', () => { const pw = password(); norva.ui.modal_close(); rxui_dx.send_edit('SET DX_UPD g=' + e.g + ' f=-1', pw); }, 'norva-btn-small']);
   norva.ui.modal({ title: is_new ? 'New label' : 'Edit label', icon: 'tag', extra: form, buttons });
};

rxui_dx.build_panel = function (panel) {
   const M = norva.make;
   const db = w3.select('rxui-dx-db', [['0', 'Stored labels'], ['1', 'EiBi schedule'], ['2', 'Community labels']],
      String(rxui_dx.db), (v) => {
         rxui_dx.db = Number(v);
         if (rxui_dx.eibi_row) rxui_dx.eibi_row.style.display = rxui_dx.db === 1 ? '' : 'none';
         rxui_dx.view = ''; rxui_dx.view_changed();
      }, 'label list');
   const check = (id, label, on, fn) => {
      const c = M('input', { type: 'checkbox', id });
      c.checked = !!on;
      c.addEventListener('change', () => fn(c.checked ? 1 : 0));
      return M('label', { class: 'rxui-dx-check', for: id }, c, ' ' + label);
   };
   const refresh = () => { rxui_dx.request(); };
   // The EiBi schedule's label types 16-27: one switch each, named by its kind of station,
   // shown with that list only.
   const EIBI_TYPES = ['broadcast', 'utility', 'time', 'ALE', 'HFDL', 'military', 'CW', 'FSK', 'fax', 'aero', 'marine', 'spy'];
   const eibi = M('div', { class: 'rxui-row rxui-dx-eibi', id: 'rxui-dx-eibi' });
   for (let b = 0; b < 12; b++) {
      eibi.appendChild(check('rxui-dx-eibi-' + (16 + b), EIBI_TYPES[b], rxui_dx.eibi_mask & (1 << b), (v) => {
         rxui_dx.eibi_mask = v ? (rxui_dx.eibi_mask | (1 << b)) : (rxui_dx.eibi_mask & ~(1 << b));
         refresh();
      }));
   }
   rxui_dx.eibi_row = eibi;
   eibi.style.display = rxui_dx.db === 1 ? '' : 'none';
   const ident = M('input', { id: 'rxui-dx-f-ident', type: 'text', placeholder: 'name filter', autocomplete: 'off', class: 'rxui-dx-filter' });
   const notes = M('input', { id: 'rxui-dx-f-notes', type: 'text', placeholder: 'notes filter', autocomplete: 'off', class: 'rxui-dx-filter' });
   const apply = () => { rxui_dx.filter.i = ident.value; rxui_dx.filter.n = notes.value; rxui_dx.send_filter(); };
   for (const i of [ident, notes]) i.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') apply(); });
   const sec = M('div', { class: 'rxui-section', id: 'rxui-sec-dx' },
      M('div', { class: 'rxui-section-title', text: 'Labels' }),
      M('div', { class: 'rxui-row' }, db,
         w3.button(w3.icon('step-backward'), 'norva-btn-small', () => rxui_dx.step(-1), 'previous label'),
         w3.button(w3.icon('step-forward'), 'norva-btn-small', () => rxui_dx.step(1), 'next label'),
         w3.button(w3.icon('plus'), 'norva-btn-small', () => rxui_dx.edit(null), 'new label')),
      M('div', { class: 'rxui-row' },
         check('rxui-dx-show', 'show', rxui_dx.show, (v) => { rxui_dx.show = !!v; refresh(); }),
         check('rxui-dx-tod', 'on air now', rxui_dx.filter_tod, (v) => { rxui_dx.filter_tod = v; refresh(); }),
         check('rxui-dx-clutter', 'declutter', rxui_dx.anti_clutter, (v) => { rxui_dx.anti_clutter = v; refresh(); })),
      eibi,
      M('div', { class: 'rxui-row' }, ident, notes),
      M('div', { class: 'rxui-row' },
         check('rxui-dx-case', 'case', 0, (v) => { rxui_dx.filter.c = v; apply(); }),
         check('rxui-dx-wild', 'wild-card', 0, (v) => { rxui_dx.filter.w = v; apply(); }),
         check('rxui-dx-grep', 'pattern', 0, (v) => { rxui_dx.filter.g = v; apply(); }),
         w3.button('Filter', 'norva-btn-small', apply, 'apply the filter')),
      M('div', { class: 'rxui-row rxui-dx-status', id: 'rxui-dx-status' }));
   panel.appendChild(sec);
};

rxui.hooks.on('view', () => rxui_dx.view_changed());
rxui.hooks.on('message', (name, value) => rxui_dx.msg(name, value));
rxui.hooks.on('panel', (panel) => rxui_dx.build_panel(panel));
