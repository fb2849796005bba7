// The world a browser test runs in: the real program in a folder of its own
// (state, home folder, recording desktop commands), a loopback nginx as the
// download source, and headless Chromium driven through playwright-core.
// Nothing here reaches beyond 127.0.0.1.
import {spawn, spawnSync} from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {createRequire} from 'node:module';
import {fileURLToPath} from 'node:url';
import {chromium} from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '..', '..', '..');

export function binaryPath() {
  return process.env.BRINDLEX_BINARY || path.join(repoRoot, 'build-test', 'brindlex');
}

export function tempDir(prefix = 'bdx-e2e-') {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const {port} = s.address();
      s.close(() => resolve(port));
    });
  });
}

function canConnect(port) {
  return new Promise(resolve => {
    const c = net.connect({host: '127.0.0.1', port});
    c.on('connect', () => { c.destroy(); resolve(true); });
    c.on('error', () => resolve(false));
  });
}

export const sleep = ms => new Promise(r => setTimeout(r, ms));

// Polls fn until it returns a truthy value; throws with the last value after the limit.
export async function until(fn, {timeout = 20000, interval = 50, what = 'condition'} = {}) {
  const end = Date.now() + timeout;
  let lastValue, lastErr;
  for (;;) {
    try {
      lastValue = await fn();
      if (lastValue) return lastValue;
    } catch (e) { lastErr = e; }
    if (Date.now() > end) {
      throw new Error(`timed out waiting for ${what}; last value ${JSON.stringify(lastValue)}` +
                      (lastErr ? `; last error ${lastErr.message}` : ''));
    }
    await sleep(interval);
  }
}

function which(name, fallbacks) {
  for (const dir of (process.env.PATH || '').split(':')) {
    const p = path.join(dir, name);
    try { fs.accessSync(p, fs.constants.X_OK); return p; } catch { /* next */ }
  }
  for (const p of fallbacks) if (fs.existsSync(p)) return p;
  return name;
}

class Child {
  constructor(argv, opts) {
    this.out = '';
    this.err = '';
    this.proc = spawn(argv[0], argv.slice(1), {stdio: ['ignore', 'pipe', 'pipe'], ...opts});
    this.proc.stdout.on('data', d => { this.out += d; });
    this.proc.stderr.on('data', d => { this.err += d; });
    this.exited = new Promise(resolve => this.proc.on('exit', (code, sig) => resolve(sig ? 128 : code)));
    this.proc.on('error', e => { this.err += String(e); });
  }
  get running() { return this.proc.exitCode === null && this.proc.signalCode === null; }
  async stop(limit = 20000) {
    if (!this.running) return this.exited;
    this.proc.kill('SIGTERM');
    const t = setTimeout(() => { if (this.running) this.proc.kill('SIGKILL'); }, limit);
    const code = await this.exited;
    clearTimeout(t);
    return code;
  }
}

// A real nginx on 127.0.0.1 serving a temporary folder. /slow/ serves at 40 KB/s
// per connection, so a task stays visibly busy for a while; /busy/ always
// answers 503, a temporary failure that the program retries.
export class Nginx {
  async start() {
    this.dir = tempDir('bdx-nginx-');
    this.www = path.join(this.dir, 'www');
    fs.mkdirSync(path.join(this.www, 'slow'), {recursive: true});
    fs.mkdirSync(path.join(this.dir, 'tmp'));
    this.port = await freePort();
    const d = this.dir;
    const conf = `worker_processes 1;
daemon off;
master_process off;
error_log ${d}/error.log;
pid ${d}/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  default_type application/octet-stream;
  client_body_temp_path ${d}/tmp/body;
  proxy_temp_path ${d}/tmp/proxy;
  fastcgi_temp_path ${d}/tmp/fastcgi;
  uwsgi_temp_path ${d}/tmp/uwsgi;
  scgi_temp_path ${d}/tmp/scgi;
  server {
    listen 127.0.0.1:${this.port};
    root ${this.www};
    location /slow/ { limit_rate 40k; }
    location /busy/ { return 503; }
  }
}
`;
    fs.writeFileSync(path.join(d, 'nginx.conf'), conf);
    const nginx = which('nginx', ['/usr/sbin/nginx']);
    this.child = new Child([nginx, '-p', d, '-c', path.join(d, 'nginx.conf'), '-e', path.join(d, 'error.log')]);
    await until(async () => !this.child.running || await canConnect(this.port), {what: 'nginx'});
    if (!this.child.running) throw new Error('nginx did not start: ' + this.child.err);
    return this;
  }
  url(rel) { return `http://127.0.0.1:${this.port}/${rel.replace(/^\//, '')}`; }
  // Puts a file under the served root and returns its link.
  serve(rel, data) {
    const p = path.join(this.www, rel);
    fs.mkdirSync(path.dirname(p), {recursive: true});
    fs.writeFileSync(p, data);
    return this.url(rel);
  }
  async stop() {
    if (this.child) await this.child.stop(5000);
    fs.rmSync(this.dir, {recursive: true, force: true});
  }
}

