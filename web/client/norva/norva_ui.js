// Page-level pieces: the modal dialog (password prompt, busy and other server messages),
// the status line and the users list.
'use strict';

norva.ui = {};

// One modal at a time. opts: { title, icon, text, input: {type, placeholder}, buttons: [[label, fn]] }
norva.ui.modal = function (opts) {
   norva.ui.modal_close();
   const box = norva.make('div', { class: 'norva-modal-box w3-card-4', role: 'dialog', id: 'norva-modal-box' });
   box.appendChild(norva.make('div', { class: 'norva-modal-title' },
      opts.icon ? w3.icon(opts.icon) : null, ' ', opts.title || ''));
   if (opts.text) box.appendChild(norva.make('div', { class: 'norva-modal-text', id: 'norva-modal-text' }, opts.text));
   let input = null;
   if (opts.input) {
      input = norva.make('input', {
         class: 'w3-input norva-modal-input', id: 'norva-modal-input', type: opts.input.type || 'text',
         placeholder: opts.input.placeholder || '', autocomplete: 'off',
      });
      box.appendChild(input);
   }
   if (opts.extra) box.appendChild(opts.extra);
   const row = norva.make('div', { class: 'norva-modal-buttons' });
   for (const [label, fn, cls] of opts.buttons || []) {
      row.appendChild(w3.button(label, cls || 'norva-btn-primary', () => fn(input ? input.value : undefined)));
   }
   box.appendChild(row);
   const shade = norva.make('div', { class: 'norva-modal-shade', id: 'norva-modal' }, box);
   document.body.appendChild(shade);
   if (input) {
      input.addEventListener('keydown', (e) => {
         if (e.key === 'Enter' && opts.buttons && opts.buttons.length) opts.buttons[0][1](input.value);
      });
      setTimeout(() => input.focus(), 0);
   }
   return box;
};

norva.ui.modal_close = function () {
   const m = norva.el('norva-modal');
   if (m) m.remove();
};

norva.ui.status = function (text, kind) {
   const s = norva.el('rxui-status');
   if (!s) return;
   s.textContent = text;
   s.className = 'rxui-status' + (kind ? ' rxui-status-' + kind : '');
};

// The server's "user_cb" list: one entry per channel, busy ones with their tuning.
norva.ui.users = function (list, own_ch, offset_khz) {
   const tbody = norva.el('rxui-users-body');
   if (!tbody || !Array.isArray(list)) return 0;
   tbody.textContent = '';
   let n = 0;
   for (const u of list) {
      const busy = u.f !== undefined;
      if (busy) n++;
      const name = busy ? (norva.decode(u.n) || (u.i === own_ch ? '(you)' : '(no name)')) : '';
      const where = busy && u.g ? norva.decode(u.g) : '';
      const khz = busy ? u.f / 1000 + (u.fo !== undefined ? u.fo : offset_khz) : 0;
      // The extension goes under the name: the panel has no room for a sixth column.
      const ext = busy && u.e ? norva.decode(u.e) : '';
      const tr = norva.make('tr', { class: (u.i === own_ch ? 'rxui-user-own ' : '') + (busy ? '' : 'rxui-user-free') },
         norva.make('td', { class: 'rxui-user-ch', text: 'RX' + u.i }),
         norva.make('td', { class: 'rxui-user-name', title: [name, where, ext].filter(Boolean).join(' \u00b7 ') },
            busy ? name : 'free', ext ? norva.make('span', { class: 'rxui-user-ext', text: ext }) : null),
         norva.make('td', { class: 'rxui-user-freq', text: busy ? norva.fmt_khz(khz) + ' kHz' : '' }),
         norva.make('td', { class: 'rxui-user-mode', text: busy ? (u.wf ? 'WF' : String(u.m || '').toUpperCase()) : '' }),
         norva.make('td', { class: 'rxui-user-time', text: busy ? u.t || '' : '' }));
      tbody.appendChild(tr);
   }
   return n;
};
