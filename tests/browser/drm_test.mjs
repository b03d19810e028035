#!/usr/bin/env node
// Browser test of the DRM panel: headless Chromium (through playwright-core) on the
// listener's page against the real sondrel on a simulated board; the panel takes the
// receiver, starts the channel's DRM child and shows what the child reports.
//   node drm_test.mjs CASE
// Environment: SONDREL_BINARY, SONDREL_SOURCE_DIR, SONDREL_NPM_DIR (playwright-core),
// SONDREL_ARTIFACTS (screenshots). Exit 0 pass, 1 fail, 77 skipped (the reason on one line).
import fs from 'node:fs';
import path from 'node:path';
import { env, check, until_every, page_opener, run_case } from './common.mjs';

const until = until_every(200);
const scene = { noise_dbm: -125, signals: [{ kind: 'am', freq_khz: 9500, dbm: -60, tone_hz: 1000, depth: 0.5 }] };
const open_page = page_opener({ warnings: true, failed: true, http: true });

const cases = {};

// The panel locks the receiver, starts the child, shows its status lights and service list,
// and Stop and closing the panel reach the child's control record.
cases.DrmPanelLocksRunsAndReports = async ({ server, browser }) => {
   const page = await open_page(browser, server.url + '?f=9500am&z=10');
   await page.click('#rxui-start-btn');
   await until(() => page.evaluate(() => rxui.ch >= 0 && rxui.snd && rxui.snd.authed), 'a channel', 15000);
   await until(() => page.evaluate(() => !!document.querySelector('#rxui-ext option[value="DRM"]')),
      'the extension menu', 15000);
   await page.selectOption('#rxui-ext', 'DRM');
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

process.exitCode = await run_case(cases, {
   server: () => ({ prefix: 'sondrel-drm-', scene, ready_path: null, poll_ms: 200 }),
   watchdog_ms: 90000, no_chromium_skips: true,
});
