#!/usr/bin/env node
// The listener's page used as listeners use it: several tabs, the panels with real content,
// smaller windows. Headless Chromium (playwright-core) against the real sondrel on a
// simulated board root of its own.
//   node use_test.mjs CASE
// Environment as tests/browser/client_test.mjs. Exit 0 pass, 1 fail, 77 skipped.
import fs from 'node:fs';
import path from 'node:path';
import { env, check, until, open_page, run_case } from './common.mjs';

// A listener in a browser of its own (own storage), started and holding a channel.
async function listener(browser, server, opts = {}) {
   const context = await browser.newContext({ viewport: opts.viewport || { width: 1280, height: 800 } });
   const page = await open_page(browser, server.url, { context, start: true });
   await until(() => page.evaluate(() => rxui_page.ch >= 0 && rxui_page.snd_frames > 2), 'a channel and audio', 15000);
   return page;
}

const artifact = (name) => path.join(env.SONDREL_ARTIFACTS, name);

const clean = (page) => check(page.problems.length === 0, 'no console errors: ' + page.problems.join('; '));

const cases = {};

// More receivers than waterfalls (the board's 8 and 2): the third listener gets audio on a
// channel without a waterfall and keeps it.
cases.ThirdListenerKeepsAudio = async ({ server, browser }) => {
   const pages = [];
   for (let i = 0; i < 3; i++) pages.push(await listener(browser, server));
   const third = pages[2];
   check(await third.evaluate(() => rxui_page.ch) === 2, 'the third listener is on RX2');
   const frames = await third.evaluate(() => rxui_page.snd_frames);
   await until(() => third.evaluate((n) => rxui_page.snd_frames > n + 40, frames), 'the third listener\'s audio to go on', 10000);
   check(await third.evaluate(() => !rxui_page.snd.closed && !rxui_page.wf.closed), 'both of its sockets are open');
   check(!/Connection to the receiver lost/.test(await third.textContent('#rxui-status')), 'the page does not say the connection was lost');
   check(await pages[0].evaluate(() => rxui_page.wf_lines > 20), 'the first listener has its waterfall');
   check(await third.isVisible('#rxui-wf-note'), 'the third listener\'s page says it has no waterfall');
   check(!await pages[0].isVisible('#rxui-wf-note'), 'the first listener\'s page does not');
   pages.forEach(clean);
};

// The listeners panel: our own channel is listed as soon as we have it, and a row with a long
// name and an open extension stays inside the panel.
cases.ListenersPanel = async ({ server, browser }) => {
   const page = await listener(browser, server);
   const t0 = Date.now();
   // Listed, and with the frequency we are tuned to.
   await until(() => page.evaluate(() => {
      const own = document.querySelector('#rxui-users-body tr.rxui-user-own .rxui-user-freq');
      return own && own.textContent === norva.fmt_khz(rxui_page.freq_khz) + ' kHz' &&
         /^1 \//.test(document.getElementById('rxui-users-count').textContent);
   }), 'our own channel in the listeners list', 3500);
   console.log('own channel listed ' + (Date.now() - t0) + ' ms after the first audio');
   await page.fill('#rxui-ident', 'A-listener-with-a-very-long-name');
   await page.press('#rxui-ident', 'Enter');
   await page.fill('#rxui-freq-input', '14200.00');
   await page.press('#rxui-freq-input', 'Enter');
   await page.selectOption('#rxui-ext', 'CW_decoder');
   await until(() => page.evaluate(() => /CW_decoder/.test(document.getElementById('rxui-users-body').textContent) &&
      /A-listener/.test(document.getElementById('rxui-users-body').textContent)), 'the name and the extension in the list', 15000);
   const out = await page.evaluate(() => {
      const panel = document.getElementById('rxui-info').getBoundingClientRect();
      // Inside the panel, and only a name may be cut short.
      return [...document.querySelectorAll('#rxui-users-body td, .rxui-users')].map((e) => {
         const r = e.getBoundingClientRect(), what = (e.className || e.tagName) + ' ' + JSON.stringify(e.textContent);
         if (r.right > panel.right - 4) return what + ' ends at ' + r.right + ' > ' + (panel.right - 4);
         if (e.tagName === 'TD' && e.className !== 'rxui-user-name' && e.scrollWidth > e.clientWidth) return what + ' is cut short';
         return '';
      }).filter(Boolean);
   });
   await page.screenshot({ path: artifact('use-listeners-1280x800.png') });
   check(out.length === 0, 'the listeners table stays inside its panel: ' + out.join('; '));
   clean(page);
};