// Deterministic bytes for a source file.
export function bytes(n, seed = 1) {
  const b = Buffer.alloc(n);
  let x = seed >>> 0 || 1;
  for (let i = 0; i < n; i++) {
    x ^= x << 13; x >>>= 0; x ^= x >>> 17; x ^= x << 5; x >>>= 0;
    b[i] = x & 0xff;
  }
  return b;
}
export const sha256 = buf => crypto.createHash('sha256').update(buf).digest('hex');

// One installation of the program in a temporary folder: the binary linked
// into app/ (so its state lives there), HOME in home/, downloads in downloads/,
// and desktop commands that only record what they are asked. The recording
// xdg-mime keeps the defaults it was given, so "make default" can succeed.
export class Instance {
  constructor({settings = {}, tasks = null, env = {}} = {}) {
    this.extraEnv = env;
    this.root = tempDir('bdx-app-');
    this.app = path.join(this.root, 'app');
    this.home = path.join(this.root, 'home');
    this.downloads = path.join(this.root, 'downloads');
    this.bin = path.join(this.root, 'bin');
    for (const d of [this.app, this.home, this.downloads, this.bin]) fs.mkdirSync(d, {recursive: true});
    this.binary = path.join(this.app, 'brindlex');
    try { fs.linkSync(binaryPath(), this.binary); } catch { fs.copyFileSync(binaryPath(), this.binary); }
    fs.chmodSync(this.binary, 0o755);
    const notices = path.join(path.dirname(binaryPath()), 'THIRD-PARTY-NOTICES.txt');
    if (fs.existsSync(notices)) fs.copyFileSync(notices, path.join(this.app, 'THIRD-PARTY-NOTICES.txt'));
    const log = path.join(this.root, 'xdg-open.log');
    const mime = path.join(this.root, 'mime');
    fs.mkdirSync(mime);
    const script = (name, body) => {
      fs.writeFileSync(path.join(this.bin, name), '#!/bin/sh\n' + body);
      fs.chmodSync(path.join(this.bin, name), 0o755);
    };
    script('xdg-open', `printf '%s\\n' "$*" >> '${log}'\n`);
    script('xdg-mime', `f='${mime}'/$(printf '%s' "$3" | tr '/' '_')
case "$1" in
  default) printf '%s\\n' "$2" > "$f" ;;
  query) [ -f "$f" ] && cat "$f" ;;
esac
exit 0
`);
    script('update-desktop-database', 'exit 0\n');
    this.openLog = log;
    this.stateFile = path.join(this.app, 'valtrune-state.json');
    // `tasks` may be a function of this instance, for records that name its folders.
    fs.writeFileSync(this.stateFile, JSON.stringify({
      settings: {downloadDir: this.downloads, btDHT: false, ...settings},
      tasks: typeof tasks === 'function' ? tasks(this) : tasks,
    }));
  }

