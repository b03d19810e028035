#!/usr/bin/env node
// The listener's page as listeners use it, in headless Chromium against the real sondrel on a
// simulated board: squelch muting, the layout at three window sizes, frequency entry with
// units, the waterfall's history on zoom and pan, the band menu, label editing with the
// administrator password, and the map drawn without outside requests.
//   node page_test.mjs CASE
// Environment: SONDREL_BINARY, SONDREL_SOURCE_DIR, SONDREL_NPM_DIR (playwright-core),
// SONDREL_ARTIFACTS (screenshots). Exit 0 pass, 1 fail, 77 skipped (the reason on one line).
import fs from 'node:fs';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { env, check, until, page_opener, need, run_case, admin_host, ADMIN_PASSWORD, Skip } from './common.mjs';

const open_page = page_opener({ failed: true, http: true });

// An AM broadcast and an NBFM voice channel, each with a steady tone, over the noise floor.
const AM_KHZ = 9500, FM_KHZ = 29600;
const scene = { noise_dbm: -125, signals: [
   { kind: 'am', freq_khz: AM_KHZ, dbm: -60, tone_hz: 1000, depth: 0.6 },
   { kind: 'nbfm', freq_khz: FM_KHZ, dbm: -70, tone_hz: 1000, dev_hz: 2500 },
] };

async function listening(page, audio = true) {
   await page.click('#rxui-start-btn');
   await need(page, () => rxui_page.snd_frames > 2 && rxui_page.wf_lines > 3, 'audio and waterfall', 20000,
      'the server sends no audio or waterfall frames yet');
   if (audio) await until(() => page.evaluate(() => rxui_page.audio && rxui_page.audio.stats.playing), 'audio playing', 15000);
}

function clean(page) {
   check(page.problems.length === 0, 'no console errors or failed requests:\n  ' + page.problems.join('\n  '));
}

// The page's output (what the speakers get, before the volume) over half a second: RMS.
const output_rms = (page) => page.evaluate(async () => {
   const { data } = await rxui_page.audio.tap(24000);
   let s = 0;
   for (const v of data) s += v * v;
   return Math.sqrt(s / data.length);
});

// Where an element is on the page, and whether it shows; null when there is none.
const box_of = (page, sel) => page.evaluate((s) => {
   const e = document.querySelector(s);
   if (!e) return null;
   const r = e.getBoundingClientRect(), st = getComputedStyle(e);
   return { x: r.left, y: r.top, w: r.width, h: r.height, r: r.right, b: r.bottom,
      shown: st.display !== 'none' && st.visibility !== 'hidden' && r.width > 0 && r.height > 0 };
}, sel);

const cases = {};

// The squelch closes on noise and opens on a signal, as heard: the page mutes on the server's
// flag. AM uses the signal squelch (dB over the floor), NBFM the noise squelch.
// The NBFM slider closes on noise within its first quarter (it did nothing until about 70).
for (const [name, mode, khz, level] of [['SquelchAm', 'am', AM_KHZ, 12], ['SquelchNbfm', 'nbfm', FM_KHZ, 25]]) {
   cases[name] = async ({ server, browser }) => {
      const page = await open_page(browser, server.url + '?f=' + (khz + 40) + mode);
      await listening(page);
      const open_noise = await output_rms(page);
      check(open_noise > 0.002, mode + ': noise is heard with the squelch off (rms ' + open_noise + ')');
      const set_at = await page.evaluate(() => rxui_page.snd_frames);
      await page.fill('#rxui-squelch', String(level));
      await page.dispatchEvent('#rxui-squelch', 'input');
      await until(() => page.evaluate(() => rxui_page.squelched), mode + ': the squelch to close on noise', 15000);
      // The signal squelch learns the noise floor from its last 65 frames first.
      await until(() => page.evaluate((n) => rxui_page.snd_frames > n + 80, set_at), 'the squelch\'s noise history', 15000);
      await until(async () => (await output_rms(page)) < open_noise / 30, mode + ': the output to go quiet', 15000, 0);
      const closed = await output_rms(page);
      // The signal opens it.
      await page.fill('#rxui-freq-input', String(khz));
      await page.press('#rxui-freq-input', 'Enter');
      await until(() => page.evaluate(() => !rxui_page.squelched), mode + ': the squelch to open on the signal', 15000);
      const sig = await until(async () => { const r = await output_rms(page); return r > 0.02 && r; },
         mode + ': the signal to be heard', 15000, 0);
      // And noise closes it again.
      await page.fill('#rxui-freq-input', String(khz + 40));
      await page.press('#rxui-freq-input', 'Enter');
      await until(() => page.evaluate(() => rxui_page.squelched), mode + ': the squelch to close again', 15000);
      console.log(mode + ': rms noise open ' + open_noise.toFixed(4) + ', closed ' + closed.toFixed(5) + ', signal ' + sig.toFixed(3));
      clean(page);
   };
}

