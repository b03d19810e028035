// The receiver page's sockets: commands to the server, the SND (in a worker when the browser
// has them) and W/F streams, their messages and frames, authentication and start-up.
import * as geo from './geometry.js';
import { BADP, badp_allowed, badp_text, admin_refusal } from '../norva/auth.js';

const rx = window.rxui_page;

// ---------------------------------------------------------------------------------------
// Commands to the server

rx.send_mod = function () {
   if (!rx.snd || !rx.snd.authed) return;
   rx.snd.send('SET mod=' + rx.mode + ' low_cut=' + Math.round(rx.lo) + ' high_cut=' + Math.round(rx.hi) +
      ' freq=' + rx.tune_khz().toFixed(3));
   rx.hooks.run('tune', rx.tuning());
};

rx.send_agc = function () {
   if (!rx.snd) return;
   rx.snd.send('SET agc=' + (rx.agc ? 1 : 0) + ' hang=0 thresh=' + rx.agc_thresh + ' slope=6 decay=1000 manGain=' + rx.man_gain);
};

// The FM squelch's scale: its threshold falls from this noise level at 0 to none at 99. The
// discriminator's noise on an empty channel averages about 3400, so the slider's first sixth
// closes on noise and the rest asks for ever quieter (stronger) signals.
const FM_SQUELCH_SCALE = 4000;
rx.send_squelch = function () {
   const fm = geo.fm_like.has(rx.mode);
   if (rx.snd) rx.snd.send('SET squelch=' + (fm ? rx.squelch_fm : rx.squelch) + ' param=' + (fm ? FM_SQUELCH_SCALE : 0.5));
};

rx.send_zoom = function (z, cf_khz) {
   z = geo.clamp(Math.round(z), 0, rx.zoom_max);
   if (!rx.wf || !rx.wf.authed) return;
   if (cf_khz === undefined) cf_khz = rx.freq_khz;
   rx.wf.send('SET zoom=' + z + ' cf=' + (cf_khz - rx.foff_khz).toFixed(3));
};

rx.send_start = function (start) {
   if (rx.wf && rx.wf.authed) rx.wf.send('SET zoom=' + rx.zoom + ' start=' + Math.max(0, Math.round(start)));
};

rx.send_range = function () {
   if (rx.wf && rx.wf.authed) rx.wf.send('SET maxdb=' + Math.round(rx.maxdb) + ' mindb=' + Math.round(rx.mindb));
};

rx.send_aper = function () {
   if (rx.wf && rx.wf.authed) rx.wf.send('SET aper=' + (rx.aper ? 1 : 0) + ' algo=3 param=0');
};

// ---------------------------------------------------------------------------------------
// Streams

rx.wf_frame = function (b, dv) {
   if (b.length < 16 || b[0] !== 0x57 || b[1] !== 0x2f || b[2] !== 0x46) return;   // "W/F "
   const start = dv.getUint32(4, true), zw = dv.getUint32(8, true);
   const zoom = zw & 0xffff, compressed = (zw & 0x10000) !== 0;
   rx.wf_compressed = compressed;
   let px;
   if (compressed) {
      const vals = new Uint8Array((b.length - 16) * 2);
      ima_waterfall_decoder().decode(b.subarray(16), vals);
      px = vals.subarray(10, 10 + 1024);
   } else {
      px = b.subarray(16, 16 + 1024);
   }
   if (zoom !== rx.zoom || start !== rx.start) {
      rx.zoom = zoom; rx.start = start;
      rx.draw_scale();
      rx.show_zoom();
   }
   rx.wf_view_to(zoom, start);
   const db = new Float32Array(1024);
   for (let i = 0; i < 1024; i++) db[i] = (i < px.length ? px[i] : 0) - 255 + rx.wf_cal;
   rx.wf_line(db, dv.getUint32(12, true));
};

