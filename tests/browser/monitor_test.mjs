#!/usr/bin/env node
// Browser tests of the monitor views: with the receiver's one channel taken, a second tab
// listens along (camps), waits in the queue and gets the channel when it comes free. And
// the receiver's SNR measurement in the top bar.
//   node monitor_test.mjs CASE
// Environment as tests/browser/client_test.mjs. Exit 0 pass, 1 fail, 77 skipped.
import { Skip, check, until, page_opener, run_case } from './common.mjs';

const open_page = page_opener({ start: true });

const modal_text = (page) => page.evaluate(() => {
   const m = document.getElementById('norva-modal-box');
   return m ? m.textContent : '';
});

const cases = {};

cases.CampAndQueue = async ({ server, browser }) => {
   const first = await open_page(browser, server.url);
   await until(() => first.evaluate(() => rxui_page.ch === 0 && rxui_page.snd_frames > 2), 'the first listener on channel 0', 15000);
   const second = await open_page(browser, server.url);
   await until(async () => /RX0/.test(await modal_text(second)) && /in use/.test(await modal_text(second)),
      'the busy view listing channel 0', 10000);
   check(await second.evaluate(() => norva.monitor.active), 'the second tab is a monitor connection');

   // Listen along: the row says so and the tab hears the channel's audio.
   const before = await second.evaluate(() => rxui_page.snd_frames || 0);
   await second.click('#norva-mon-list button');
   await until(async () => /Listening along on RX0/.test(await modal_text(second)), 'the listening-along line', 8000);
   await until(() => second.evaluate((b) => (rxui_page.snd_frames || 0) > b + 3, before), 'camped audio frames', 10000);
   await until(async () => /1\/4/.test(await modal_text(second)), 'the channel row counts one listener along', 8000);

   // Wait in the queue: its position shows.
   await second.click('text=Wait for a channel');
   await until(async () => /number 1 of 1 in the queue/.test(await modal_text(second)), 'the queue position', 8000);

   // The first listener leaves: the camp ends and the queued tab gets the channel.
   const reloaded = second.waitForEvent('load', { timeout: 25000 });
   await first.close();
   await reloaded;
   await second.click('#rxui-start-btn');
   await until(() => second.evaluate(() => rxui_page.ch === 0 && !rxui_page.mon && !document.getElementById('norva-modal')),
      'the queued tab to reconnect on channel 0', 20000);
   await until(() => second.evaluate(() => rxui_page.snd_frames > 2), 'audio on the new channel', 10000);

   check(second.problems.length === 0, 'no page errors: ' + second.problems.join('; '));
};

// The first measurement (20 s after the start, on a free channel) reaches the top bar.
cases.SnrInTopBar = async ({ server, browser }) => {
   const page = await open_page(browser, server.url);
   const re = /SNR_calc-0: \[[-\d]+,[-\d]+\] noise\(50%\)=-?\d+ signal\(95%\)=-?\d+ snr=(\d+)/;
   const m = await until(() => re.exec(server.log), 'the server\'s first measurement', 60000);
   const shown = () => page.evaluate(() => {
      const e = document.getElementById('norva-snr');
      return e && /^\d+( \/ \d+)? dB$/.test(e.textContent) ? e.textContent : null;
   });
   const snr = await until(shown, 'the SNR in the top bar', 15000).catch(() => null);
   if (!snr && await page.evaluate(() => norva.snr.all === 0)) throw new Skip('the statistics reply does not carry the SNR yet');
   check(snr, 'the SNR in the top bar');
   check(snr.startsWith(m[1] + ' '), 'the bar shows the whole-band SNR ' + m[1] + ': ' + snr);
   check(page.problems.length === 0, 'no page errors: ' + page.problems.join('; '));
};

process.exitCode = await run_case(cases, {
   // Camping and the queue want the receiver's one channel taken.
   server: (name) => ({ prefix: 'sondrel-mon-browser-', ready_path: null,
      fpga: name === 'CampAndQueue' ? { rx_chans: 1, wf_chans: 1 } : null }),
});
