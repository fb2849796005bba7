// A download behind a login, handed over by the Chrome extension in headless
// Chromium. The loopback site gives its file only to the browser that logged
// in: its session cookie, a referrer from its own pages and the user agent it
// logged in with; otherwise it answers 403, or its login page to a range
// request. Logged in, the program fetches the file over 16 connections with
// what the browser handed over, also after a pause, a restart of the program
// and a resume. From a fresh profile the task fails with the message that asks
// the user to log in again, and no byte of the login page lands in a file.
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import {after, before, test} from 'node:test';
import assert from 'node:assert/strict';
import {Instance, bytes, extensionDir, launchBrowser, openPage, sha256, until} from './support/harness.mjs';

const SESSION_EXPIRED = '登录信息已失效，请在浏览器中重新下载';
const NAME = 'session-report.bin';
const file = bytes(8 * 1024 * 1024 + 333, 23);
const LOGIN_PAGE = '<!doctype html><meta charset="utf-8"><title>login</title><form action="/login" method="post">' +
                   '<button id="login">log in</button></form>';
const T = 180000;

// The site. Sessions remember the user agent they logged in with.
class Site {
  constructor() {
    this.sessions = new Map();
    this.fileRequests = [];  // what each request for the file carried
  }
  async start() {
    this.server = http.createServer((req, res) => this.answer(req, res));
    await new Promise(r => this.server.listen(0, '127.0.0.1', r));
    this.origin = `http://127.0.0.1:${this.server.address().port}`;
    return this;
  }
  stop() {
    this.server.closeAllConnections();
    return new Promise(r => this.server.close(r));
  }
  session(req) {
    const m = /(?:^|;\s*)sid=([0-9a-f]+)/.exec(req.headers.cookie || '');
    const s = m && this.sessions.get(m[1]);
    return s && s.agent === req.headers['user-agent'] ? s : null;
  }
  answer(req, res) {
    const url = new URL(req.url, this.origin);
    if (url.pathname === '/login' && req.method === 'POST') {
      const sid = crypto.randomBytes(16).toString('hex');
      this.sessions.set(sid, {agent: req.headers['user-agent']});
      res.writeHead(303, {'Set-Cookie': `sid=${sid}; Path=/; HttpOnly; SameSite=Lax`, Location: '/files'});
      return res.end();
    }
    if (url.pathname === '/login') {
      res.writeHead(200, {'Content-Type': 'text/html; charset=utf-8'});
      return res.end(LOGIN_PAGE);
    }
    if (url.pathname === '/files') {
      // The page is open to all; the file behind its link is not. The link
      // has no name of its own: the page names the file.
      res.writeHead(200, {'Content-Type': 'text/html; charset=utf-8'});
      return res.end(`<!doctype html><meta charset="utf-8"><title>files</title>
<a id="dl" href="/get?id=7" download="${NAME}">report</a>`);
    }
    if (url.pathname === '/get') return this.serveFile(req, res);
    res.writeHead(404);
    res.end();
  }
  serveFile(req, res) {
    const range = /^bytes=(\d+)-(\d*)$/.exec(req.headers.range || '');
    this.fileRequests.push({cookie: req.headers.cookie || '', referer: req.headers.referer || '',
                            agent: req.headers['user-agent'] || '', range: req.headers.range || ''});
    const ok = this.session(req) && (req.headers.referer || '').startsWith(this.origin + '/');
    if (!ok) {
      if (!range) {
        res.writeHead(403, {'Content-Type': 'text/plain'});
        return res.end('forbidden');
      }
      res.writeHead(200, {'Content-Type': 'text/html; charset=utf-8', 'Content-Length': Buffer.byteLength(LOGIN_PAGE)});
      return res.end(LOGIN_PAGE);
    }
    let start = 0, end = file.length - 1;
    if (range) {
      start = Number(range[1]);
      if (range[2] !== '') end = Math.min(Number(range[2]), file.length - 1);
      res.writeHead(206, {'Content-Type': 'application/octet-stream', 'Content-Length': end - start + 1,
                          'Content-Range': `bytes ${start}-${end}/${file.length}`, 'Accept-Ranges': 'bytes'});
    } else {
      res.writeHead(200, {'Content-Type': 'application/octet-stream', 'Content-Length': file.length,
                          'Accept-Ranges': 'bytes'});
    }
    // 8 KiB every 100 ms per connection: the browser's own download is still
    // running when the extension looks at it, and the program's takes a while.
    let pos = start;
    const timer = setInterval(() => {
      if (res.destroyed) return clearInterval(timer);
      const next = Math.min(pos + 8192, end + 1);
      res.write(file.subarray(pos, next));
      pos = next;
      if (pos > end) {
        clearInterval(timer);
        res.end();
      }
    }, 100);
    res.on('close', () => clearInterval(timer));
  }
}