// A frame's header: S-meter and squelch for the page.
rx.snd_info = function (flags, smeter) {
   rx.smeter_dbm = smeter;
   rx.squelched = (flags & 0x40) !== 0;
   rx.snd_frames++;
   if (!rx.smeter_pending) {
      rx.smeter_pending = true;
      requestAnimationFrame(() => { rx.smeter_pending = false; rx.show_smeter(); });
   }
};

// A frame that reached the page itself (no audio worker, or made by a test): decoded here.
rx.snd_frame = function (b, dv) {
   const f = snd_frame_decode(b, dv, rx.adpcm, rx.last_iq);
   if (!f) return;
   rx.last_iq = f.iq;
   rx.frame_samples = f.left.length;
   rx.snd_info(f.flags, f.smeter);
   if (rx.audio && rx.audio.node) rx.audio.push(f.left, f.right, f.squelched);
};

// The audio socket in a worker: the page's stream object, but its audio frames go from the
// worker to the AudioWorklet without passing through this thread.
rx.open_snd = function (handlers) {
   if (typeof Worker === 'undefined' || rx.snd_in_page) return norva.open_stream('SND', handlers);
   const w = new Worker('rxui/snd_worker.js');
   const s = norva.stream('SND', handlers, {
      send: (text) => w.postMessage({ cmd: 'send', text }),
      close: () => w.postMessage({ cmd: 'close' }),
   });
   s.worker = w;
   w.onmessage = (e) => {
      const m = e.data;
      if (m.cmd === 'snd') {
         rx.frame_samples = m.n;
         rx.snd_info(m.flags, m.smeter);
      } else if (m.cmd === 'bytes') s.bytes(new Uint8Array(m.data), m.data);
      else if (m.cmd === 'open') s.opened();
      else if (m.cmd === 'close') s.ended(m);
   };
   w.postMessage({ cmd: 'open', url: norva.ws_url('SND') });
   return s;
};

// Connects the audio worker to the worklet once both exist.
rx.audio_link = function () {
   if (!rx.snd || !rx.snd.worker || rx.snd.linked || !rx.audio || !rx.audio.node) return;
   const port = rx.audio.data_port();
   rx.snd.worker.postMessage({ cmd: 'port', port }, [port]);
   rx.snd.linked = true;
};

