// What every browser test script shares: the real sondrel on a simulated board root of its
// own, headless Chromium through playwright-core, waiting on conditions, and the runner of
// one case with its exit codes (0 pass, 1 fail, 77 skipped with the reason on one line).
// Environment: SONDREL_BINARY, SONDREL_SOURCE_DIR, SONDREL_NPM_DIR (playwright-core),
// SONDREL_ARTIFACTS (screenshots).
import { createRequire } from 'node:module';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import http from 'node:http';
import net from 'node:net';

export const env = process.env;
const require = createRequire(path.join(path.resolve(env.SONDREL_NPM_DIR), 'package.json'));
export const { chromium } = require('playwright-core');

export const SKIP = 77;
export class Skip extends Error {}
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function check(cond, what) {
   if (!cond) throw new Error('check failed: ' + what);
}

// Waits for fn() to give a truthy value; returns it, or throws with `what` after timeout_ms.
// A throw from fn counts as not yet.
export async function until(fn, what, timeout_ms = 15000, every_ms = 100) {
   const end = Date.now() + timeout_ms;
   while (Date.now() < end) {
      let v;
      try { v = await fn(); } catch (e) { v = undefined; }
      if (v) return v;
      await sleep(every_ms);
   }
   throw new Error('timed out waiting for ' + what);
}

// until() asking at another pace by default.
export const until_every = (every_ms) => (fn, what, timeout_ms = 15000, every = every_ms) => until(fn, what, timeout_ms, every);

export function get(url, headers = {}) {
   return new Promise((resolve, reject) => {
      const req = http.get(url, { headers }, (res) => {
         const chunks = [];
         res.on('data', (c) => chunks.push(c));
         res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      });
      req.on('error', reject);
      req.setTimeout(5000, () => req.destroy(new Error('timeout')));
   });
}

// ---------------------------------------------------------------------------------------
// The administrator: local only from the machine's own global address, as on the board's
// LAN (from loopback, admin logins wait until the server allows them).

export const ADMIN_PASSWORD = 'Adm1n-pw';

// In process: a minimal system may have no tool that lists addresses.
export function local_address() {
   for (const list of Object.values(os.networkInterfaces())) {
      for (const a of list || []) {
         if (a.family === 'IPv4' && !a.internal && !a.address.startsWith('127.') && !a.address.startsWith('169.254.')) return a.address;
      }
   }
   return '';
}

// The address to serve on for a local administrator; the case is skipped without one.
export function admin_host() {
   const host = local_address();
   if (!host) throw new Skip('no global IPv4 address, an administrator cannot be local');
   return host;
}

// ---------------------------------------------------------------------------------------
// The server on its own board root, which outlives restarts of the process.

function merge_json(file, keys) {
   const o = fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, 'utf8')) : {};
   if (keys) {
      Object.assign(o, keys);
      fs.writeFileSync(file, JSON.stringify(o, null, 1));
   }
   return o;
}

class PortTaken extends Error {
   constructor(port) { super('port ' + port + ' taken by another program'); }
}

function bindable(port) {
   return new Promise((resolve) => {
      const s = net.createServer();
      s.once('error', () => resolve(0));
      s.listen(port, '127.0.0.1', () => {
         const p = s.address().port;
         s.close(() => resolve(p));
      });
   });
}