// The synchronous modes hear the carrier's sidebands, not the carrier: their output has no DC,
// as AM's has none (the carrier as a constant would take most of the headroom and thump on
// every retune). Each mode's mean and RMS are printed as the page plays them.
cases.SyncModesNoDc = async ({ server, browser }) => {
   const page = await open_page(browser, server.url + '?f=' + AM_KHZ + 'am');
   await listening(page);
   const figures = [];
   for (const mode of ['am', 'sam', 'sau', 'sal', 'sas', 'qam']) {
      await page.evaluate((m) => rxui_page.set_mode(m), mode);
      const seen = await page.evaluate(() => rxui_page.snd_frames);
      // The loop locks and the AGC settles within a second of audio.
      await until(() => page.evaluate((n) => rxui_page.snd_frames > n + 30, seen), mode + ': a second of audio', 15000);
      const m = await page.evaluate(async () => {
         const { data, right } = await rxui_page.audio.tap(24000);
         const stat = (a) => {
            let s = 0, q = 0;
            for (const v of a) { s += v; q += v * v; }
            return [s / a.length, Math.sqrt(q / a.length)];
         };
         return { left: stat(data), right: stat(right) };
      });
      figures.push(mode + ' mean ' + m.left[0].toFixed(4) + '/' + m.right[0].toFixed(4) +
         ' rms ' + m.left[1].toFixed(3) + '/' + m.right[1].toFixed(3));
      check(m.left[1] > 0.02, mode + ': the tone is heard (rms ' + m.left[1] + ')');
      for (const [side, [mean]] of [['left', m.left], ['right', m.right]])
         check(Math.abs(mean) < 0.01, mode + ': no DC in the ' + side + ' output (mean ' + mean + ')');
   }
   console.log('output (left/right): ' + figures.join('; '));
   clean(page);
};

