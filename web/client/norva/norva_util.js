// Small helpers shared by every page of the receiver: DOM, text, numbers, messages.
'use strict';

var norva_check_js_version = window.norva_check_js_version || [];

const norva = window.norva || {};
window.norva = norva;

norva.el = function (id) { return typeof id === 'string' ? document.getElementById(id) : id; };

// Creates an element: tag, attributes (class, style, on<event>, text), children.
norva.make = function (tag, attrs, ...children) {
   const e = document.createElement(tag);
   for (const [k, v] of Object.entries(attrs || {})) {
      if (v === undefined || v === null) continue;
      if (k === 'class') e.className = v;
      else if (k === 'text') e.textContent = v;
      else if (k === 'html') e.innerHTML = v;
      else if (k === 'style' && typeof v === 'object') Object.assign(e.style, v);
      else if (k.startsWith('on') && typeof v === 'function') e.addEventListener(k.slice(2), v);
      else e.setAttribute(k, v);
   }
   for (const c of children.flat()) {
      if (c === null || c === undefined || c === false) continue;
      e.appendChild(typeof c === 'string' ? document.createTextNode(c) : c);
   }
   return e;
};

norva.show = function (id, on = true) {
   const e = norva.el(id);
   if (e) e.classList.toggle('norva-hide', !on);
};

norva.clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

// Percent-decoding that never throws on a stray '%'.
norva.decode = function (s) {
   if (s === undefined || s === null) return '';
   try { return decodeURIComponent(String(s).replace(/\+/g, '%20')); }
   catch (e) { return String(s); }
};

norva.encode = (s) => encodeURIComponent(String(s));

norva.escape_html = (s) => String(s).replace(/[&<>"']/g,
   (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c]));

// "MSG a=1 b=x c" -> [['a','1'], ['b','x'], ['c', undefined]]. Values carry no blanks
// (free text travels percent-encoded), except JSON lists that end the line (the "_cb"
// replies and the label lists).
norva.parse_msg = function (text) {
   const out = [];
   const body = text.replace(/^(MSG|EXT|ADM) /, '');
   const json_at = body.search(/^([a-z_]+_cb|mkr|admin_mkr)=/i);
   if (json_at === 0) {
      const eq = body.indexOf('=');
      out.push([body.slice(0, eq), body.slice(eq + 1)]);
      return out;
   }
   for (const part of body.split(' ')) {
      if (!part) continue;
      const eq = part.indexOf('=');
      if (eq < 0) out.push([part, undefined]);
      else out.push([part.slice(0, eq), part.slice(eq + 1)]);
   }
   return out;
};

// Commented JSON (the server's configuration texts may carry // and /* */ comments).
norva.parse_cjson = function (text) {
   if (!text) return null;
   try { return JSON.parse(text); } catch (e) { /* try without comments */ }
   try {
      const plain = text.replace(/("(?:[^"\\]|\\.)*")|\/\/[^\n]*|\/\*[\s\S]*?\*\//g, (m, str) => str || '');
      return JSON.parse(plain);
   } catch (e) {
      console.warn('norva: configuration text does not parse');
      return null;
   }
};

// Dotted look-up in a configuration object: cfg_get(cfg, 'init.mode', 'lsb').
norva.cfg_get = function (obj, path, dflt) {
   let o = obj;
   for (const k of path.split('.')) {
      if (o === null || typeof o !== 'object' || !(k in o)) return dflt;
      o = o[k];
   }
   return o === undefined || o === null ? dflt : o;
};

// 14200.5 -> "14 200.50"; kHz with two decimals and a thin group separator.
norva.fmt_khz = function (khz, decimals = 2) {
   const s = Number(khz).toFixed(decimals);
   const [i, f] = s.split('.');
   const grouped = i.replace(/\B(?=(\d{3})+(?!\d))/g, '\u2009');
   return f === undefined ? grouped : grouped + '.' + f;
};

norva.fmt_hz_short = function (hz) {
   const a = Math.abs(hz);
   if (a >= 1e6) return (hz / 1e6).toFixed(a % 1e6 ? 3 : 0).replace(/\.?0+$/, '') + 'M';
   if (a >= 1e3) return (hz / 1e3).toFixed(a % 1e3 ? 2 : 0).replace(/\.?0+$/, '') + 'k';
   return String(Math.round(hz));
};

norva.fmt_hms = function (sec) {
   sec = Math.max(0, Math.floor(sec));
   const h = Math.floor(sec / 3600), m = Math.floor(sec / 60) % 60, s = sec % 60;
   return h + ':' + String(m).padStart(2, '0') + ':' + String(s).padStart(2, '0');
};

norva.url_params = function () {
   const p = {};
   for (const [k, v] of new URLSearchParams(window.location.search)) p[k.toLowerCase()] = v;
   return p;
};

norva.store_get = function (key, dflt) {
   try {
      const v = window.localStorage.getItem('norva.' + key);
      return v === null ? dflt : JSON.parse(v);
   } catch (e) { return dflt; }
};

norva.store_set = function (key, value) {
   try { window.localStorage.setItem('norva.' + key, JSON.stringify(value)); } catch (e) { /* private mode */ }
};
