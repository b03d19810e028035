// DRM panel: the receiver's status lights, signal figures and service list as the channel's
// DRM child reports them once a second, the constellation it sends on request, start/stop
// and the exclusive use of the receiver that DRM needs; the data services: the slide show's
// pictures as they arrive and Journaline news as a menu to click through.
'use strict';

(function () {
   const LIGHTS = [['io', 'IO'], ['time', 'Time'], ['frame', 'Frame'], ['FAC', 'FAC'], ['SDC', 'SDC'], ['MSC', 'MSC']];
   const LIGHT_CLASS = ['drm-ok', 'drm-crc', 'drm-err', 'drm-off'];
   const MODES = ['A', 'B', 'C', 'D', 'E'];
   const OCC = ['4.5', '5', '9', '10', '18', '20'];
   const QAM_MSC = { 1: '16-QAM', 2: '64-QAM', 3: '64-QAM HMsym', 4: '64-QAM HMmix' };
   const CODECS = ['AAC', 'Opus', 'reserved', 'xHE-AAC', 'none'];

   // Twice URL-encoded texts inside the status (labels, the text message) are decoded here.
   const dec = (s) => { try { return norva.decode(String(s)); } catch (e) { return String(s); } };
   // The child's percent-encoding carries bytes; text that is no UTF-8 is read as Latin-1.
   const dec_bytes = (s) => {
      s = String(s).replace(/\+/g, '%20');
      try { return decodeURIComponent(s); } catch (e) { /* not UTF-8 */ }
      return s.replace(/%([0-9a-fA-F]{2})/g, (m, h) => String.fromCharCode(parseInt(h, 16)));
   };
   // Journaline texts come HTML-escaped; they are shown as text, never parsed as markup.
   const unescape_html = (s) => String(s || '').replace(/&(lt|gt|amp|quot|apos|#39);/g,
      (m, e) => ({ lt: '<', gt: '>', amp: '&', quot: '"', apos: "'", '#39': "'" }[e]));

   const drm = {
      ext: null, ui: {}, locked: false, running: false, iq: false,

      open(ext) {
         this.ext = ext;
         this.locked = this.running = false;
         this.slides = 0;
         this.news_path = [];
         this.news_at = 0;
         this.iq = norva.store_get('drm', {}).iq !== false;
         ext.title('DRM');
         this.build(ext.body);
      },

      msg(name, value) {
         const u = this.ui;
         switch (name) {
            case 'ready': this.ext.send('SET lock_set'); break;
            case 'inuse': break;  // "EXT inuse=%d heavy=%d locked=%d": three names on one line
            case 'locked':
               this.locked = value === '1';
               // The exclusive use of the receiver, not a lock on a signal: say what it does.
               u.lock.textContent = this.locked ? 'DRM has the receiver: other listeners\' extensions wait until this panel closes'
                  : 'receiver busy with other listeners: DRM not available now';
               u.lock.className = this.locked ? 'drm-lock-ok' : 'drm-lock-no';
               if (this.locked) this.start();
               break;
            case 'drm_status_cb': {
               let st = null;
               try { st = JSON.parse(dec(value)); } catch (e) { return; }
               this.status(st);
               break;
            }
            case 'drm_bar_pct': u.bar.style.width = norva.clamp(Number(value), 0, 100) + '%'; break;
            case 'drm_slideshow_status':
               u.slide.hidden = false;
               if (!this.slides) u.slide_name.textContent = 'receiving the slide show\u2026';
               break;
            case 'drm_slideshow_cb': this.slide(dec_bytes(value)); break;
            case 'drm_journaline_cb': {
               let page = null;
               try { page = JSON.parse(dec_bytes(value)); } catch (e) { return; }
               if (page && typeof page === 'object') this.news(page);
               break;
            }
         }
      },

      start() {
         this.running = true;
         this.ext.send('SET send_iq=' + (this.iq ? 1 : 0));
         this.ext.send('SET run=1');
         this.ui.run.textContent = 'Stop';
         this.ui.run.classList.add('norva-sel');
      },

      stop() {
         this.running = false;
         this.ext.send('SET run=0');
         this.ui.run.textContent = 'Start';
         this.ui.run.classList.remove('norva-sel');
      },

      status(st) {
         const u = this.ui;
         for (const [k] of LIGHTS) {
            const c = Number(st[k]);
            u.lights[k].className = 'drm-light ' + (LIGHT_CLASS[c] || 'drm-off');
         }
         const fig = ['IF ' + Number(st.if).toFixed(1) + ' dB'];
         if (st.snr !== undefined) {
            fig.push('SNR ' + Number(st.snr).toFixed(1) + ' dB', 'mode ' + (MODES[st.mod] || '?'),
               (OCC[st.occ] || '?') + ' kHz', 'MSC ' + (QAM_MSC[st.msc] || '?'), 'SDC ' + (st.sdc ? '16' : '4') + '-QAM',
               (st.ilv ? 'short' : 'long') + ' interleaving', 'protection ' + st.pla + '/' + st.plb);
            if (st.mer !== undefined)
               fig.push('MER ' + Number(st.mer).toFixed(1) + ' dB', 'WMER ' + Number(st.wmer).toFixed(1) + ' dB',
                  'offset ' + Number(st.foff).toFixed(1) + ' Hz', 'clock ' + Number(st.sro).toFixed(1) + ' ppm',
                  'Doppler ' + Number(st.dop).toFixed(2) + ' Hz', 'delay ' + Number(st.dly).toFixed(2) + ' ms');
         }
         u.figures.textContent = fig.join('  \u00b7  ');
         const svc = Array.isArray(st.svc) ? st.svc : [];
         u.services.textContent = '';
         svc.forEach((s, i) => {
            if (!s || s.id === undefined) return;
            const label = dec(s.lbl || '').trim() || ('service ' + s.id);
            const row = norva.make('div', { class: 'drm-svc' + (s.cur ? ' drm-svc-cur' : '') +
               (s.dat >= 0 ? ' drm-svc-data' : ''), id: 'drm-svc-' + i },
               norva.make('b', { text: (i + 1) + ' ' + label }),
               norva.make('span', { text: (s.ad ? 'audio ' : s.ac === 4 ? 'data ' : 'audio+data ') +
                  (CODECS[s.ac] || '') + ' ' + Number(s.br).toFixed(2) + ' kbps  ID ' + s.id +
                  (s.lang ? '  ' + dec(s.lang) : '') + (s.ctry ? ' ' + dec(s.ctry) : '') }));
            row.onclick = () => this.ext.send('SET svc=' + (i + 1));
            u.services.append(row);
         });
         if (!u.services.firstChild) u.services.append(norva.make('div', { class: 'drm-none', text: 'no services yet' }));
         u.text.textContent = st.msg !== undefined ? dec(st.msg) : '';
         u.audio.textContent = this.audioText(st.aud);
      },

      // A picture written by the child into the data folder: shown under its broadcast name.
      slide(file) {
         const u = this.ui;
         // The child names its files "drm.ch<channel>_<name>" in one folder; anything else is
         // not one of them.
         const m = /^drm\.ch\d+_([^/\\]+)$/.exec(file);
         if (!m) return;
         this.slides++;
         u.slide.hidden = false;
         const img = u.slide_img;
         const name = m[1];
         img.onload = () => { u.slide_name.textContent = name; img.hidden = false; };
         img.onerror = () => { u.slide_name.textContent = name + ' (not a picture this browser shows)'; img.hidden = true; };
         img.alt = name;
         img.dataset.name = name;
         // The same name comes again with a new picture: never the cached one.
         img.src = 'norva.data/' + encodeURIComponent(file) + '?n=' + this.slides;
      },

      // A Journaline page: {"l": object ID, "t": title, "a": [{"i": index, "l": link, "s": text}]};
      // links are object IDs, -1 for a page not received yet, -2 for an article's text.
      news(page) {
         const u = this.ui, M = norva.make;
         const items = Array.isArray(page.a) ? page.a : [];
         if (!page.t && !items.length) return;
         u.news.hidden = false;
         const id = Number(page.l) | 0;
         // A page other than the one asked for (the child went back to the top): forget the path.
         if (id !== this.news_at) { this.news_at = id; if (id === 0) this.news_path = []; }
         u.news_title.textContent = unescape_html(page.t) || '(untitled)';
         u.news_back.hidden = this.news_path.length === 0;
         u.news_items.textContent = '';
         for (const it of items) {
            if (!it || typeof it !== 'object') continue;
            const text = unescape_html(it.s);
            const link = Number(it.l);
            if (link === -2) {
               u.news_items.append(M('p', { class: 'drm-news-text', text }));
            } else if (link >= 0) {
               const a = M('button', { class: 'drm-news-item', type: 'button', text, title: 'open' });
               a.onclick = () => this.news_open(link);
               u.news_items.append(a);
            } else {
               u.news_items.append(M('div', { class: 'drm-news-item drm-news-wait', text,
                  title: 'not received yet' }));
            }
         }
      },

      news_open(id) {
         this.news_path.push(this.news_at);
         this.news_at = id;
         this.ext.send('SET journaline_objID=' + id);
      },

      news_back() {
         const id = this.news_path.length ? this.news_path.pop() : 0;
         this.news_at = id;
         this.ext.send('SET journaline_objID=' + id);
      },

      // The audio decoder: codec and its extensions, channels, rate, good and bad frames.
      audioText(a) {
         if (!a || typeof a !== 'object') return '';
         const ch = ['mono', 'parametric stereo', 'stereo', '?'][a.mode] || '?';
         return 'audio ' + (CODECS[a.ac] || '?') + (a.sbr ? '+SBR' : '') + (a.mode === 1 ? '+PS' : '') + '  ' + ch +
            '  ' + (Number(a.rate) / 1000).toFixed(1) + ' kHz  ' + Number(a.br).toFixed(2) + ' kbps  frames ' +
            Number(a.good) + ' good, ' + Number(a.bad) + ' bad';
      },

      // Byte 0: FAC points, byte 1: SDC points, bytes 2-3: MSC points; then two bytes per
      // point, 0..255 for -1.5..+1.5.
      data(cmd, bytes) {
         if (cmd !== 0 || !bytes || bytes.length < 4) return;
         const nf = bytes[0], ns = bytes[1], nm = bytes[2] | (bytes[3] << 8);
         if (bytes.length < 4 + 2 * (nf + ns + nm)) return;
         const c = this.ui.iq, g = c.getContext('2d'), W = c.width, H = c.height;
         g.fillStyle = '#0a1119';
         g.fillRect(0, 0, W, H);
         g.strokeStyle = '#1e3040';
         g.beginPath(); g.moveTo(W / 2, 0); g.lineTo(W / 2, H); g.moveTo(0, H / 2); g.lineTo(W, H / 2); g.stroke();
         let k = 4;
         const dots = (n, colour) => {
            g.fillStyle = colour;
            for (let i = 0; i < n; i++, k += 2) g.fillRect(bytes[k] * W / 256, H - 1 - bytes[k + 1] * H / 256, 2, 2);
         };
         dots(nf, '#ffc94a');
         dots(ns, '#4fd18b');
         dots(nm, '#4fb3ff');
         this.ui.iq_count.textContent = nf + ' FAC, ' + ns + ' SDC, ' + nm + ' MSC';
      },

      build(body) {
         const M = norva.make, u = this.ui;
         u.lights = {};
         const lights = M('div', { class: 'drm-lights', id: 'drm-lights' });
         for (const [k, name] of LIGHTS) {
            u.lights[k] = M('span', { class: 'drm-light drm-off', id: 'drm-light-' + k, text: name });
            lights.append(u.lights[k]);
         }
         u.lock = M('span', { id: 'drm-lock', class: 'drm-lock-no', text: 'asking for the receiver\u2026' });
         u.figures = M('div', { class: 'drm-figures', id: 'drm-figures', text: '-' });
         u.services = M('div', { class: 'drm-services', id: 'drm-services' });
         u.text = M('div', { class: 'drm-text', id: 'drm-text', 'aria-live': 'polite' });
         u.audio = M('div', { class: 'drm-audio', id: 'drm-audio' });
         u.iq = M('canvas', { class: 'drm-iq', id: 'drm-iq', width: 160, height: 160 });
         u.iq_count = M('div', { class: 'drm-iq-count', id: 'drm-iq-count', text: 'no constellation yet' });
         u.run = w3.button('Start', 'norva-btn-small', () => (this.running ? this.stop() : this.start()),
            'start or stop the DRM receiver');
         u.run.id = 'drm-run';
         const iq = w3.button('IQ', 'norva-btn-small' + (this.iq ? ' norva-sel' : ''), () => {
            this.iq = !this.iq;
            norva.store_set('drm', { iq: this.iq });
            iq.classList.toggle('norva-sel', this.iq);
            this.ext.send('SET send_iq=' + (this.iq ? 1 : 0));
         }, 'show the constellation');
         iq.id = 'drm-iq-btn';
         u.bar = M('div');
         u.slide_img = M('img', { class: 'drm-slide-img', id: 'drm-slide-img', alt: '', hidden: true });
         u.slide_name = M('figcaption', { class: 'drm-slide-name', id: 'drm-slide-name' });
         u.slide = M('figure', { class: 'drm-slide', id: 'drm-slide', hidden: true }, u.slide_img, u.slide_name);
         u.news_back = w3.button('\u2190 back', 'norva-btn-small', () => this.news_back(), 'the page before');
         u.news_back.id = 'drm-news-back';
         u.news_title = M('b', { class: 'drm-news-title', id: 'drm-news-title' });
         u.news_items = M('div', { class: 'drm-news-items', id: 'drm-news-items' });
         u.news = M('div', { class: 'drm-news', id: 'drm-news', hidden: true },
            M('div', { class: 'drm-row' }, u.news_back, u.news_title), u.news_items);
         body.append(M('div', { class: 'drm-row' }, lights, u.lock),
            u.figures,
            M('div', { class: 'drm-main' }, M('div', { class: 'drm-left' }, u.services, u.audio, u.text, u.news),
               M('div', { class: 'drm-right' }, u.iq, u.iq_count, u.slide)),
            M('div', { class: 'drm-row' }, u.run, iq, M('div', { class: 'drm-bar' }, u.bar)));
         this.status({ svc: [] });
      },

      close() {
         if (this.ext) {
            this.ext.send('SET run=0');
            if (this.locked) this.ext.send('SET lock_clear');
         }
         this.ext = null;
         this.locked = this.running = false;
      },
   };

   if (window.extint) extint.register('DRM', drm);
})();