let site;
before(async () => { site = await new Site().start(); });
after(async () => { await site?.stop(); });

// The extension's service worker in `browser`, with the program's port set.
async function extensionWorker(browser, port) {
  let w = browser.context.serviceWorkers().find(x => x.url().startsWith('chrome-extension://'));
  if (!w) w = await browser.context.waitForEvent('serviceworker', {timeout: 20000});
  await w.evaluate(p => chrome.storage.local.set({port: p}), port);
  return w;
}

// The program stopped and started again on the same folders (a new port).
async function restart(inst) {
  await inst.child.stop();
  await inst.start();
}

const api = (inst, route, body) => inst.api(route, body);
const waitTask = (inst, id, pred, what, timeout = 60000) =>
  until(async () => {
    const t = await inst.task(x => x.id === id);
    return t && pred(t) && t;
  }, {what, timeout});

test('a download behind a login completes with the browser\'s session, across a pause and a restart', {timeout: T},
     async () => {
  const inst = await new Instance().start();
  const browser = await launchBrowser({extension: extensionDir()});
  try {
    const worker = await extensionWorker(browser, inst.port);
    const page = await browser.context.newPage();
    await page.goto(site.origin + '/login');
    await Promise.all([page.waitForURL(site.origin + '/files'), page.click('#login')]);
    const agent = await page.evaluate(() => navigator.userAgent);

    // The browser names its downloads itself, as it does for a user (the test
    // driver would otherwise give them names of its own).
    const cdp = await browser.context.newCDPSession(page);
    const saved = fs.mkdtempSync(path.join(os.tmpdir(), 'bdx-browser-dl-'));
    await cdp.send('Browser.setDownloadBehavior', {behavior: 'allow', downloadPath: saved});
    await page.click('#dl');

    const task = await until(() => inst.task(t => t.url === site.origin + '/get?id=7'), {what: 'the task'});
    // The browser gave its own download up.
    await until(async () => (await worker.evaluate(() => chrome.downloads.search({}))).length === 0,
                {what: 'the browser to drop its download'});
    assert.deepEqual(fs.readdirSync(saved).filter(n => !n.endsWith('.crdownload')), []);
    fs.rmSync(saved, {recursive: true, force: true});
    assert.equal(task.session, true);
    assert.equal(task.conns, 16);
    await waitTask(inst, task.id, t => t.downloaded > 0, 'some progress');
    await api(inst, '/api/pause', {id: task.id});
    await waitTask(inst, task.id, t => t.status === 'paused', 'the pause');

    // The session is in the private state file, and nowhere the page reads.
    const stateFile = path.join(inst.app, 'valtrune-state.json');
    assert.equal(fs.statSync(stateFile).mode & 0o777, 0o600);
    const rec = JSON.parse(fs.readFileSync(stateFile, 'utf8')).tasks.find(t => t.id === task.id);
    assert.match(rec.cookie, /^sid=[0-9a-f]{32}$/);
    assert.equal(rec.referer, site.origin + '/files');
    assert.equal(rec.userAgent, agent);
    assert.equal(rec.browserFilename, NAME);
    assert.equal(rec.segments.length, 16);
    const sid = rec.cookie.slice(4);
    assert.ok(!JSON.stringify(await inst.status()).includes(sid), 'no cookie in the status');
    assert.ok(!JSON.stringify(await api(inst, '/api/exportlinks', {})).includes(sid), 'no cookie in the exported links');
    // The properties say that the task has a session, and nothing more.
    const ui = await openPage(browser.context, inst);
    await ui.locator(`#rows .tr[data-id="${task.id}"]`).click({button: 'right'});
    await ui.locator('#menu .mi', {hasText: '属性'}).click();
    const props = Object.fromEntries(await ui.$$eval('#props-kv > .pk', ks => ks.map(k => [k.textContent, k.nextElementSibling.textContent])));
    assert.equal(props['浏览器会话'], '已附带浏览器的登录信息（Cookie 不显示）');
    assert.ok(!(await ui.textContent('body')).includes(sid));
    await ui.close();

    await restart(inst);
    await api(inst, '/api/resume', {id: task.id});
    const done = await waitTask(inst, task.id, t => t.status === 'done', 'the download to finish', 120000);
    assert.equal(done.filename, NAME, 'the browser\'s name, the link has none');
    assert.equal(sha256(fs.readFileSync(path.join(inst.downloads, NAME))), sha256(file));

    // Every request of the program looked like the logged-in browser.
    const mine = site.fileRequests.filter(r => r.agent === agent && r.cookie.includes(sid));
    const ranges = new Set(mine.map(r => r.range));
    assert.ok(ranges.has('bytes=0-0'), 'the probe carried the session');
    assert.ok(ranges.size >= 17, `the probe and 16 segments, then the resumed ones (saw ${ranges.size})`);
    const strangers = site.fileRequests.filter(r => !(r.agent === agent && r.cookie.includes(sid) &&
                                                        r.referer === site.origin + '/files'));
    assert.deepEqual(strangers, [], 'no request without the whole session');
    await page.close();
  } catch (e) {
    // What the program said before it went away, if it did.
    if (inst.child && !inst.child.running) e.message += '\nprogram ended: ' + inst.child.err.slice(-4000);
    throw e;
  } finally {
    await browser.close();
    await inst.stop();
  }
});