// Screenshots at three window sizes, and the layout's promises: the waterfall takes what the
// window has left, no panel covers the spectrum or the scale, a phone opens on the waterfall
// with the controls one tap away, canvases are drawn at the device's pixel ratio. The three
// windows are listeners of their own (on a board of three waterfalls), started one after the
// other, whose waits for a full waterfall overlap.
cases.Layout = async ({ server, browser }) => {
   fs.mkdirSync(env.SONDREL_ARTIFACTS, { recursive: true });
   let turn = Promise.resolve();
   await Promise.all([[1920, 1080, 1], [1280, 800, 1], [390, 844, 2]].map(async ([w, h, dpr]) => {
      const started = turn.then(async () => {
         const context = await browser.newContext({ viewport: { width: w, height: h }, deviceScaleFactor: dpr,
            isMobile: w < 600, hasTouch: w < 600 });
         const page = await open_page(browser, server.url + '?f=' + AM_KHZ + 'am&z=5', { context });
         await listening(page);
         return { context, page };
      });
      turn = started.catch(() => {});
      const { context, page } = await started;
      await until(() => page.evaluate(() => rxui_page.wf_lines >= document.getElementById('rxui-waterfall').height),
         'a screenful of waterfall', 45000, 250);
      const box = (sel) => box_of(page, sel);
      const what = w + 'x' + h;
      const wf = await box('#rxui-waterfall'), sc = await box('#rxui-scale'), sp = await box('#rxui-spectrum');
      check(wf.b >= h - 2 && wf.h > h * 0.4, what + ': the waterfall reaches the window\'s foot (' + JSON.stringify(wf) + ')');
      check(Math.abs(wf.w - w) < 2 && Math.abs(sc.w - w) < 2, what + ': waterfall and scale span the width');
      const overlap = (a, b) => a && b && a.shown && b.shown && a.x < b.r && b.x < a.r && a.y < b.b && b.y < a.b;
      for (const sel of ['#rxui-control', '#rxui-info']) {
         const p = await box(sel);
         check(!overlap(p, sc) && !overlap(p, sp), what + ': ' + sel + ' leaves the spectrum and scale free (' + JSON.stringify(p) + ')');
         const put_away = sel === '#rxui-control' && await page.evaluate(() => document.body.classList.contains('rxui-panel-hidden'));
         if (p && p.shown && !put_away) check(p.x >= 0 && p.r <= w && p.y >= 0 && p.b <= h, what + ': ' + sel + ' within the window');
      }
      const dims = await page.evaluate(() => ['rxui-spectrum', 'rxui-scale'].map((id) => {
         const c = document.getElementById(id);
         return [c.width, Math.round(c.clientWidth * devicePixelRatio), c.height, Math.round(c.clientHeight * devicePixelRatio)];
      }));
      for (const [cw, want_w, ch, want_h] of dims)
         check(Math.abs(cw - want_w) <= 1 && Math.abs(ch - want_h) <= 1, what + ': a canvas at the pixel ratio ' + JSON.stringify(dims));
      const toggle = await box('#rxui-control-toggle');
      check(toggle.shown && toggle.x >= 0 && toggle.r <= w && toggle.y >= 0 && toggle.b <= h,
         what + ': the controls\' toggle is on screen ' + JSON.stringify(toggle));
      if (w < 600) {
         // Opens on the waterfall: no panel over it; one tap brings the controls, one more puts them away.
         const ctl = await box('#rxui-control');
         check(!overlap(ctl, wf), what + ': the controls are put away at start (' + JSON.stringify(ctl) + ')');
         await page.tap('#rxui-control-toggle');
         await until(async () => { const c = await box('#rxui-freq-input'); return c && c.shown && c.y >= 0 && c.b <= h && c.r <= w; },
            'the frequency entry after one tap', 5000);
         const wide = await page.evaluate(() => [...document.querySelectorAll('#rxui-control input, #rxui-control select')]
            .filter((e) => e.getBoundingClientRect().right > window.innerWidth + 0.5).map((e) => e.id || e.className));
         check(wide.length === 0, what + ': no control sticks out of the window: ' + wide.join(', '));
         await page.screenshot({ path: path.join(env.SONDREL_ARTIFACTS, 'page-' + what + '-controls.png') });
         await page.tap('#rxui-control-toggle');
         await until(async () => !overlap(await box('#rxui-control'), await box('#rxui-waterfall')), 'the controls put away', 5000);
      }
      await page.screenshot({ path: path.join(env.SONDREL_ARTIFACTS, 'page-' + what + '.png') });
      if (w >= 600) {
         // Put away, the controls leave nothing on the waterfall but their toggle.
         await page.click('#rxui-control-toggle');
         await until(async () => (await box('#rxui-control')).x >= w - 1, what + ': the controls wholly put away', 5000);
         const t = await box('#rxui-control-toggle');
         check(t.x >= 0 && t.r <= w, what + ': the toggle stays on screen ' + JSON.stringify(t));
      }
      clean(page);
      await context.close();
   }));
};

