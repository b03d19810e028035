#!/usr/bin/env node
// Browser tests of the admin page: headless Chromium (playwright-core) against the real
// sondrel on a simulated board root of its own.
//   node admin_test.mjs CASE
// Environment as tests/browser/client_test.mjs. Exit 0 pass, 1 fail, 77 skipped.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { env, sleep, check, until, ADMIN_PASSWORD as PASSWORD, admin_host, open_page, run_case } from './common.mjs';

const open_admin = (browser, server) => open_page(browser, server.url + 'admin', { http: true });

async function login(page, password) {
   await page.waitForSelector('#adm-password', { state: 'visible', timeout: 10000 }).catch((e) => {
      throw new Error('no login form; page problems: ' + page.problems.join('; ') + '; ' + e.message);
   });
   await page.fill('#adm-password', password);
   await page.click('#adm-login-btn');
}

async function logged_in(page) {
   await page.waitForSelector('#adm-tab-status', { state: 'visible', timeout: 10000 });
}

const cases = {};

// Log in, change the receiver's name, save; the name holds after a restart of the server.
// A save into a missing config folder is shown as not saved.
cases.SettingHoldsAfterRestart = async ({ server, browser }) => {
   let page = await open_admin(browser, server);
   await login(page, PASSWORD);
   await logged_in(page);
   await page.click('#adm-tab-receiver');
   await page.fill('#adm-cfg-rx_name', 'Hilltop receiver 7');
   await page.click('#adm-receiver-save');
   await page.waitForSelector('#adm-receiver-note.adm-ok', { timeout: 5000 });
   const file = path.join(server.root, 'root/config/sondrel.json');
   await until(() => JSON.parse(fs.readFileSync(file, 'utf8')).rx_name === 'Hilltop receiver 7', 'the saved name', 5000);
   // A save the receiver cannot write says so in place of "Saved".
   const conf = path.join(server.root, 'root/config');
   fs.renameSync(conf, conf + '.away');
   try {
      await page.click('#adm-receiver-save');
      await page.waitForSelector('#adm-receiver-note.adm-bad', { timeout: 5000 });
   } finally {
      fs.renameSync(conf + '.away', conf);
   }
   const note = await page.textContent('#adm-receiver-note');
   check(note.startsWith('Not saved:'), 'the failed save is shown as such: ' + note);
   check(page.problems.length === 0, 'no page problems: ' + page.problems.join('; '));
   await page.context().close();

   await server.stop();
   await server.start();
   page = await open_admin(browser, server);
   await login(page, PASSWORD);
   await logged_in(page);
   await page.click('#adm-tab-receiver');
   const v = await page.inputValue('#adm-cfg-rx_name');
   check(v === 'Hilltop receiver 7', 'the name after the restart: ' + v);
   // The stored password never reached the page.
   const leaked = await page.evaluate((pw) => JSON.stringify(window.adm.adm).includes(pw) || document.documentElement.innerHTML.includes(pw), PASSWORD);
   check(!leaked, 'the admin password is not in the page');
   check(await page.textContent('#adm-set-admin_password') === 'set', 'the page knows the password is set');
};

// "Restart the server" restarts it, as the board's init system does: on the simulated board the
// supervisor starts it again, and the admin page loads again once it is back.
cases.RestartStartsAgain = async ({ server, browser }) => {
   const page = await open_admin(browser, server);
   await login(page, PASSWORD);
   await logged_in(page);
   await page.click('#adm-tab-control');
   await page.click('#adm-restart');
   await page.click('#norva-modal-box button.adm-danger');
   await until(() => server.log.includes('ADMIN: restart requested by admin'), 'the restart request', 10000);
   await until(() => server.log.includes('the server ended with status 0 and is started again'), 'the supervisor to start it again', 20000);
   await until(() => server.log.split('webserver: listening on port').length > 2, 'the second start to listen', 30000);
   check(server.proc.exitCode === null, 'the run goes on');
   // The page came back by itself: a login form on a fresh load.
   await page.waitForSelector('#adm-password', { state: 'visible', timeout: 30000 });
   await login(page, PASSWORD);
   await logged_in(page);
};

// A fixed position for a receiver without a GPS: a bad one is refused in place, a good one is
// saved and reported as the receiver's place; emptied, the place is the GPS's again.
cases.FixedPosition = async ({ server, browser }) => {
   const page = await open_admin(browser, server);
   await login(page, PASSWORD);
   await logged_in(page);
   await page.click('#adm-tab-receiver');
   check(await page.inputValue('#adm-cfg-rx_gps') === '', 'no fixed position at first');
   const gps_line = async () => /^gps=(.*)$/m.exec(await (await fetch(server.url + 'status')).text())[1];
   await page.fill('#adm-cfg-rx_gps', '95, 8');
   await page.click('#adm-receiver-save');
   check((await page.textContent('#adm-cfg-rx_gps-err')).includes('latitude and longitude'), 'a latitude beyond 90 is refused');
   await page.fill('#adm-cfg-rx_gps', '51.5, -0.12');
   await page.click('#adm-receiver-save');
   await page.waitForSelector('#adm-receiver-note.adm-ok', { timeout: 5000 });
   await until(async () => (await gps_line()) === '(51.500000, -0.120000)', 'the fixed position in the status', 5000);
   await page.fill('#adm-cfg-rx_gps', '');
   await page.click('#adm-receiver-save');
   await until(async () => (await gps_line()) === '(-69.0, 90.0)', 'the GPS\'s (none yet) in the status', 5000);
   check(page.problems.length === 0, 'no page problems: ' + page.problems.join('; '));
};