test('from a fresh profile the task fails and asks to log in again, with no page in the file', {timeout: T},
     async () => {
  const inst = await new Instance().start();
  const browser = await launchBrowser({extension: extensionDir()});
  try {
    const worker = await extensionWorker(browser, inst.port);
    const page = await browser.context.newPage();
    await page.goto(site.origin + '/files');
    // The browser itself is refused (403), so it never has a download to hand
    // over; the link goes over by the context menu's action instead.
    const link = await page.$eval('#dl', a => a.href);
    await worker.evaluate(([l, p]) => downloadLink(l, p), [link, page.url()]);
    const task = await until(() => inst.task(t => t.url === link), {what: 'the task'});
    const failed = await waitTask(inst, task.id, t => t.status === 'failed', 'the failure');
    assert.equal(failed.err, SESSION_EXPIRED);
    assert.equal(failed.retry, 0, 'no automatic retry: only the browser can log in');
    assert.notEqual(failed.session, true, 'a fresh profile has no cookies to hand over');
    for (const name of fs.readdirSync(inst.downloads)) {
      assert.ok(!fs.readFileSync(path.join(inst.downloads, name)).includes('<form'), `login page in ${name}`);
    }
    assert.ok(!fs.existsSync(path.join(inst.downloads, 'get')), 'no finished file');
    await page.close();
  } finally {
    await browser.close();
    await inst.stop();
  }
});

// What the extension makes of what the browser knows, on the shared file
// itself (no browser needed).
test('what the extension hands over with a link', async () => {
  const {default: vm} = await import('node:vm');
  const ctx = vm.createContext({URL});
  vm.runInContext(fs.readFileSync(path.join(extensionDir(), 'lib.js'), 'utf8') +
                  '\nthis.context = bdxContext; this.base = bdxBaseName;', ctx);
  const plain = v => JSON.parse(JSON.stringify(v));
  assert.deepEqual(plain(ctx.context({
    cookies: [{name: 'a', value: '1', path: '/'}, {name: 'b', value: 'x y', path: '/files'},
              {name: 'a', value: '1', path: '/'}, {name: 'bad;', value: '1'}, {name: 'c', value: 'line\nbreak'}],
    referrer: 'https://site.example/files?x=1', userAgent: 'UA/1', filename: 'C:\\Users\\me\\Downloads\\r.bin',
  })), {cookie: 'b=x y; a=1', referer: 'https://site.example/files?x=1', userAgent: 'UA/1', filename: 'r.bin'});
  // Nothing known, nothing sent; a referrer that is no web page stays home.
  assert.deepEqual(plain(ctx.context({cookies: [], referrer: 'about:blank', userAgent: '', filename: ''})), {});
  assert.deepEqual(plain(ctx.context({referrer: 'chrome://newtab/'})), {});
  assert.equal(ctx.base('/home/me/Downloads/a.zip'), 'a.zip');
  assert.equal(ctx.base(''), '');
});