// A low window (1280x720) with the label list's longest panel: the controls stay below the top
// bar and on screen, scrolling inside the panel.
cases.LowWindow = async ({ server, browser }) => {
   const page = await listener(browser, server, { viewport: { width: 1280, height: 720 } });
   await page.selectOption('#rxui-dx-db', '1');
   await until(() => page.evaluate(() => /labels/.test(document.getElementById('rxui-control').textContent)), 'the label list', 8000);
   await page.screenshot({ path: artifact('use-low-1280x720.png') });
   const r = await page.evaluate(() => {
      const box = (id) => document.getElementById(id).getBoundingClientRect();
      return { top: box('rxui-top').bottom, panel: box('rxui-control'), freq: box('rxui-freq-big'), h: innerHeight };
   });
   check(r.panel.top >= r.top && r.freq.top >= r.top, 'the panel and its frequency are below the top bar (' +
      r.panel.top + ', ' + r.freq.top + ' < ' + r.top + ')');
   check(r.panel.bottom <= r.h, 'the panel ends within the window (' + r.panel.bottom + ' > ' + r.h + ')');
   // The last control can be scrolled to and used.
   await page.click('#rxui-control button:text-is("Filter")', { timeout: 5000 });
   clean(page);

   // A phone: the top bar's counts stay on one line inside the bar, clear of the name.
   const phone = await listener(browser, server, { viewport: { width: 390, height: 844 } });
   await until(() => phone.evaluate(() => /\d/.test(document.getElementById('norva-snr-item')?.textContent || '') ||
      /\d/.test(document.getElementById('rxui-users-count').textContent)), 'the counts in the top bar', 8000);
   await phone.screenshot({ path: artifact('use-phone-390x844.png') });
   const bad = await phone.evaluate(() => {
      const bar = document.getElementById('rxui-top').getBoundingClientRect();
      const title = document.getElementById('rxui-title').getBoundingClientRect();
      return [...document.querySelectorAll('.rxui-top-item')].filter((e) => e.offsetParent).map((e) => {
         const r = e.getBoundingClientRect();
         return r.top < bar.top || r.bottom > bar.bottom || r.right > bar.right || r.left < title.right || r.height > 24
            ? e.textContent.trim() + ' ' + JSON.stringify(r) : '';
      }).filter(Boolean);
   });
   check(bad.length === 0, 'the top bar items fit the bar on a phone: ' + bad.join('; '));
   clean(phone);
};

// A listener without an administrator's rights tries the label editor: the page says the
// label was not added instead of closing the editor as if it had been.
cases.LabelEditRefusedSaysSo = async ({ server, browser }) => {
   const page = await listener(browser, server);
   await page.click('#rxui-control button:has(i.fa-plus)');
   await page.fill('#rxui-dx-e-ident', 'My station');
   await page.click('#norva-modal-box button:text-is("Save")');
   await until(() => page.evaluate(() => /Labels not changed/.test(document.getElementById('norva-modal-box')?.textContent || '')),
      'the page to say the label was not added', 8000);
   await until(() => server.log.includes('DX_UPD NO ADMIN AUTH'), 'the server\'s refusal', 2000);
   clean(page);
};

process.exitCode = await run_case(cases, {
   // No loop-back SNR measurement taking a channel in the middle of a case.
   server: () => ({ prefix: 'sondrel-use-', host: '127.0.0.1', main: { snr_meas_interval_hrs: 0 }, env: { SONDREL_EXIT_PAUSE_MS: '0' } }),
   open: () => { fs.mkdirSync(env.SONDREL_ARTIFACTS, { recursive: true }); return {}; },
});