// Every panel fits the window and folds: at 1366x768 the controls show that they scroll, the
// listeners panel and an open extension fold to their heads; on a phone the extension spans the
// screen with its close button on it, the controls make way for it, the frequency stays in view
// and the receiver's name keeps more than a letter.
cases.PanelsFitAndFold = async ({ server, browser }) => {
   fs.mkdirSync(env.SONDREL_ARTIFACTS, { recursive: true });
   for (const [w, h, dpr] of [[1366, 768, 1], [390, 844, 2]]) {
      const what = w + 'x' + h;
      const context = await browser.newContext({ viewport: { width: w, height: h }, deviceScaleFactor: dpr, isMobile: w < 600, hasTouch: w < 600 });
      const page = await open_page(browser, server.url + '?f=' + AM_KHZ + 'am&z=5', { context });
      await listening(page, false);
      const box = (sel) => box_of(page, sel);
      const inside = (b) => b && b.shown && b.x >= 0 && b.r <= w + 0.5 && b.y >= 0 && b.b <= h + 0.5;
      if (w < 600) await page.tap('#rxui-control-toggle');
      await until(() => page.evaluate(() => !!document.querySelector('#rxui-ext option[value="CW_decoder"]')), 'the extension menu', 15000);
      await page.selectOption('#rxui-ext', 'CW_decoder');
      await until(() => page.isVisible('#cw-text'), 'the CW panel', 10000);
      await page.waitForTimeout(400);
      await page.screenshot({ path: path.join(env.SONDREL_ARTIFACTS, 'page-' + what + '-ext.png') });
      const ext = await box('#ext-panel'), shut = await box('#ext-panel-close');
      check(inside(ext) && inside(shut), what + ': the extension panel and its close button on screen ' + JSON.stringify([ext, shut]));
      if (w < 600) {
         check(await page.evaluate(() => document.body.classList.contains('rxui-panel-hidden')), what + ': the controls make way for the extension');
         const mini = await box('#rxui-mini');
         const f = await page.textContent('#rxui-mini-freq');
         check(inside(mini) && f.replace(/\s/g, '') === '9500.00', what + ': the frequency in view with the controls put away ' + f + ' ' + JSON.stringify(mini));
         const title = await box('#rxui-title');
         check(title.w >= 120, what + ': the receiver\'s name has room (' + title.w + ' px)');
      } else {
         const sc = await page.evaluate(() => {
            const e = document.getElementById('rxui-control-body');
            return { scrolls: e.scrollHeight > e.clientHeight + 1, bar: e.offsetWidth - e.clientWidth, style: getComputedStyle(e).scrollbarGutter };
         });
         check(!sc.scrolls || sc.style === 'stable', what + ': the controls that scroll keep their scroll bar\'s place ' + JSON.stringify(sc));
         await page.click('#rxui-info-toggle');
         const info = await box('#rxui-info');
         check(info.h < 60 && inside(await box('#rxui-info-toggle')), what + ': the listeners panel folds to its head ' + JSON.stringify(info));
      }
      await page.click('#ext-panel-fold');
      const folded = await box('#ext-panel');
      check(folded.h < 60 && inside(await box('#ext-panel-fold')), what + ': the extension folds to its head ' + JSON.stringify(folded));
      await page.screenshot({ path: path.join(env.SONDREL_ARTIFACTS, 'page-' + what + '-folded.png') });
      clean(page);
      await context.close();
   }
};