  async start() {
    this.port = await freePort();
    const env = {...process.env, HOME: this.home, PATH: this.bin + ':' + (process.env.PATH || '/usr/bin:/bin')};
    for (const v of ['http_proxy', 'https_proxy', 'HTTP_PROXY', 'HTTPS_PROXY', 'ALL_PROXY', 'all_proxy',
                     'NO_PROXY', 'no_proxy']) delete env[v];
    env.BRINDLEX_TEST_TRACKERS = ' ';  // no public trackers for magnet links
    // No desktop: no display for a folder chooser program, and a session bus
    // address that leads nowhere, so no portal of the machine's own answers.
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    env.DBUS_SESSION_BUS_ADDRESS = 'unix:path=' + path.join(this.root, 'no-session-bus');
    Object.assign(env, this.extraEnv);
    this.child = new Child([this.binary, '-port', String(this.port)], {env, cwd: this.root});
    await until(async () => {
      if (!this.child.running) throw new Error('program ended: ' + this.child.err);
      try { return (await fetch(this.url('/api/status'))).status === 200; } catch { return false; }
    }, {what: 'the program to answer', timeout: 30000});
    return this;
  }

  url(p = '/') { return `http://127.0.0.1:${this.port}${p}`; }

  // Calls the API the way a second start of the program would (no Origin).
  async api(route, body) {
    const r = await fetch(this.url(route), {method: 'POST', headers: {'Content-Type': 'application/json'},
                                            body: body === undefined ? undefined : JSON.stringify(body)});
    const text = await r.text();
    if (r.status !== 200) throw new Error(`${route}: ${r.status} ${text.trim()}`);
    return (r.headers.get('content-type') || '').includes('json') ? JSON.parse(text) : text;
  }
  status() { return this.api('/api/status'); }
  async task(pred) { return (await this.status()).tasks.find(pred); }

  openedTargets() {
    try { return fs.readFileSync(this.openLog, 'utf8').split('\n').filter(Boolean); } catch { return []; }
  }

  async stop() {
    if (this.child) await this.child.stop();
    fs.rmSync(this.root, {recursive: true, force: true});
  }
}

export const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync', '--disable-quic'];

// The unpacked Chrome extension the build places beside the program.
export function extensionDir() {
  return path.join(path.dirname(binaryPath()), 'extension');
}

// Debian's Chromium with a fresh profile; Playwright never downloads a browser.
// With `extension`, that unpacked extension is loaded (and no other).
export async function launchBrowser({width = 1280, height = 800, extension} = {}) {
  const profile = tempDir('bdx-chromium-');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || which('chromium', ['/usr/bin/chromium']),
    headless: true,
    args: extension
      ? [...CHROMIUM_ARGS, `--disable-extensions-except=${extension}`, `--load-extension=${extension}`]
      : CHROMIUM_ARGS,
    ignoreDefaultArgs: extension ? ['--disable-extensions'] : [],
    viewport: {width, height},
    locale: 'zh-CN',
    timezoneId: 'UTC',
  });
  context.setDefaultTimeout(20000);
  const close = async () => {
    await context.close();
    fs.rmSync(profile, {recursive: true, force: true});
  };
  return {context, close};
}

// A page opened on the instance, with clipboard access and a record of every
// toast it shows (they vanish after a few seconds, the record stays).
export async function openPage(context, inst) {
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], {origin: inst.url('')});
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', e => errors.push(String(e)));
  page.errors = errors;
  await page.addInitScript(() => {
    window.__toastLog = [];
    document.addEventListener('DOMContentLoaded', () => {
      new MutationObserver(muts => {
        for (const m of muts) for (const n of m.addedNodes) {
          if (n.classList && n.classList.contains('toast')) {
            window.__toastLog.push({text: n.textContent, error: n.classList.contains('error')});
          }
        }
      }).observe(document.getElementById('toasts'), {childList: true});
    });
  });
  // BDX_PAGE_FILE serves another version of the page against the same
  // program, to see a test fail on the page it was written against.
  if (process.env.BDX_PAGE_FILE) {
    const html = fs.readFileSync(process.env.BDX_PAGE_FILE);
    await page.route(inst.url('/'), route => route.fulfill({body: html, contentType: 'text/html; charset=utf-8'}));
  }
  await page.goto(inst.url('/'));
  await page.waitForFunction(() => document.getElementById('sb-version').textContent !== '');
  return page;
}

