// Runs the built `tovrani serve` on a loopback port it binds itself with a temporary home and data folder,
// the scripted fake model server beside it, and Debian's chromium driven by playwright-core.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { after, before } from 'node:test';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const FAKE = path.resolve(HERE, '..', '..', '..', 'fakes', 'fake_model_server.py');
export const MODEL = 'm';
// The program under test, read when a process starts (a bench names it on its command line after
// this module has loaded); relative to the working directory the test was started in.
export const exe = () => path.resolve(process.env.TOVRANI_EXE || path.resolve(HERE, '..', '..', '..', '..', 'build', 'tovrani'));

let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch (e) {
  throw new Error('playwright-core is missing: run scripts/setup (it runs npm ci in tests/e2e/browser)');
}

const children = new Set();
process.on('exit', () => {
  for (const c of children) {
    try { c.kill('SIGKILL'); } catch { /* already gone */ }
  }
});

// The TCP ports a process listens on, read from /proc: programs bind port 0 themselves and the
// test reads back what they got, so two runs in parallel never race for one port.
export function listeningPorts(pid) {
  const inodes = new Set();
  let fds = [];
  try { fds = fs.readdirSync(`/proc/${pid}/fd`); } catch { return []; }
  for (const fd of fds) {
    let link = '';
    try { link = fs.readlinkSync(`/proc/${pid}/fd/${fd}`); } catch { continue; }
    if (link.startsWith('socket:[')) inodes.add(link.slice(8, -1));
  }
  const ports = [];
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let rows = [];
    try { rows = fs.readFileSync(table, 'utf8').split('\n').slice(1); } catch { continue; }
    for (const row of rows) {
      const cols = row.trim().split(/\s+/);
      if (cols.length > 9 && cols[3] === '0A' && inodes.has(cols[9])) ports.push(parseInt(cols[1].split(':')[1], 16));
    }
  }
  return ports;
}

// Polls `pred` until it returns something truthy; the limit only bounds a broken run.
export async function waitFor(pred, { limit = 30000, every = 50, what = 'condition' } = {}) {
  const end = Date.now() + limit;
  for (;;) {
    const v = await pred();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, every));
  }
}

function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

const OOB = /^\[TOV-OOB [0-9a-f]+\] ([\s\S]*) \[\/TOV-OOB\]$/;
const STAMP = /\n\n\[\d{4}-\d\d-\d\d \d\d:\d\d [A-Za-z0-9+-]{1,6}\]$/;

export class FakeModel {
  // `port` 0 binds one of the kernel's choosing; a restart takes the port the fake had before.
  static async start({ port = 0 } = {}) {
    const f = new FakeModel();
    f.proc = spawn('python3', [FAKE, '--port', String(port), '--exit-on-stdin-eof'], { stdio: ['pipe', 'pipe', 'inherit'] });
    children.add(f.proc);
    const rl = readline.createInterface({ input: f.proc.stdout });
    const bound = await new Promise((resolve, reject) => {
      rl.once('line', resolve);
      f.proc.once('exit', (c) => reject(new Error('fake model server exited: ' + c)));
    });
    rl.close();
    f.url = `http://127.0.0.1:${bound.trim()}`;
    await f.script();
    return f;
  }

  async post(p, body) {
    const r = await fetch(this.url + p, { method: 'POST', body: JSON.stringify(body) });
    if (!r.ok) throw new Error(`fake ${p}: ${r.status}`);
    return r.json();
  }

  // One model "m" that takes tools; every unscripted chat answers "fine"; no model can be pulled.
  script(extra = {}) {
    return this.post('/_script', {
      models: [{ name: MODEL, parameter_size: '7B', capabilities: ['completion', 'tools'] }],
      pull: { status: 404 },
      default_reply: { events: [{ text: 'fine' }], usage: { prompt_tokens: 3, completion_tokens: 1 } },
      ...extra,
    });
  }

  replies(list) { return this.post('/_replies', list); }
  // Lets the streams held at a {"gate": name} event go on.
  open(gate) { return this.post('/_open', { gate }); }
  reset() { return this.post('/_reset', {}); }

  async requests() {
    const r = await fetch(this.url + '/_requests');
    return r.json();
  }