rx.common_msg = function (name, value, s) {
   switch (name) {
      case 'rx_chans': rx.rx_chans = Number(value); return true;
      case 'badp': rx.badp(Number(value), s); return true;
      case 'too_busy':
         rx.busy = true;
         norva.ui.modal({ title: 'The receiver is busy', icon: 'users',
            text: (value === '1' ? 'The receiver\'s only channel is' : 'All ' + value + ' receiver channels are') +
               ' in use right now. Please try again in a few minutes.',
            buttons: [[[w3.icon('refresh'), ' Try again'], () => window.location.reload()]] });
         norva.ui.status('All channels busy', 'warn');
         return true;
      case 'redirect': {
         const url = norva.decode(value);
         rx.busy = true;
         norva.ui.modal({ title: 'The receiver is busy', icon: 'share',
            text: 'All channels are in use. You are being sent on to another receiver: ' + url,
            buttons: [[[w3.icon('share'), ' Go now'], () => { window.location.href = url; }]] });
         if (/^https?:\/\//i.test(url)) setTimeout(() => { window.location.href = url; }, 3000);
         return true;
      }
      case 'reason_disabled':
         norva.ui.modal({ title: 'The receiver is offline', icon: 'power-off',
            text: norva.decode(value) || 'The receiver has been taken off the air for now.', buttons: [] });
         return true;
      case 'exclusive_use':
         norva.ui.modal({ title: 'The receiver is busy', icon: 'lock',
            text: 'A DRM listener has the receiver for exclusive use. Please try again later.',
            buttons: [[[w3.icon('refresh'), ' Try again'], () => window.location.reload()]] });
         return true;
      case 'password_timeout':
         norva.ui.modal({ title: 'Disconnected', icon: 'clock-o', text: 'The password was not given in time.',
            buttons: [[[w3.icon('refresh'), ' Try again'], () => window.location.reload()]] });
         return true;
      case 'norva_kick':
         norva.ui.modal({ title: 'Disconnected', icon: 'ban', text: norva.decode(value), buttons: [] });
         rx.close_all();
         norva.ui.status('Disconnected', 'warn');
         return true;
      case 'ip_limit': {
         const [mins] = norva.decode(value).split(',');
         norva.ui.modal({ title: 'Time limit reached', icon: 'hourglass-end',
            text: 'This receiver allows ' + mins + ' minutes of listening a day from one address.', buttons: [] });
         return true;
      }
      case 'status_msg_html': {
         const e = norva.el('rxui-server-msg');
         if (e) { e.innerHTML = norva.decode(value); norva.show(e, !!e.textContent.trim()); }
         return true;
      }
      case 'load_cfg':
         rx.cfg = norva.parse_cjson(norva.decode(value)) || {};
         rx.apply_cfg();
         return true;
      case 'freq_offset': rx.foff_khz = Number(value); rx.draw_scale(); return true;
      case 'center_freq': return true;
      case 'bandwidth':
         rx.bandwidth = Number(value);
         rx.draw_scale(); rx.draw_spectrum(); rx.show_zoom();
         return true;
      case 'version_maj': rx.version = value + rx.version.replace(/^[^.]*/, ''); return true;
      case 'version_min': rx.version = rx.version.replace(/\..*$/, '') + '.' + value; rx.show_version(); return true;
      case 'user_cb': {
         const list = norva.parse_cjson(value);
         rx.users_n = norva.ui.users(list, rx.ch, rx.foff_khz);
         const u = norva.el('rxui-users-count');
         if (u) u.textContent = rx.users_n + ' / ' + (rx.rx_chans || (list ? list.length : 0));
         return true;
      }
   }
   return false;
};

// An administrator's login on the page's own sockets (for editing labels): done(null) once
// the receiver grants it, else done(the reason in words). The sockets of one tab share it.
rx.admin_login = function (password, done) {
   if (!rx.wf || !rx.wf.authed || rx.wf.closed) { done('Not connected to the receiver.'); return; }
   rx.admin_wait = done;
   rx.wf.send('SET auth t=admin p=' + norva.encode(password));
};

rx.badp = function (code, s) {
   if (s === rx.wf && rx.admin_wait) {
      const done = rx.admin_wait;
      rx.admin_wait = null;
      rx.admin_right = badp_allowed(code);
      done(rx.admin_right ? null : admin_refusal(code));
      return;
   }
   if (badp_allowed(code)) {
      if (rx.prompt_open) { rx.prompt_open = false; norva.ui.modal_close(); }
      // A channel holder hears "is_local" before the verdict; a monitor connection does not.
      if (s === rx.snd && !rx.got_is_local && !rx.mon) rx.monitor_start(s);
      else if (s === rx.snd) rx.snd_authed();
      if (s === rx.wf) rx.wf_authed();
      return;
   }
   if (code === BADP.PASSWORD) {
      // Both sockets ask; one prompt serves them.
      if (s !== rx.snd) return;
      const again = rx.password !== '';
      rx.prompt_open = true;
      norva.ui.modal({
         title: 'Password', icon: 'key',
         text: again ? 'Wrong password. Please try again.' : 'This receiver needs a password to listen right now.',
         input: { type: 'password', placeholder: 'password' },
         buttons: [[[w3.icon('sign-in'), ' Log in'], (pw) => {
            rx.password = pw || '';
            norva.password = rx.password;
            rx.snd.auth(rx.password);
            if (rx.wf) rx.wf.auth(rx.password);
         }]],
      });
      if (again) norva.el('norva-modal-text').classList.add('norva-modal-error');
      return;
   }
   if (s !== rx.snd) return;
   norva.ui.modal({ title: 'Not connected', icon: 'exclamation-triangle',
      text: badp_text[code] || ('The server refused the connection (' + code + ').'),
      buttons: [[[w3.icon('refresh'), ' Try again'], () => window.location.reload()]] });
};

rx.snd_msg = function (name, value, s) {
   if (norva.monitor.msg(name, value)) return;
   if (rx.common_msg(name, value, s)) return;
   switch (name) {
      case 'is_local': rx.got_is_local = true; rx.ch = Number(String(value).split(',')[0]); rx.show_channel(); break;
      case 'monitor': if (!rx.mon) rx.monitor_start(s); break;
      case 'audio_init':
         // On the receiver's own network the uncompressed stream: one block a frame, the
         // least delay; elsewhere the compressed one (a quarter of the data, four blocks a frame).
         rx.snd_local = String(value).split(',')[0] === '1';
         if (rx.compression === undefined && rx.snd_local && rx.snd && rx.snd.authed) rx.snd.send('SET compression=0');
         break;
      case 'audio_camp':
         break;
      case 'audio_rate':
         rx.audio_rate = Number(value);
         break;
      case 'sample_rate':
         rx.sample_rate = Number(value);
         if (rx.audio) rx.audio.set_rate(rx.sample_rate);
         rx.snd_setup();
         break;
      case 'audio_adpcm_state': {
         const [i, p] = value.split(',').map(Number);
         if (rx.adpcm) rx.adpcm.reset(i, p);
         if (rx.snd && rx.snd.worker) rx.snd.worker.postMessage({ cmd: 'adpcm', index: i, prev: p });
         break;
      }
      case 'audio_passband': break;
   }
};

rx.wf_msg = function (name, value, s) {
   if (rx.common_msg(name, value, s)) return;
   if (rx.hooks.take('message', name, value)) return;
   switch (name) {
      case 'rx_chan': rx.ch = Number(value); rx.show_channel(); break;
      case 'zoom_max': rx.zoom_max = Number(value); break;
      case 'wf_chans': rx.wf_chans = Number(value); break;
      case 'wf_cal': rx.wf_cal = Number(value); break;
      case 'wf_setup': rx.wf_setup(); break;
      // "zoom" and "start" come together: the picture moves once both are known.
      case 'zoom': rx.zoom = Number(value); rx.show_zoom(); rx.draw_scale(); rx.view_moved(); break;
      case 'start': rx.start = Number(value); rx.draw_scale(); rx.view_moved(); break;
      // The automatic range, widened by the receiver's configured floor and ceiling margins.
      case 'maxdb': if (rx.aper) { rx.maxdb = Number(value) + rx.ceil_db; rx.show_range(); } break;
      case 'mindb': if (rx.aper) { rx.mindb = Number(value) - rx.floor_db; rx.show_range(); } break;
   }
};

rx.view_moved = function () {
   if (rx.view_move_due) return;
   rx.view_move_due = true;
   queueMicrotask(() => { rx.view_move_due = false; rx.wf_view_to(rx.zoom, rx.start); });
};

rx.monitor_start = function (s) {
   rx.mon = true;
   rx.busy = true;
   norva.ui.status('All channels busy', 'warn');
   norva.monitor.start(s, rx);
};

// The page's own address says whether it came over the receiver's own network, where
// the fourfold data rate of the uncompressed stream costs nothing.
rx.host_is_local = () => /^(localhost|127\.|10\.|192\.168\.|172\.(1[6-9]|2\d|3[01])\.|\[(::1|f[cd][0-9a-f]*:)|[^.]*\.local$)/i
   .test(window.location.hostname);
rx.snd_compression = () => rx.compression !== undefined ? rx.compression : (rx.snd_local || rx.host_is_local() ? 0 : 1);

rx.snd_authed = function () {
   rx.snd.send('SERVER DE CLIENT norva SND');
   rx.snd.send('SET compression=' + rx.snd_compression());
   rx.snd.send('SET browser=' + norva.encode(navigator.userAgent));
   const ident = norva.store_get('ident', '');
   rx.snd.send('SET ident_user=' + norva.encode(ident));
   rx.snd.send('SET need_status=1');
   rx.snd.send('SET GET_USERS');
   clearInterval(rx.users_timer);
   rx.users_timer = setInterval(() => rx.snd && !rx.snd.closed && rx.snd.send('SET GET_USERS'), 5000);
   norva.snr.start(rx.snd, () => rx.ch);
};

// After the server said its audio rate: confirm ours and tune.
rx.snd_setup = function () {
   if (rx.mon) return;
   const out = rx.audio && rx.audio.ctx ? rx.audio.ctx.sampleRate : 0;
   rx.snd.send('SET AR OK in=' + rx.audio_rate + ' out=' + (out || 48000));
   rx.limit_passband();
   rx.send_agc();
   rx.send_mod();
   rx.send_squelch();
   // Our own row, now that the server has logged our arrival and knows our tuning.
   rx.snd.send('SET GET_USERS');
   rx.tuned_once = true;
   norva.ui.status('Connected', 'ok');
};

rx.wf_authed = function () {
   rx.wf.send('SERVER DE CLIENT norva W/F');
};

rx.wf_setup = function () {
   const z = rx.initial_zoom !== undefined ? rx.initial_zoom : 0;
   if (z) rx.send_zoom(z, rx.freq_khz);
   else rx.wf.send('SET zoom=0 start=0');
   rx.send_range();
   rx.wf.send('SET wf_speed=' + rx.speed);
   rx.wf.send('SET interp=10');
   rx.send_aper();
   // A receiver beyond the board's waterfalls has audio only: say so where the waterfall would be.
   const note = norva.el('rxui-wf-note');
   if (note) note.remove();
   if (rx.ch >= rx.wf_chans) {
      norva.el('rxui-main').appendChild(norva.make('div', { id: 'rxui-wf-note', class: 'rxui-wf-note',
         text: 'RX' + rx.ch + ' has no waterfall of its own: audio only' }));
   }
};
rx.close_all = function () {
   for (const s of [rx.snd, rx.wf]) if (s) s.close();
   rx.hooks.run('close');
};

// ---------------------------------------------------------------------------------------
// Start

rx.audio_start = async function () {
   if (!rx.audio) rx.audio = new NorvaAudio();
   try {
      await rx.audio.start();
      rx.audio.set_rate(rx.sample_rate);
      rx.audio.set_volume(rx.volume);
      rx.audio_link();
      rx.audio.stats_every(100);
      rx.audio.on_stats = (st) => {
         // The frame being heard, for the waterfall to keep in step with.
         rx.audio_seq = st.playing ? st.seq : -1;
         rx.audio_seq_at = performance.now();
         const e = norva.el('rxui-audio-stat');
         if (e) e.textContent = 'audio ' + (st.playing ? Math.round(st.fill * 1000) + ' ms' : 'buffering') +
            (st.underruns ? ', ' + st.underruns + (st.underruns === 1 ? ' dropout' : ' dropouts') : '');
         if (st.underruns > (rx.underruns_sent || 0) && rx.snd && rx.snd.authed) {
            rx.underruns_sent = st.underruns;
            rx.snd.send('SET underrun=' + st.underruns);
         }
      };
   } catch (e) {
      norva.ui.status('This browser cannot play the audio', 'warn');
   }
};

rx.connect = function () {
   if (rx.started) return;
   rx.started = true;
   norva.show('rxui-start', false);
   rx.adpcm = ima_audio_decoder();
   rx.audio_start();
   norva.password = rx.password;
   // The server pairs the tab's sockets in the order they come (the first one decides
   // whether this is a listener or a monitor): the waterfall's follows the audio's.
   rx.snd = rx.open_snd({
      msg: rx.snd_msg, frame: rx.snd_frame,
      open: () => { if (!rx.wf) rx.wf = norva.open_stream('W/F', { msg: rx.wf_msg, frame: rx.wf_frame }); },
      close: (ev, ours) => { if (!ours && !rx.busy) norva.ui.status('Connection to the receiver lost', 'warn'); },
   });
   rx.audio_link();
   window.addEventListener('pagehide', rx.close_all);
};