// Runs `fn(inst, page)` with a fresh program and the page open on it in
// `browser`, then checks the page raised no script error; `beforeStart` may
// prepare the instance (its folders, state) before it starts.
export async function withPage(browser, opts, fn, beforeStart) {
  const inst = new Instance(opts);
  if (beforeStart) beforeStart(inst);
  await inst.start();
  let page;
  try {
    page = await openPage(browser.context, inst);
    await fn(inst, page);
    if (page.errors.length) throw new Error('script errors on the page: ' + page.errors.join('; '));
  } finally {
    await page?.close();
    await inst.stop();
  }
}

// The serious and critical findings of an axe-core run over the page as it
// stands (axe's rules include text contrast of 4.5:1).
const axePath = createRequire(import.meta.url).resolve('axe-core/axe.min.js');
export async function axeProblems(page, {include} = {}) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.addScriptTag({path: axePath});
  const r = await page.evaluate(sel => window.axe.run(sel ? document.querySelector(sel) : document,
                                                      {resultTypes: ['violations']}), include || null);
  return r.violations.filter(v => v.impact === 'serious' || v.impact === 'critical')
    .map(v => `${v.id} (${v.impact}): ${v.nodes.slice(0, 3).map(n => n.target.join(' ') + ' — ' + n.failureSummary).join(' | ')}`);
}

export const toasts = page => page.evaluate(() => window.__toastLog.slice());
export async function waitToast(page, text, {error} = {}) {
  return until(async () => (await toasts(page)).find(t => t.text === text && (error === undefined || t.error === error)),
               {what: `toast "${text}"`});
}
export async function clearToasts(page) { await page.evaluate(() => { window.__toastLog.length = 0; }); }

// A single-file torrent (no reachable tracker) for the given content.
export function makeTorrent(name, content, pieceLength = 16384) {
  const pieces = [];
  for (let i = 0; i < content.length; i += pieceLength) {
    pieces.push(crypto.createHash('sha1').update(content.subarray(i, i + pieceLength)).digest());
  }
  const enc = v => {
    if (typeof v === 'number') return Buffer.from(`i${v}e`);
    if (Buffer.isBuffer(v)) return Buffer.concat([Buffer.from(`${v.length}:`), v]);
    if (typeof v === 'string') return enc(Buffer.from(v, 'utf8'));
    const keys = Object.keys(v).sort();
    return Buffer.concat([Buffer.from('d'), ...keys.flatMap(k => [enc(k), enc(v[k])]), Buffer.from('e')]);
  };
  return enc({
    announce: 'http://127.0.0.1:9/announce',
    info: {length: content.length, name, 'piece length': pieceLength, pieces: Buffer.concat(pieces)},
  });
}

// Drops files on the page the way a file manager would.
export async function dropFiles(page, files) {
  const dt = await page.evaluateHandle(list => {
    const d = new DataTransfer();
    for (const f of list) d.items.add(new File([new Uint8Array(f.data)], f.name));
    return d;
  }, files.map(f => ({name: f.name, data: [...f.data]})));
  await page.dispatchEvent('#tablewrap', 'drop', {dataTransfer: dt});
}

// Scripts run by hand (screenshots, benchmarks) start the program too, so they
// run themselves again inside a private network namespace with only loopback
// up; inside it (or under the test runner, which is already inside) they go on.
export function ensureLoopbackNamespace() {
  if (process.env.BDX_LOOPBACK_NS === '1') return;
  const r = spawnSync('unshare', ['--net', '--mount', '--', 'sh', '-c', 'ip link set lo up && exec "$@"', 'sh',
                                  process.execPath, ...process.argv.slice(1)],
                      {stdio: 'inherit', env: {...process.env, BDX_LOOPBACK_NS: '1'}});
  process.exit(r.status == null ? 1 : r.status);
}