  // The chat requests' last user message, oldest first.
  async userMessages() {
    const out = [];
    for (const r of await this.requests()) {
      if (r.path !== '/api/chat' || !r.json) continue;
      const users = (r.json.messages || []).filter((m) => m.role === 'user');
      // The engine stamps a turn's user message with its time; the text is what came before. A
      // message steered into a running turn arrives between the mid-turn markers.
      if (users.length) out.push(String(users[users.length - 1].content).replace(STAMP, '').replace(OOB, '$1'));
    }
    return out;
  }

  async stop() {
    if (!this.proc || this.proc.exitCode !== null) return;
    const done = new Promise((r) => this.proc.once('exit', r));
    this.proc.stdin.end();
    await done;
    children.delete(this.proc);
  }

  // Starts the stopped fake again at its address, with the default script: a model server that
  // was down and is back.
  async restart() {
    const again = await FakeModel.start({ port: Number(new URL(this.url).port) });
    this.proc = again.proc;
  }
}

// Ends a child as a person's Ctrl-C would and waits for it, killing it if it lingers; one that
// already ended, on its own or by a signal, is not waited for.
async function interrupt(proc) {
  if (proc.exitCode === null && proc.signalCode === null) {
    const done = new Promise((r) => proc.once('exit', r));
    proc.kill('SIGINT');
    const t = setTimeout(() => proc.kill('SIGKILL'), 10000);
    await done;
    clearTimeout(t);
  }
  children.delete(proc);
}

export const ACCESS_CODE = 'zelvo_' + 'ab'.repeat(24);

// One `tovrani serve`. `settings` is written to tovrani.json before it starts; by default the
// first run is done, the access code is ACCESS_CODE and the model is "m".
export class Serve {
  static async start({ fake, settings, env = {}, fresh = false } = {}) {
    const s = new Serve();
    s.dir = tempDir('tovrani-e2e-browser-');
    s.home = s.dir;
    s.project = path.join(s.dir, 'project');
    fs.mkdirSync(s.project);
    for (const d of ['.config', '.cache', '.local/share', 'run']) fs.mkdirSync(path.join(s.dir, d), { recursive: true });
    if (!fresh) {
      s.writeSettings({
        api_token: ACCESS_CODE, setup_completed_at: 1, model_name: MODEL, project_dir: s.project,
        // A suite does minutes of a person's work in seconds, all from one client: at the default
        // 60 a minute the general limiter refused the last requests of a fast run (a search, a
        // file) with 429. The limiter's own refusals are tested apart.
        rate_limit_general_per_min: 6000,
        ...(settings || {}),
      });
    }
    const e = { ...process.env };
    delete e.TOVRANI_ADDR;
    delete e.TOVRANI_ENGINE_ADDR;
    Object.assign(e, {
      TOVRANI_DATA_DIR: s.dir,
      HOME: s.dir,
      XDG_CONFIG_HOME: path.join(s.dir, '.config'),
      XDG_CACHE_HOME: path.join(s.dir, '.cache'),
      XDG_DATA_HOME: path.join(s.dir, '.local/share'),
      XDG_RUNTIME_DIR: path.join(s.dir, 'run'),
      TOVRANI_PORT: '0',
      // Port 9 (discard) has no listener here: a model server that cannot be reached.
      TOVRANI_MODEL_URL: fake ? fake.url : 'http://127.0.0.1:9',
      // The managed embedder would download its runtime and model from outside the machine.
      TOVRANI_EMBED_PREPROVISION: '0',
      ...env,
    });
    // What a command run beside serve needs to see the same settings and data.
    s.env = e;
    s.errPath = path.join(s.dir, 'stderr.txt');
    const err = fs.openSync(s.errPath, 'w');
    s.proc = spawn(exe(), ['serve'], { env: e, cwd: s.project, stdio: ['ignore', 'ignore', err] });
    fs.closeSync(err);
    children.add(s.proc);
    // serve's own listening sockets are its web server (and the cluster listener when enabled):
    // the web server is the one that answers its setup route.
    await waitFor(async () => {
      if (s.proc.exitCode !== null) throw new Error('serve exited: ' + s.stderr());
      for (const port of listeningPorts(s.proc.pid)) {
        try {
          const r = await fetch(`http://127.0.0.1:${port}/api/setup/status`);
          await r.arrayBuffer();
          if (r.status === 200) {
            s.port = port;
            s.url = `http://127.0.0.1:${port}`;
            return true;
          }
        } catch { /* not this one, or not ready yet */ }
      }
      return false;
    }, { limit: 60000, what: 'serve to listen' });
    if (!fresh && !env.TOVRANI_NO_ENGINE) {
      await waitFor(async () => (await s.request('GET', '/engine/api/state')).status === 200,
        { limit: 60000, what: 'the engine behind serve' });
    }
    return s;
  }