// Typed and addressed frequencies with units; an unknown suffix is refused where it was typed.
cases.FrequencyUnits = async ({ server, browser }) => {
   const page = await open_page(browser, server.url + '?f=14.2MHz');
   check(await page.evaluate(() => rxui_page.freq_khz) === 14200, 'the address\'s f=14.2MHz tunes 14200 kHz');
   await listening(page);
   for (const [text, khz] of [['14.2 MHz', 14200], ['7.08 lsb', 7080], ['7030 kHz', 7030], ['9.5M', 9500], ['14200k', 14200]]) {
      await page.fill('#rxui-freq-input', text);
      await page.press('#rxui-freq-input', 'Enter');
      await until(() => page.evaluate((k) => rxui_page.freq_khz === k, khz), '"' + text + '" to tune ' + khz + ' kHz', 3000);
   }
   await page.fill('#rxui-freq-input', '14.2 GHz');
   await page.press('#rxui-freq-input', 'Enter');
   const err = await page.evaluate(() => {
      const e = document.getElementById('rxui-freq-error'), r = e.getBoundingClientRect();
      return { text: e.textContent, shown: r.height > 0, bad: document.getElementById('rxui-freq-input').classList.contains('rxui-bad'),
         f: rxui_page.freq_khz };
   });
   check(err.shown && /ghz/i.test(err.text) && err.bad, 'the refusal is shown by the entry: ' + JSON.stringify(err));
   check(err.f === 14200, 'an unknown unit tunes nothing');
   const beyond = await page.evaluate(() => Math.ceil((rxui_page.foff_khz + rxui_page.bandwidth / 1000) / 1000) + 5);
   await page.fill('#rxui-freq-input', beyond + ' MHz');
   await page.press('#rxui-freq-input', 'Enter');
   const range = await page.evaluate(() => [document.getElementById('rxui-freq-error').textContent, rxui_page.freq_khz]);
   check(/outside/i.test(range[0]) && range[1] === 14200, 'a frequency beyond the range is refused in words: ' + range);
   // A good entry clears it.
   await page.fill('#rxui-freq-input', '7.1 MHz');
   await page.press('#rxui-freq-input', 'Enter');
   await until(() => page.evaluate(() => rxui_page.freq_khz === 7100 && !document.getElementById('rxui-freq-error').textContent),
      'the complaint to go', 3000);
   const bad_url = await open_page(browser, server.url + '?f=14.2xyz');
   const u = await bad_url.evaluate(() => ({ f: rxui_page.freq_khz, text: document.getElementById('rxui-freq-error').textContent }));
   check(u.f !== 14.2 && /xyz/.test(u.text), 'the address\'s unknown unit is refused visibly: ' + JSON.stringify(u));
   // An address beyond the range is refused in words too, not tuned.
   const far = await open_page(browser, server.url + '?f=99999');
   const v = await far.evaluate(() => ({ f: rxui_page.freq_khz, text: document.getElementById('rxui-freq-error').textContent }));
   check(v.f !== 99999 && /outside/i.test(v.text), 'the address f=99999 is refused as outside the range: ' + JSON.stringify(v));
   clean(page);
};

const dx_text = (server) => { try { return fs.readFileSync(path.join(server.root, 'root/config/dx.json'), 'utf8'); } catch (e) { return ''; } };
const labels_on = (page) => page.evaluate(() => [...document.querySelectorAll('.rxui-dx-label')].map((e) => e.textContent));
const modal_text = (page) => page.evaluate(() => document.getElementById('norva-modal-box')?.textContent || '');

async function new_label(page, khz, name, password) {
   await page.click('#rxui-sec-dx button[title="new label"]');
   await page.waitForSelector('#rxui-dx-e-pw', { state: 'visible', timeout: 5000 });
   await page.fill('#rxui-dx-e-freq', String(khz));
   await page.fill('#rxui-dx-e-ident', name);
   await page.fill('#rxui-dx-e-pw', password);
   await page.click('#norva-modal-box button:text-is("Save")');
}

// The label editor asks for the administrator password; with it the label is saved and a
// second tab shows it; with a wrong one the editor says so.
cases.LabelEditWithPassword = async ({ server, browser }) => {
   const url = server.url + '?f=' + AM_KHZ + 'am&z=6';
   const [one, two] = [await open_page(browser, url), await open_page(browser, url)];
   for (const p of [one, two]) await listening(p, false);
   await new_label(one, AM_KHZ + 5, 'Wrong pw', 'not-the-password');
   await until(async () => /password is wrong/.test(await modal_text(one)), 'the editor to say the password is wrong', 8000);
   check(!dx_text(server).includes('Wrong pw'), 'nothing saved');
   await one.click('#norva-modal-box button:text-is("OK")');
   await new_label(one, AM_KHZ + 5, 'Edited here', ADMIN_PASSWORD);
   await until(() => dx_text(server).includes('"Edited here"'),
      'the label saved in dx.json', 10000);
   for (const p of [one, two]) await until(async () => (await labels_on(p)).includes('Edited here'), 'the label on both tabs', 10000);
   // The right stays with the page: the next edit asks no password.
   check(await one.evaluate(() => rxui_page.admin_right === true), 'the page keeps the right');
   check(!/not changed/i.test(await modal_text(one)), 'no refusal after a granted save: ' + await modal_text(one));
   for (const p of [one, two]) clean(p);
};

