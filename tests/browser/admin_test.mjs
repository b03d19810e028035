#!/usr/bin/env node
// Browser tests of the admin page: headless Chromium (playwright-core) against the real
// sondrel on a simulated board root of its own.
//   node admin_test.mjs CASE
// Environment as tests/browser/client_test.mjs. Exit 0 pass, 1 fail, 77 skipped.
import { createRequire } from 'node:module';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import http from 'node:http';

const env = process.env;
const require = createRequire(path.join(path.resolve(env.SONDREL_NPM_DIR), 'package.json'));
const { chromium } = require('playwright-core');

const SKIP = 77;
class Skip extends Error {}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const PASSWORD = 'Adm1n-pw';

function check(cond, what) {
   if (!cond) throw new Error('check failed: ' + what);
}

async function until(fn, what, timeout_ms = 15000, every_ms = 100) {
   const end = Date.now() + timeout_ms;
   while (Date.now() < end) {
      let v;
      try { v = await fn(); } catch (e) { v = undefined; }
      if (v) return v;
      await sleep(every_ms);
   }
   throw new Error('timed out waiting for ' + what);
}

function get(url) {
   return new Promise((resolve, reject) => {
      const req = http.get(url, (res) => {
         const chunks = [];
         res.on('data', (c) => chunks.push(c));
         res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString() }));
      });
      req.on('error', reject);
      req.setTimeout(5000, () => req.destroy(new Error('timeout')));
   });
}

// The machine's own global address: an administrator there is local, as on the board's LAN.
function local_address() {
   try {
      const out = execFileSync('sh', ['-c', "ip -4 -o addr show scope global | awk '{print $4}' | cut -d/ -f1 | head -1"],
         { encoding: 'utf8' }).trim();
      return out;
   } catch (e) { return ''; }
}

// The server on a board root that outlives restarts of the process.
class Server {
   constructor(host) {
      this.host = host;
      this.root = fs.mkdtempSync(path.join(os.tmpdir(), 'sondrel-admin-browser-'));
      execFileSync('bash', [path.join(env.SONDREL_SOURCE_DIR, 'scripts/prepare_sim_root.sh'), this.root], { stdio: 'ignore' });
      const p = path.join(this.root, 'root/config/admin.json');
      const a = JSON.parse(fs.readFileSync(p, 'utf8'));
      a.admin_password = PASSWORD;
      fs.writeFileSync(p, JSON.stringify(a, null, 1));
      this.port = a.port;
      this.url = 'http://' + host + ':' + this.port + '/';
   }
   async start() {
      this.log = '';
      this.proc = spawn(env.SONDREL_BINARY, [], {
         env: { ...env, SONDREL_ROOT: this.root, SONDREL_BOARD: 'sim', SONDREL_WEB_HOST: this.host, SONDREL_EXIT_PAUSE_MS: '0' },
         stdio: ['ignore', 'pipe', 'pipe'],
      });
      this.proc.stdout.on('data', (d) => { this.log += d; });
      this.proc.stderr.on('data', (d) => { this.log += d; });
      await until(() => this.log.includes('webserver: listening on port'), 'the server to listen', 20000);
      await until(() => get(this.url + 'admin').then((r) => r.status === 200), 'the admin page', 10000);
   }
   async stop() {
      if (this.proc && this.proc.exitCode === null) {
         const gone = new Promise((r) => this.proc.once('exit', r));
         this.proc.kill('SIGKILL');
         await gone;
      }
   }
   remove() { fs.rmSync(this.root, { recursive: true, force: true }); }
}

function chromium_path() {
   return execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser'], { encoding: 'utf8' }).trim();
}

async function open_admin(browser, server) {
   const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
   const page = await context.newPage();
   page.problems = [];
   page.on('pageerror', (e) => page.problems.push('page error: ' + e.message));
   page.on('console', (m) => { if (m.type() === 'error') page.problems.push('console: ' + m.text()); });
   page.on('response', (r) => { if (r.status() >= 400) page.problems.push('HTTP ' + r.status() + ': ' + r.url()); });
   await page.goto(server.url + 'admin', { waitUntil: 'load' });
   return page;
}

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

async function main() {
   const name = process.argv[2];
   if (!cases[name]) { console.error('unknown case ' + name); return 2; }
   const host = local_address();
   if (!host) { console.log('SKIPPED ' + name + ': no global IPv4 address, an administrator cannot be local'); return SKIP; }
   const server = new Server(host);
   let browser = null;
   const watchdog = setTimeout(async () => {
      console.log('FAIL ' + name + ': took too long');
      await server.stop();
      server.remove();
      process.exit(1);
   }, 150000);
   try {
      await server.start();
      browser = await chromium.launch({ executablePath: chromium_path(), args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'] });
      await cases[name]({ server, browser });
      console.log('PASS ' + name);
      return 0;
   } catch (e) {
      if (e instanceof Skip) { console.log('SKIPPED ' + name + ': ' + e.message); return SKIP; }
      console.log('FAIL ' + name + ': ' + (e && e.stack || e));
      console.log('--- server log (last lines) ---\n' + (server.log || '').split('\n').slice(-40).join('\n'));
      return 1;
   } finally {
      clearTimeout(watchdog);
      if (browser) await browser.close().catch(() => {});
      await server.stop();
      server.remove();
   }
}

process.exitCode = await main();
