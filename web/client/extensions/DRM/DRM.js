// DRM panel: the receiver's status lights, signal figures and service list as the channel's
// DRM child reports them once a second, the constellation it sends on request, start/stop
// and the exclusive use of the receiver that DRM needs.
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

   const drm = {
      ext: null, ui: {}, locked: false, running: false, iq: false,

      open(ext) {
         this.ext = ext;
         this.locked = this.running = false;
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
            const row = norva.make('div', { class: 'drm-svc' + (s.cur ? ' drm-svc-cur' : ''), id: 'drm-svc-' + i },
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
         body.append(M('div', { class: 'drm-row' }, lights, u.lock),
            u.figures,
            M('div', { class: 'drm-main' }, M('div', { class: 'drm-left' }, u.services, u.audio, u.text),
               M('div', { class: 'drm-right' }, u.iq, u.iq_count)),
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