// The waterfall's old lines stay under their frequencies when the view zooms or pans.
cases.HistoryMovesWithTheView = async ({ server, browser }) => {
   const page = await open_page(browser, server.url + '?f=' + AM_KHZ + 'am&z=4');
   await listening(page);
   await until(() => page.evaluate(() => rxui_page.wf_lines > 60 && rxui_page.zoom === 4), 'lines at zoom 4', 20000);
   // The carrier's column in the rows below the newest (history), as drawn now.
   const carrier_x = () => page.evaluate(() => {
      const c = document.getElementById('rxui-waterfall'), d = c.getContext('2d').getImageData(0, 20, 1024, 30).data;
      let best = 0, bx = -1;
      for (let x = 0; x < 1024; x++) {
         let s = 0;
         for (let y = 0; y < 30; y++) { const i = (y * 1024 + x) * 4; s += d[i] + d[i + 1] + d[i + 2]; }
         if (s > best) { best = s; bx = x; }
      }
      return bx;
   });
   const want = () => page.evaluate((k) => rxui_page.khz_to_px(k), AM_KHZ);
   check(Math.abs(await carrier_x() - await want()) <= 2, 'the carrier where the scale has it');
   // Stop the waterfall so that only moved history can be where the carrier now is.
   await page.evaluate(() => rxui_page.wf.send('SET wf_speed=0'));
   for (const [what, send] of [['zoom in', 'z6'], ['pan', 'pan'], ['zoom out', 'z3']]) {
      const before = await page.evaluate(() => [rxui_page.zoom, rxui_page.start]);
      await page.evaluate((s) => {
         if (s === 'pan') rxui_page.send_start(rxui_page.start + 200 * rxui_page.bins_per_px());
         else rxui_page.send_zoom(Number(s.slice(1)), rxui_page.freq_khz + 0.3 * rxui_page.span_khz() / Math.pow(2, Number(s.slice(1)) - rxui_page.zoom));
      }, send);
      await until(() => page.evaluate((b) => rxui_page.zoom !== b[0] || rxui_page.start !== b[1], before), what + ': the new view', 5000);
      await until(async () => Math.abs(await carrier_x() - await want()) <= 3, what + ': the history under its frequency (carrier at ' +
         await carrier_x() + ', scale ' + (await want()).toFixed(1) + ')', 5000);
   }
   // A jump of many zoom steps would stretch each old bin over much of the view into a block:
   // the history starts afresh instead.
   await page.evaluate(() => rxui_page.send_zoom(11, rxui_page.freq_khz));
   await until(() => page.evaluate(() => rxui_page.zoom === 11), 'zoom 11', 5000);
   const lit = await page.evaluate(() => {
      const d = document.getElementById('rxui-waterfall').getContext('2d').getImageData(0, 20, 1024, 30).data;
      let n = 0;
      for (let i = 0; i < d.length; i += 4) if (d[i] + d[i + 1] + d[i + 2] > 40) n++;
      return n / (d.length / 4);
   });
   check(lit < 0.01, 'no stretched block after a jump of many zoom steps (' + (lit * 100).toFixed(1) + ' % lit)');
   clean(page);
};