// The antenna switch's "allow_receiver_settings": the extensions tab's box saves it as 1 and
// 0 and shows what is stored after a reload.
cases.AntSwitchReceiverSettings = async ({ server, browser }) => {
   const file = path.join(server.root, 'root/config/sondrel.json');
   const stored = () => (JSON.parse(fs.readFileSync(file, 'utf8')).ant_switch || {}).allow_receiver_settings;
   let page = await open_admin(browser, server);
   await login(page, PASSWORD);
   await logged_in(page);
   await page.click('#adm-tab-extensions');
   check(!(await page.isChecked('#adm-ant-allow_receiver_settings')), 'off at first');
   await page.check('#adm-ant-allow_receiver_settings');
   await page.click('#adm-ant-save');
   await page.waitForSelector('#adm-ant-note.adm-ok', { timeout: 5000 });
   await until(() => stored() === 1, 'the setting saved as 1', 5000);
   await page.reload();
   await login(page, PASSWORD);
   await logged_in(page);
   await page.click('#adm-tab-extensions');
   check(await page.isChecked('#adm-ant-allow_receiver_settings'), 'shown on after a reload');
   await page.uncheck('#adm-ant-allow_receiver_settings');
   await page.click('#adm-ant-save');
   await until(() => stored() === 0, 'the setting saved as 0', 5000);
   check(page.problems.length === 0, 'no page problems: ' + page.problems.join('; '));
};

cases.WrongPasswordRefused = async ({ server, browser }) => {
   const page = await open_admin(browser, server);
   await login(page, 'not-the-password');
   await until(() => page.textContent('#adm-login-msg').then((t) => t === 'Wrong password.'), 'the refusal', 5000);
   check(!(await page.isVisible('#adm-tab-status')), 'no tabs after a wrong password');
   check(server.log.includes('PWD admin admin REJECTED'), 'the server refused it');
   await login(page, PASSWORD);
   await logged_in(page);
};

// One 1280x800 screenshot per tab, saved with the test run.
cases.TabScreenshots = async ({ server, browser }) => {
   const page = await open_admin(browser, server);
   await login(page, PASSWORD);
   await logged_in(page);
   const dir = env.SONDREL_ARTIFACTS || path.join(os.tmpdir(), 'sondrel-artifacts');
   fs.mkdirSync(dir, { recursive: true });
   const tabs = await page.$$eval('.adm-tab', (bs) => bs.map((b) => b.id.replace('adm-tab-', '')));
   check(tabs.length >= 8, 'tabs: ' + tabs.join(','));
   for (const t of tabs) {
      await page.click('#adm-tab-' + t);
      if (t === 'log') await until(() => page.textContent('#adm-log').then((s) => s.includes('webserver')), 'log lines', 5000);
      if (t === 'console') {
         await page.click('#adm-console-open');
         await until(() => page.textContent('#adm-console').then((s) => s.includes('CONSOLE')), 'the console', 5000);
         await page.fill('#adm-console-line', 'echo console works');
         await page.press('#adm-console-line', 'Enter');
         await until(() => page.textContent('#adm-console').then((s) => s.includes('console works\n')), 'the echo', 5000);
         // The page's terminal size reached the shell.
         await page.fill('#adm-console-line', 'stty size');
         await page.press('#adm-console-line', 'Enter');
         await until(() => page.textContent('#adm-console').then((s) => s.includes('\n30 120\n')), 'the size', 5000);
      }
      if (t === 'network') {
         await page.selectOption('#adm-net-mode', 'static');
         await page.fill('#adm-net-ip', '192.168.1.300');
         await page.click('#adm-net-apply');
         const err = await page.textContent('#adm-net-ip-err');
         check(err.includes('dotted IPv4'), 'a bad address is shown as such: ' + err);
      }
      await sleep(300);
      const file = path.join(dir, 'admin-' + t + '-1280x800.png');
      await page.screenshot({ path: file });
      check(fs.statSync(file).size > 10000, 'screenshot ' + t + ' has content');
      console.log('screenshot: ' + file);
   }
   check(page.problems.length === 0, 'no page problems: ' + page.problems.join('; '));
};

process.exitCode = await run_case(cases, {
   // The administrator is local on the machine's own address; SettingHoldsAfterRestart
   // restarts the server at once.
   server: (name) => ({ prefix: 'sondrel-admin-browser-', host: admin_host(), admin: { admin_password: PASSWORD },
      env: { SONDREL_EXIT_PAUSE_MS: '0' }, ready_path: 'admin', supervised: name === 'RestartStartsAgain' }),
   browser_args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
});