  writeSettings(obj) {
    fs.writeFileSync(path.join(this.dir, 'tovrani.json'), JSON.stringify(obj), { mode: 0o600 });
  }

  settings() {
    return JSON.parse(fs.readFileSync(path.join(this.dir, 'tovrani.json'), 'utf8'));
  }

  stderr() {
    try { return fs.readFileSync(this.errPath, 'utf8'); } catch { return ''; }
  }

  // The session cookie the server hands for the access code, as playwright cookies to add to a
  // context; none when it gives none.
  async sessionCookies() {
    const r = await fetch(this.url + '/api/browser-session', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ token: ACCESS_CODE, code: '' }),
    });
    const [first] = (r.headers.get('set-cookie') || '').split(';');
    const [name, value] = first.split('=');
    return name && value ? [{ name: name.trim(), value: value.trim(), url: this.url }] : [];
  }

  // A request to the web server, signed in with the access code unless `auth` is false.
  async request(method, p, { body, headers = {}, auth = true } = {}) {
    const h = { ...headers };
    if (auth) h.Authorization = 'Bearer ' + ACCESS_CODE;
    if (body !== undefined) h['Content-Type'] = 'application/json';
    const r = await fetch(this.url + p, { method, headers: h, body: body === undefined ? undefined : JSON.stringify(body) });
    const text = await r.text();
    let json;
    try { json = JSON.parse(text); } catch { json = undefined; }
    return { status: r.status, headers: r.headers, text, json };
  }

  async stop() {
    await interrupt(this.proc);
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// A `tovrani engine start` of its own, for a web server started with TOVRANI_NO_ENGINE that is
// pointed at it. It binds the given address (port 0 the first time) and reads back the one it
// got, so a restart can take the same address again.
export class Engine {
  static async start({ fake, dir, bind = '127.0.0.1:0' }) {
    const e = new Engine();
    e.dir = dir || tempDir('tovrani-e2e-engine-');
    for (const d of ['data', 'sys', 'home']) fs.mkdirSync(path.join(e.dir, d), { recursive: true });
    e.proc = spawn(exe(), ['engine', 'start', '--bind', bind, '--data', path.join(e.dir, 'data'),
      '--root', path.join(e.dir, 'home'), '--ollama', fake.url, '--model', MODEL],
    { env: { ...process.env, TOVRANI_DATA_DIR: path.join(e.dir, 'sys'), HOME: path.join(e.dir, 'home') },
      stdio: ['ignore', 'pipe', 'ignore'] });
    children.add(e.proc);
    const rl = readline.createInterface({ input: e.proc.stdout });
    const url = await new Promise((resolve, reject) => {
      rl.on('line', (l) => { const m = /^\s*gateway:\s+(http:\/\/\S+)/.exec(l); if (m) resolve(m[1]); });
      e.proc.once('exit', (c) => reject(new Error('engine exited: ' + c)));
    });
    e.proc.stdout.resume();
    e.addr = url.replace(/^http:\/\//, '').replace(/\/+$/, '');
    return e;
  }

  // Ends the engine as a person's Ctrl-C would and waits for it; the folder stays for a restart.
  async stop() {
    await interrupt(this.proc);
  }

  async remove() {
    await this.stop();
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

export const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// A browser with a fresh profile folder. Every page records its uncaught errors and dialogs so a
// test can assert that hostile content ran nothing.
export class Browser {
  static async start() {
    const b = new Browser();
    b.profile = tempDir('tovrani-e2e-chromium-');
    b.context = await chromium.launchPersistentContext(b.profile, {
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: CHROMIUM_ARGS,
      viewport: { width: 1280, height: 900 },
    });
    b.context.setDefaultTimeout(20000);
    b.pageErrors = [];
    b.dialogs = [];
    b.context.on('page', (p) => b.watch(p));
    for (const p of b.context.pages()) b.watch(p);
    return b;
  }

  watch(page) {
    page.on('pageerror', (e) => this.pageErrors.push(String(e)));
    page.on('dialog', (d) => {
      this.dialogs.push(d.message());
      d.dismiss().catch(() => {});
    });
  }

  async page() {
    const pages = this.context.pages();
    return pages.length ? pages[0] : this.context.newPage();
  }

  async cookie(name) {
    return (await this.context.cookies()).find((c) => c.name === name);
  }

  async stop() {
    await this.context.close().catch(() => {});
    fs.rmSync(this.profile, { recursive: true, force: true });
  }
}

// The first contentful paint of `url`, in ms, loaded in a fresh context (empty cache) of a
// playwright chromium `browser` holding `cookies`.
export async function firstPaint(browser, url, cookies = []) {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  if (cookies.length) await ctx.addCookies(cookies);
  const page = await ctx.newPage();
  await page.goto(url, { waitUntil: 'load' });
  const ms = await page.evaluate(
    () =>
      new Promise((resolve) => {
        const seen = performance.getEntriesByName('first-contentful-paint');
        if (seen.length) return resolve(seen[0].startTime);
        new PerformanceObserver((list) => {
          const e = list.getEntriesByName('first-contentful-paint');
          if (e.length) resolve(e[0].startTime);
        }).observe({ type: 'paint', buffered: true });
      }),
  );
  await ctx.close();
  return ms;
}

// Six-digit one-time code of a base32 secret, `offset` steps of 30 s from now.
export function totp(secret, offset = 0) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  let bits = '';
  for (const ch of secret.replace(/=+$/, '')) bits += alphabet.indexOf(ch).toString(2).padStart(5, '0');
  const key = Buffer.alloc(Math.floor(bits.length / 8));
  for (let i = 0; i < key.length; i++) key[i] = parseInt(bits.slice(i * 8, i * 8 + 8), 2);
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(Date.now() / 30000) + offset));
  const mac = crypto.createHmac('sha1', key).update(counter).digest();
  const off = mac[mac.length - 1] & 0x0f;
  return String((mac.readUInt32BE(off) & 0x7fffffff) % 1000000).padStart(6, '0');
}

// Opens the page signed in by handing it the access code in the address, as a pairing link does.
export async function pair(browser, serve, suffix = '') {
  const page = await browser.page();
  // Signed in once this page has exchanged the code: an earlier case's cookie may still be in
  // the jar, and the painted frame shows the view bar before the exchange is answered.
  const exchanged = page.waitForResponse((r) => r.request().method() === 'POST'
    && new URL(r.url()).pathname === '/api/browser-session');
  await page.goto(`${serve.url}/?token=${ACCESS_CODE}${suffix}`);
  await exchanged;
  await waitFor(async () => !!(await browser.cookie('tovrani_session')), { what: 'the session cookie' });
  return page;
}

// What a suite runs against, started before its first case and stopped after its last: the fake
// model server (`fake`: true, or what to script on top of the default models), `tovrani serve`
// (`serve`: Serve.start's options, or a function of the stack so far that returns them, for
// options that name the fake or a folder made first), a browser and, with `pair`, a signed-in
// page. `prepare` runs once serve and the browser are up and before pairing: files written into
// the data folder or the project, routes on the browser's context. The returned object's fields
// are filled once `before` has run; a suite's own `before` registered after this one sees them.
export function useStack({ fake = false, serve = {}, pair: signIn = false, prepare } = {}) {
  const stack = {};
  before(async () => {
    if (fake) {
      stack.fake = await FakeModel.start();
      if (fake !== true) await stack.fake.script(fake);
    }
    const opts = typeof serve === 'function' ? await serve(stack) : serve;
    stack.serve = await Serve.start({ ...opts, fake: stack.fake });
    stack.browser = await Browser.start();
    if (prepare) await prepare(stack);
    if (signIn) stack.page = await pair(stack.browser, stack.serve);
  });
  after(async () => {
    await stack.browser?.stop();
    await stack.serve?.stop();
    await stack.fake?.stop();
  });
  return stack;
}
