#!/usr/bin/env node
// Browser test of the DRM panel: headless Chromium (through playwright-core) on the
// listener's page against the real sondrel on a simulated board; the panel takes the
// receiver, starts the channel's DRM child and shows what the child reports.
//   node drm_test.mjs CASE
// Environment: SONDREL_BINARY, SONDREL_SOURCE_DIR, SONDREL_NPM_DIR (playwright-core),
// SONDREL_ARTIFACTS (screenshots). Exit 0 pass, 1 fail, 77 skipped (the reason on one line).
import fs from 'node:fs';
import path from 'node:path';
import { env, check, until_every, page_opener, run_case, Skip } from './common.mjs';

const until = until_every(200);
const scene = { noise_dbm: -125, signals: [{ kind: 'am', freq_khz: 9500, dbm: -60, tone_hz: 1000, depth: 0.5 }] };
const open_page = page_opener({ warnings: true, failed: true, http: true });

const cases = {};

// The listener's page at 9.5 MHz (AM unless another mode is given) with a channel and the
// DRM panel chosen.
async function open_drm_panel(browser, server, mode = 'am') {
   const page = await open_page(browser, server.url + '?f=9500' + mode + '&z=10');
   await page.click('#rxui-start-btn');
   await until(() => page.evaluate(() => rxui_page.ch >= 0 && rxui_page.snd && rxui_page.snd.authed), 'a channel', 15000);
   await until(() => page.evaluate(() => !!document.querySelector('#rxui-ext option[value="DRM"]')),
      'the extension menu', 15000);
   await page.selectOption('#rxui-ext', 'DRM');
   return page;
}

// The panel locks the receiver, starts the child, shows its status lights and service list,
// and Stop and closing the panel reach the child's control record.
cases.DrmPanelLocksRunsAndReports = async ({ server, browser }) => {
   const page = await open_drm_panel(browser, server);
   // Said as the receiver's use it is, not as a lock on a signal that nothing receives yet.
   await until(() => page.evaluate(() => document.getElementById('drm-lock')?.textContent ===
      'DRM has the receiver: other listeners\' extensions wait until this panel closes'), 'the receiver taken for DRM', 15000);
   await until(() => server.log.includes('DRM run=1 rx_chan='), 'the run command on the server', 10000);
   // The child reports once a second: the input light leaves its grey.
   const io = await until(() => page.evaluate(() => {
      const c = document.getElementById('drm-light-io').className;
      return /drm-off/.test(c) ? null : c;
   }), 'a status report from the child', 20000);
   console.log('input light: ' + io + '; figures: ' + await page.textContent('#drm-figures'));
   check(await page.textContent('#drm-services') === 'no services yet', 'no services before synchronisation');
   check(/^IF -?\d+\.\d dB$/.test(await page.textContent('#drm-figures')), 'only the IF level before synchronisation');
   fs.mkdirSync(env.SONDREL_ARTIFACTS, { recursive: true });
   const file = path.join(env.SONDREL_ARTIFACTS, 'ext-drm-1280x800.png');
   await page.screenshot({ path: file });
   console.log('screenshot: ' + file);
   await page.click('#drm-run');
   await until(() => server.log.includes('DRM run=0 rx_chan='), 'Stop on the server', 10000);
   check(await page.textContent('#drm-run') === 'Start', 'the button offers Start again');
   await page.click('#ext-panel-close');
   await until(() => server.log.includes('DRM lock_clear'), 'the lock released when the panel closes', 10000);
   check(page.problems.length === 0, 'no console errors or failed requests:\n  ' + page.problems.join('\n  '));
};

// A recording of an independent DRM transmitter on the scene: the panel's lights go green and
// it shows the recording's label.
const ref_wav = ['SONDREL_REF_DIR', 'SONDREL_SOURCE_DIR'].map((k) => process.env[k])
   .filter(Boolean).map((d, i) => path.join(d, i ? '../shared/ref' : '', 'drm/signals/drm_B_so3_16qam_p0_tone_iq.wav'))
   .concat(['/work/shared/ref/drm/signals/drm_B_so3_16qam_p0_tone_iq.wav']).find((f) => fs.existsSync(f));
const ref_scene = ref_wav && { noise_dbm: -125, signals: [{ kind: 'file', freq_khz: 9500, dbm: -60, path: ref_wav }] };