// A loopback port free at the moment, below the kernel's range for outgoing connections: a
// port some client's connect is handed meanwhile is never the one the server binds, even while
// it restarts.
async function free_port() {
   let lo = 32768;
   try { lo = parseInt(fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').split(/\s+/)[0], 10) || lo; } catch (e) { /* the usual range */ }
   const first = Math.max(10000, lo - 12000);
   for (let tries = 0; first < lo && tries < 200; tries++) {
      const p = await bindable(first + Math.floor(Math.random() * (lo - first)));
      if (p) return p;
   }
   return bindable(0);
}

export class Server {
   // opts: prefix of the root's folder name; admin, main, fpga: keys set in admin.json,
   // sondrel.json, the simulated FPGA's fpga.json; scene; files: { path below the root:
   // content }; args, env of the process; host to serve on (loopback by default); ready_path:
   // the page that answers 200 once the server is up (null: the log line alone); log_keep:
   // the characters of log kept (a long run logs a lot; 0 keeps all); poll_ms while waiting;
   // supervised: run under scripts/sim_supervise.sh.
   constructor(opts = {}) {
      this.opts = opts;
      this.root = fs.mkdtempSync(path.join(os.tmpdir(), opts.prefix || 'sondrel-browser-'));
      let adm;
      try { adm = this.prepare(opts); } catch (e) { this.remove(); throw e; }
      this.host = opts.host || '';
      this.port = adm.port;
      this.url = 'http://' + (this.host || '127.0.0.1') + ':' + this.port + '/';
      this.log = '';
      this.proc = null;
   }
   prepare(opts) {
      // Recordings the set-up generates are made once per build tree (SONDREL_SIM_CACHE).
      execFileSync('bash', [path.join(env.SONDREL_SOURCE_DIR, 'scripts/prepare_sim_root.sh'), this.root], {
         stdio: 'ignore', env: { ...env, SONDREL_SIM_CACHE: env.SONDREL_SIM_CACHE || path.join(path.dirname(env.SONDREL_BINARY), 'sim_cache') },
      });
      const adm = merge_json(path.join(this.root, 'root/config/admin.json'), opts.admin);
      if (opts.main) merge_json(path.join(this.root, 'root/config/sondrel.json'), opts.main);
      if (opts.fpga) merge_json(path.join(this.root, 'sim/fpga.json'), opts.fpga);
      if (opts.scene) fs.writeFileSync(path.join(this.root, 'sim/scene.json'), JSON.stringify(opts.scene));
      for (const [rel, content] of Object.entries(opts.files || {})) {
         const file = path.join(this.root, rel);
         fs.mkdirSync(path.dirname(file), { recursive: true });
         fs.writeFileSync(file, content);
      }
      return adm;
   }
   spawn() {
      this.log = '';
      this.spawned_at = Date.now();
      // supervised: under the simulated board's supervisor, which starts it again after a restart;
      // a process group of its own, so that stop() ends the server with it.
      const sup = this.opts.supervised;
      const [cmd, argv] = sup ? ['bash', [path.join(env.SONDREL_SOURCE_DIR, 'scripts/sim_supervise.sh'), env.SONDREL_BINARY, ...(this.opts.args || [])]]
         : [env.SONDREL_BINARY, this.opts.args || []];
      this.proc = spawn(cmd, argv, {
         detached: !!sup,
         // Estimated FFT plans unless a case asks otherwise: measuring them costs every start a second.
         env: { ...env, SONDREL_FFTW_ESTIMATE: env.SONDREL_FFTW_ESTIMATE || '1', SONDREL_ROOT: this.root, SONDREL_BOARD: 'sim',
            ...(this.host ? { SONDREL_WEB_HOST: this.host } : {}),
            ...this.opts.env },
         stdio: ['ignore', 'pipe', 'pipe'],
      });
      const keep = this.opts.log_keep;
      const add = keep ? (d) => { this.log = (this.log + d).slice(-keep); } : (d) => { this.log += d; };
      this.proc.stdout.on('data', add);
      this.proc.stderr.on('data', add);
   }
   async ready() {
      const every = this.opts.poll_ms || 100, page = this.opts.ready_path;
      // "bound", not the "listening on port" said before it: a page opened between the two
      // finds nothing on the port.
      await until(() => this.log.includes('webserver: bound ') || this.log.includes('webserver: cannot bind'),
         'the server to listen', 20000, every);
      if (!this.log.includes('webserver: bound ')) throw new PortTaken(this.port);
      if (page === null) return;
      // A server that measures its FFT plans answers only once they are made: on a busy
      // machine that takes a while.
      await until(() => get(this.url + (page || '')).then((r) => r.status === 200), 'the ' + (page || 'index') + ' page', 60000, every);
   }
   // The port was free when the root was made; another program (a test beside this one) may
   // have taken it before the server binds it: then the server starts again on a new one.
   async start() {
      for (let tries = 1; ; tries++) {
         this.spawn();
         try {
            await this.ready();
            return;
         } catch (e) {
            if (!(e instanceof PortTaken) || tries >= 5) throw e;
         }
         await this.stop();
         const old = this.port, adm = path.join(this.root, 'root/config/admin.json');
         this.port = await free_port();
         const keys = { port: this.port };
         if (merge_json(adm).port_ext === old) keys.port_ext = this.port;
         merge_json(adm, keys);
         this.url = 'http://' + (this.host || '127.0.0.1') + ':' + this.port + '/';
         console.log('port ' + old + ' was taken: the server starts again on ' + this.port);
      }
   }
   // The process gone. One that ended by a signal has a signal code, not an exit code; one
   // that never started has no pid and reports no exit.
   async stop() {
      const p = this.proc;
      if (p && p.pid !== undefined && p.exitCode === null && p.signalCode === null) {
         const gone = new Promise((r) => p.once('exit', r));
         if (this.opts.supervised) process.kill(-p.pid, 'SIGKILL'); else p.kill('SIGKILL');
         await gone;
      }
   }
   remove() { fs.rmSync(this.root, { recursive: true, force: true }); }
   tail(n) { return this.log.split('\n').slice(-n).join('\n'); }
}

// ---------------------------------------------------------------------------------------
// The browser

export const BROWSER_ARGS = ['--no-sandbox', '--autoplay-policy=no-user-gesture-required', '--disable-gpu', '--mute-audio',
   '--disable-dev-shm-usage'];

export function chromium_path() {
   return execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser'], { encoding: 'utf8' }).trim();
}

// A 1280x800 page in a context of its own (or the one given) that records its requests and
// its problems: console errors and page errors always; console warnings, failed requests
// and HTTP errors where asked for. With `start` the listener's start button is clicked.
export async function open_page(browser, url, opts = {}) {
   const context = opts.context || await browser.newContext({ viewport: { width: 1280, height: 800 } });
   const page = await context.newPage();
   page.problems = [];
   page.requests = [];
   page.on('console', (m) => {
      if (m.type() === 'error' || (opts.warnings && m.type() === 'warning')) page.problems.push('console: ' + m.text());
   });
   page.on('pageerror', (e) => page.problems.push('page error: ' + e.message));
   if (opts.failed)
      page.on('requestfailed', (r) => page.problems.push('request failed: ' + r.url() + ' ' + (r.failure() || {}).errorText));
   page.on('response', (r) => {
      page.requests.push({ url: r.url(), status: r.status() });
      if (opts.http && r.status() >= 400) page.problems.push('HTTP ' + r.status() + ': ' + r.url());
   });
   if (url) await page.goto(url, { waitUntil: 'load' });
   if (opts.start) await page.click('#rxui-start-btn');
   return page;
}

// open_page() with what a script's pages watch for set once.
export const page_opener = (watch) => (browser, url, opts = {}) => open_page(browser, url, { ...watch, ...opts });

// Waits for fn to hold in the page; where it never does, the case is skipped for `reason`.
export async function need(page, fn, what, timeout_ms, reason, every_ms = 100) {
   const ok = await until(() => page.evaluate(fn), what, timeout_ms, every_ms).catch(() => false);
   if (!ok) throw new Skip(reason);
   return ok;
}

// ---------------------------------------------------------------------------------------
// One case: node SCRIPT CASE. Returns the exit code.
//   server(name)       the Server's options for the case (may throw Skip)
//   open(server)       after the server is up: more arguments for the case
//   close(args)        undoes open()
//   watchdog_ms        a number or name => number: the whole case, teardown included
//   browser_args       Chromium's command line
//   no_chromium_skips  without a Chromium the case is skipped rather than failed
//   log_lines          the server log's last lines shown on a failure
export async function run_case(cases, opts = {}) {
   const name = process.argv[2];
   if (!cases[name]) { console.error('unknown case ' + name + '; cases: ' + Object.keys(cases).join(' ')); return 2; }
   const log_lines = opts.log_lines || 40;
   let server, chrome = '';
   try {
      if (opts.no_chromium_skips) {
         try { chrome = chromium_path(); } catch (e) { throw new Skip('no chromium'); }
      }
      server = new Server(opts.server ? opts.server(name) : {});
   } catch (e) {
      if (e instanceof Skip) { console.log('SKIPPED ' + name + ': ' + e.message); return SKIP; }
      throw e;
   }
   let browser = null, args = null;
   const down = async () => {
      if (args && opts.close) opts.close(args);
      await server.stop();
      server.remove();
   };
   const ms = typeof opts.watchdog_ms === 'function' ? opts.watchdog_ms(name) : opts.watchdog_ms || 150000;
   const watchdog = setTimeout(async () => {
      console.log('FAIL ' + name + ': took too long\n--- server log (last lines) ---\n' + server.tail(log_lines));
      await Promise.race([down(), sleep(5000)]);
      if (browser) await Promise.race([browser.close().catch(() => {}), sleep(5000)]);
      process.exit(1);
   }, ms);
   try {
      await server.start();
      args = opts.open ? await opts.open(server) : {};
      browser = await chromium.launch({ executablePath: chrome || chromium_path(), args: opts.browser_args || BROWSER_ARGS });
      await cases[name]({ server, browser, ...args });
      console.log('PASS ' + name);
      return 0;
   } catch (e) {
      if (e instanceof Skip) { console.log('SKIPPED ' + name + ': ' + e.message); return SKIP; }
      console.log('FAIL ' + name + ': ' + (e && e.stack || e));
      console.log('--- server log (last lines) ---\n' + server.tail(log_lines));
      return 1;
   } finally {
      clearTimeout(watchdog);
      if (browser) await browser.close().catch(() => {});
      await down();
   }
}