// The band menu jumps to a band and zooms to it.
cases.BandMenu = async ({ server, browser }) => {
   const page = await open_page(browser, server.url + '?f=7050lsb');
   await listening(page);
   const names = await page.evaluate(() => [...document.querySelectorAll('#rxui-band option')].map((o) => o.textContent));
   check(names.some((n) => n.startsWith('31m')) && names.some((n) => n.startsWith('20m')), 'the bands are listed: ' + names.join(', '));
   const i = await page.evaluate(() => [...document.querySelectorAll('#rxui-band option')].findIndex((o) => o.textContent.startsWith('20m')));
   await page.selectOption('#rxui-band', { index: i });
   await until(() => page.evaluate(() => rxui_page.freq_khz >= 14000 && rxui_page.freq_khz <= 14350 && rxui_page.zoom > 0 &&
      rxui_page.px_to_khz(0) <= 14000 && rxui_page.px_to_khz(1024) >= 14350), 'the dial and view on the 20 m band', 8000);
   // Each band opens in its own mode: 20 m in USB (from LSB), 31 m in AM, 40 m in LSB.
   for (const [band, mode] of [['20m', 'usb'], ['31m', 'am'], ['40m', 'lsb']]) {
      const k = await page.evaluate((b) => [...document.querySelectorAll('#rxui-band option')].findIndex((o) => o.textContent.startsWith(b + ' ')), band);
      await page.selectOption('#rxui-band', { index: k });
      await until(() => page.evaluate((m) => rxui_page.mode === m, mode), band + ' in ' + mode, 5000);
   }
   clean(page);
};

// The receiver's map is drawn in the page from its GPS position: no request leaves the server.
cases.MapWithoutTiles = async ({ server, browser }) => {
   const page = await open_page(browser, server.url);
   await listening(page, false);
   const text = await until(() => page.evaluate(() => {
      const t = document.getElementById('rxui-map-text').textContent;
      return /\u00b0 N/.test(t) && t;
   }), 'the position under the map', 15000);
   check(/47\.37\d\u00b0 N\s+8\.54\d\u00b0 E\s+JN47/.test(text), 'the scene\'s place and its locator: ' + text);
   const origin = new URL(server.url).host;
   const outside = page.requests.filter((r) => new URL(r.url).host !== origin);
   check(outside.length === 0, 'no request to another host: ' + outside.map((r) => r.url).join(', '));
   clean(page);
};

// With no fixed position set, the map shows the GPS's fix once the board's GPS has one: the
// simulated board's gpsd and NMEA stream start after the page, as a GPS gets its fix late.
cases.MapFromTheGps = async ({ server, browser }) => {
   const sim_gps = (cmd) => execFileSync('bash', [path.join(env.SONDREL_SOURCE_DIR, 'scripts/sim_gps.sh'), cmd, server.root],
      { encoding: 'utf8' });
   const page = await open_page(browser, server.url);
   await listening(page, false);
   check((await page.textContent('#rxui-map-text')).includes('No position'), 'no position before the GPS');
   const said = sim_gps('start');
   try {
      if (!said.includes('GPS on gpsd port')) throw new Skip('no GPS on this machine: ' + said.trim());
      const text = await until(() => page.evaluate(() => {
         const t = document.getElementById('rxui-map-text').textContent;
         return /\u00b0 N/.test(t) && t;
      }), 'the GPS position under the map', 60000, 500);
      check(/47\.37\d\u00b0 N\s+8\.54\d\u00b0 E\s+JN47/.test(text), 'the scene\'s place from the GPS: ' + text);
   } finally {
      sim_gps('stop');
   }
   clean(page);
};

process.exitCode = await run_case(cases, {
   server: (name) => {
      const host = name === 'LabelEditWithPassword' ? admin_host() : '';
      return { prefix: 'sondrel-page-', scene, host, admin: host ? { admin_password: ADMIN_PASSWORD } : null,
         main: { snr_meas_interval_hrs: 0, ...(name === 'MapWithoutTiles' ? { rx_gps: '(47.376900, 8.541700)' } : {}) },
         fpga: name === 'Layout' ? { wf_chans: 3 } : null,
         env: { SONDREL_EXIT_PAUSE_MS: '0' } };
   },
   watchdog_ms: 170000,
});