cases.DrmPanelReceivesARecording = async ({ server, browser }) => {
   if (!ref_wav) throw new Skip('no DRM reference recording');
   const page = await open_drm_panel(browser, server);
   await until(() => server.log.includes('DRM run=1 rx_chan='), 'the run command on the server', 15000);
   const t0 = Date.now();
   const green = (k) => /drm-ok/.test(document.getElementById('drm-light-' + k).className);
   await until(() => page.evaluate((g) => ['time', 'frame', 'FAC', 'SDC', 'MSC'].every((k) => eval(g)(k)),
      green.toString()), 'the time, frame, FAC, SDC and MSC lights green', 30000);
   const label = await until(() => page.evaluate(() => {
      const s = document.getElementById('drm-svc-0');
      return s && /GR-DRM B 16 TONE/.test(s.textContent) ? s.textContent : null;
   }), 'the recording\'s label', 10000);
   const secs = (Date.now() - t0) / 1000;
   console.log('lights green and label "' + label + '" after ' + secs.toFixed(1) + ' s; figures: ' +
      await page.textContent('#drm-figures'));
   check(/mode B/.test(await page.textContent('#drm-figures')), 'mode B shown');
   check(/10 kHz/.test(await page.textContent('#drm-figures')), 'the occupancy shown');
   fs.mkdirSync(env.SONDREL_ARTIFACTS, { recursive: true });
   const file = path.join(env.SONDREL_ARTIFACTS, 'ext-drm-recording-1280x800.png');
   await page.screenshot({ path: file });
   console.log('screenshot: ' + file);
   check(page.problems.length === 0, 'no console errors or failed requests:\n  ' + page.problems.join('\n  '));
};

// The same recording heard in DRM mode: the page's audio output holds the programme's 1 kHz
// tone, and the panel shows the label, the text message and the codec.
cases.DrmPanelPlaysTheProgramme = async ({ server, browser }) => {
   if (!ref_wav) throw new Skip('no DRM reference recording');
   const page = await open_drm_panel(browser, server, 'drm');
   const text = 'gr-drm test: mode B, SO 3 (10 kHz), MSC 16-QAM R=0.5, SDC 4-QAM, AAC 12 kHz, 1 kHz tone';
   await until(() => page.evaluate((t) => document.getElementById('drm-text').textContent === t, text),
      'the text message in the panel', 45000);
   // With the constellation on, the channel's stream carries the I/Q for it: off, the audio.
   if (await page.evaluate(() => document.getElementById('drm-iq-btn').classList.contains('norva-sel')))
      await page.click('#drm-iq-btn');
   const audio = await page.textContent('#drm-audio');
   console.log('panel: ' + audio + ' | ' + await page.textContent('#drm-svc-0'));
   check(/GR-DRM B 16 TONE/.test(await page.textContent('#drm-svc-0')), 'the label');
   check(/^audio AAC  mono  12\.0 kHz/.test(audio), 'the codec, channels and rate (' + audio + ')');
   check(/ 0 bad$/.test(audio), 'no bad frame (' + audio + ')');
   await until(() => page.evaluate(() => rxui_page.audio && rxui_page.audio.stats.playing), 'audio playing', 15000);
   await new Promise((res) => setTimeout(res, 2000));  // the I/Q still buffered plays out
   const r = await page.evaluate(async () => {
      const { data, rate, speed } = await rxui_page.audio.tap(16384);
      // Power at each frequency from 200 to 3000 Hz in 5 Hz steps: the strongest and its
      // share of all of them.
      let best = 0, bf = 0, all = 0;
      for (let f = 200; f <= 3000; f += 5) {
         let re = 0, im = 0; const w = 2 * Math.PI * f / rate;
         for (let i = 0; i < data.length; i++) { re += data[i] * Math.cos(w * i); im += data[i] * Math.sin(w * i); }
         const p = re * re + im * im;
         all += p;
         if (p > best) { best = p; bf = f; }
      }
      let rms = 0;
      for (let i = 0; i < data.length; i++) rms += data[i] * data[i];
      return { f: bf, share: best / all, rms: Math.sqrt(rms / data.length), rate, speed };
   });
   console.log('page audio: ' + r.f + ' Hz, ' + (100 * r.share).toFixed(1) + ' % of the scan, rms ' + r.rms.toFixed(3) +
      ', playback rate x' + r.speed.toFixed(4));
   check(r.rms > 0.01, 'the output is not silent (rms ' + r.rms + ')');
   check(Math.abs(r.f - 1000 * r.speed) <= 15, 'the tone at 1000 Hz (found ' + r.f + ' Hz)');
   check(r.share > 0.2, 'the tone stands out of the scan');
   fs.mkdirSync(env.SONDREL_ARTIFACTS, { recursive: true });
   const file = path.join(env.SONDREL_ARTIFACTS, 'ext-drm-programme-1280x800.png');
   await page.screenshot({ path: file });
   console.log('screenshot: ' + file);
   check(page.problems.length === 0, 'no console errors or failed requests:\n  ' + page.problems.join('\n  '));
};

process.exitCode = await run_case(cases, {
   server: (name) => ({ prefix: 'sondrel-drm-', scene: (name === 'DrmPanelReceivesARecording' || name === 'DrmPanelPlaysTheProgramme') && ref_scene ? ref_scene : scene,
      ready_path: null, poll_ms: 200 }),
   watchdog_ms: 90000, no_chromium_skips: true,
});
