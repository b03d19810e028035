// Building blocks of the control panels, on top of w3.css classes.
'use strict';

const w3 = window.w3 || {};
window.w3 = w3;

w3.button = function (label, cls, onclick, title) {
   return norva.make('button', { class: 'w3-btn norva-btn ' + (cls || ''), title, onclick, type: 'button' },
      ...(Array.isArray(label) ? label : [label]));
};

w3.icon = (name, extra) => norva.make('i', { class: 'fa fa-' + name + (extra ? ' ' + extra : ''), 'aria-hidden': 'true' });

w3.img_button = function (src, alt, cls, onclick, title) {
   return norva.make('button', { class: 'norva-img-btn ' + (cls || ''), title: title || alt, onclick, type: 'button' },
      norva.make('img', { src, alt, draggable: 'false' }));
};

// A labelled range input; on_input(value) while dragging.
w3.slider = function (id, label, min, max, step, value, on_input, fmt) {
   const out = norva.make('span', { class: 'norva-slider-val', id: id + '-val' });
   const input = norva.make('input', { type: 'range', id, min, max, step, value, class: 'norva-slider' });
   const show = () => { out.textContent = fmt ? fmt(Number(input.value)) : input.value; };
   input.addEventListener('input', () => { show(); on_input(Number(input.value)); });
   show();
   const row = norva.make('div', { class: 'norva-slider-row' },
      norva.make('label', { for: id, class: 'norva-slider-label' }, label), input, out);
   row.set = (v) => { input.value = v; show(); };
   row.input = input;
   return row;
};

w3.select = function (id, options, value, on_change, title) {
   const sel = norva.make('select', { id, class: 'w3-select norva-select', title });
   for (const [v, text] of options) sel.appendChild(norva.make('option', { value: v, text }));
   sel.value = value;
   sel.addEventListener('change', () => on_change(sel.value));
   return sel;
};

// Radio-like group: exactly one button of the group carries the 'norva-sel' class.
w3.select_in_group = function (group, btn) {
   for (const b of group.querySelectorAll('.norva-btn')) b.classList.toggle('norva-sel', b === btn);
};
