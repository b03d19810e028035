// The audio socket, off the page's main thread: audio frames are decoded here and go straight
// to the AudioWorklet's port, so that drawing and layout on the page never hold them up. The
// page gets everything else as it came (messages, extension data) and a summary of each frame.
'use strict';
var norva_check_js_version = [];
importScripts('ima_adpcm.js');

let ws = null, audio_port = null, adpcm = ima_audio_decoder(), last_iq = false;

function frame(bytes, dv) {
   const t = Date.now();
   const f = snd_frame_decode(bytes, dv, adpcm, last_iq);
   if (!f) { postMessage({ cmd: 'bytes', data: bytes.buffer }, [bytes.buffer]); return; }
   last_iq = f.iq;
   postMessage({ cmd: 'snd', flags: f.flags, seq: f.seq, smeter: f.smeter, n: f.left.length, t });
   if (!audio_port) return;
   const m = { cmd: 'data', left: f.left, right: f.right, seq: f.seq, sq: f.squelched, t };
   audio_port.postMessage(m, f.right ? [f.left.buffer, f.right.buffer] : [f.left.buffer]);
}

onmessage = (e) => {
   const m = e.data;
   switch (m.cmd) {
      case 'open':
         ws = new WebSocket(m.url);
         ws.binaryType = 'arraybuffer';
         ws.onopen = () => postMessage({ cmd: 'open' });
         ws.onmessage = (ev) => frame(new Uint8Array(ev.data), new DataView(ev.data));
         ws.onclose = (ev) => postMessage({ cmd: 'close', code: ev.code, reason: ev.reason });
         break;
      case 'send': if (ws && ws.readyState === WebSocket.OPEN) ws.send(m.text); break;
      case 'close': if (ws) ws.close(); break;
      case 'port': audio_port = m.port; break;
      case 'adpcm': adpcm.reset(m.index || 0, m.prev || 0); break;
   }
};
