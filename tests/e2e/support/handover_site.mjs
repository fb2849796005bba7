// The site the hand-over tests download from, in both browsers: a site on
// 127.0.0.1 that serves its files only to its logged-in browser (the session
// cookie, a referrer from its own pages, the user agent it logged in with),
// and its download server ("CDN") on 127.0.0.2, another host, that serves
// links the site signs for a short time. Every request either host sees is
// logged with its method, cookie, referrer and range, so a test can tell who
// asked for what. `settle` and `filesOnce` check that no file was lost or
// doubled between the browser's folder and the program's.
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import {bytes, sha256, sleep, until} from './harness.mjs';

export const SMALL_NAME = '小文件 10KB.txt';

// What each path serves: its bytes, its name, how it is sent.
//   slow: bytes per 50 ms per connection (0: at once); ranges: answers Range;
//   length: sends Content-Length.
const FILES = {
  '/small.txt': {data: bytes(10 * 1024, 31), name: SMALL_NAME, slow: 0, ranges: true, length: true},
  '/mid.bin': {data: bytes(3 * 1024 * 1024, 32), name: 'mid 3MiB.bin', slow: 0, ranges: true, length: true},
  '/big.bin': {data: bytes(1024 * 1024 + 77, 33), name: 'big.bin', slow: 16384, ranges: true, length: true},
  '/noresume.bin': {data: bytes(400 * 1024, 34), name: 'noresume.bin', slow: 16384, ranges: false, length: true},
  '/unknown.txt': {data: bytes(10 * 1024, 35), name: 'unknown.txt', slow: 1024, ranges: true, length: false},
  '/once': {data: bytes(300 * 1024, 36), name: 'once.bin', slow: 16384, ranges: true, length: true},
  '/export': {data: Buffer.from('id,name\n' + Array.from({length: 3000}, (_, i) => `${i},row ${i}`).join('\n')),
              name: 'export.csv', slow: 2048, ranges: false, length: true},
  '/signed.bin': {data: bytes(1536 * 1024 + 5, 37), name: 'signed.bin', slow: 16384, ranges: true, length: true},
  '/ref.bin': {data: bytes(20 * 1024, 38), name: 'ref.bin', slow: 0, ranges: true, length: true},
};
export const fileOf = p => FILES[p];

const LOGIN_PAGE = '<!doctype html><meta charset="utf-8"><title>login</title><form action="/login" method="post">' +
                   '<button id="login">log in</button></form>';

export class HandoverSite {
  constructor() {
    this.sessions = new Map();
    this.log = [];
    this.onceUsed = new Set();
    this.signLifetimeMs = 60000;
  }

  async start() {
    this.site = http.createServer((req, res) => this.answerSite(req, res));
    this.cdn = http.createServer((req, res) => this.answerCdn(req, res));
    await new Promise(r => this.site.listen(0, '127.0.0.1', r));
    await new Promise(r => this.cdn.listen(0, '127.0.0.2', r));
    this.origin = `http://127.0.0.1:${this.site.address().port}`;
    this.cdnOrigin = `http://127.0.0.2:${this.cdn.address().port}`;
    this.secret = crypto.randomBytes(8).toString('hex');
    return this;
  }
  async stop() {
    for (const s of [this.site, this.cdn]) {
      s.closeAllConnections();
      await new Promise(r => s.close(r));
    }
  }

  // The page with every link; `?ref=REFSECRET&session=abc` is what a
  // browser must never send to another host.
  get page() { return `${this.origin}/files?ref=REFSECRET&session=abc`; }
  requests(pred = () => true) { return this.log.filter(pred); }
  clearLog() { this.log.length = 0; }
  logOutAll() { this.sessions.clear(); }

  note(host, req) {
    const u = new URL(req.url, 'http://x');
    this.log.push({host, method: req.method, path: u.pathname, url: req.url, cookie: req.headers.cookie || '',
                   referer: req.headers.referer || '', agent: req.headers['user-agent'] || '',
                   range: req.headers.range || '', at: Date.now()});
  }
  session(req) {
    const m = /(?:^|;\s*)sid=([0-9a-f]+)/.exec(req.headers.cookie || '');
    const s = m && this.sessions.get(m[1]);
    return s && s.agent === req.headers['user-agent'] ? s : null;
  }
  sign(p) {
    const exp = Date.now() + this.signLifetimeMs;
    const sig = crypto.createHmac('sha256', this.secret).update(`${p}:${exp}`).digest('hex').slice(0, 16);
    return `${this.cdnOrigin}${p}?exp=${exp}&sig=${sig}`;
  }

  answerSite(req, res) {
    this.note('site', req);
    const url = new URL(req.url, this.origin);
    if (url.pathname === '/login' && req.method === 'POST') {
      const sid = crypto.randomBytes(16).toString('hex');
      this.sessions.set(sid, {agent: req.headers['user-agent']});
      res.writeHead(303, {'Set-Cookie': `sid=${sid}; Path=/; HttpOnly; SameSite=Lax`, Location: '/files?ref=REFSECRET&session=abc'});
      return res.end();
    }
    if (url.pathname === '/login') return this.html(res, LOGIN_PAGE);
    if (url.pathname === '/files') return this.html(res, this.filesPage());
    // Everything below is for the logged-in browser coming from the site's pages.
    const ok = this.session(req) && (req.headers.referer || '').startsWith(this.origin + '/');
    if (!ok) {
      res.writeHead(403, {'Content-Type': 'text/plain'});
      return res.end('forbidden');
    }
    if (url.pathname === '/export') {
      if (req.method !== 'POST') {
        res.writeHead(405, {Allow: 'POST', 'Content-Type': 'text/plain'});
        return res.end('POST only');
      }
      req.resume();
      return req.on('end', () => this.serve(req, res, '/export'));
    }
    if (url.pathname === '/dl') {
      res.writeHead(302, {Location: this.sign('/signed.bin'), 'Content-Type': 'text/plain'});
      return res.end('moved');
    }
    if (url.pathname === '/once') {
      const t = url.searchParams.get('t') || '';
      if (this.onceUsed.has(t)) {
        res.writeHead(403, {'Content-Type': 'text/plain'});
        return res.end('used up');
      }
      this.onceUsed.add(t);
    }
    if (FILES[url.pathname] && url.pathname !== '/signed.bin') return this.serve(req, res, url.pathname);
    res.writeHead(404);
    res.end();
  }

  answerCdn(req, res) {
    this.note('cdn', req);
    const url = new URL(req.url, this.cdnOrigin);
    if (url.pathname === '/signed.bin') {
      const exp = Number(url.searchParams.get('exp'));
      const want = crypto.createHmac('sha256', this.secret).update(`${url.pathname}:${exp}`).digest('hex').slice(0, 16);
      if (url.searchParams.get('sig') !== want || !(exp > Date.now())) {
        res.writeHead(403, {'Content-Type': 'text/plain'});
        return res.end('expired');
      }
      return this.serve(req, res, '/signed.bin');
    }
    if (url.pathname === '/ref.bin') return this.serve(req, res, '/ref.bin');
    res.writeHead(404);
    res.end();
  }

  html(res, body) {
    res.writeHead(200, {'Content-Type': 'text/html; charset=utf-8'});
    res.end(body);
  }

  filesPage() {
    const cdn = this.cdnOrigin;
    return `<!doctype html><meta charset="utf-8"><title>files</title>
<form id="export" method="post" action="/export"><input type="hidden" name="what" value="all"><button id="export-btn">导出</button></form>
<a id="small" href="/small.txt">small</a>
<a id="mid" href="/mid.bin">mid</a>
<a id="big" href="/big.bin">big</a>
<a id="noresume" href="/noresume.bin">noresume</a>
<a id="unknown" href="/unknown.txt">unknown</a>
<a id="once" href="/once?t=${crypto.randomBytes(6).toString('hex')}">once</a>
<a id="cdn" href="/dl?id=7">cdn</a>
<a id="cross" href="${cdn}/ref.bin?x=1">cross</a>
<a id="noref" href="${cdn}/ref.bin?x=2" referrerpolicy="no-referrer">noref</a>
<a id="same" href="/small.txt?x=3">same</a>`;
  }

  serve(req, res, p) {
    const f = FILES[p];
    const total = f.data.length;
    const range = f.ranges && /^bytes=(\d+)-(\d*)$/.exec(req.headers.range || '');
    let start = 0, end = total - 1;
    const head = {'Content-Type': p === '/export' ? 'text/csv' : 'application/octet-stream',
                  'Content-Disposition': `attachment; filename*=UTF-8''${encodeURIComponent(f.name)}`};
    if (f.ranges) head['Accept-Ranges'] = 'bytes';
    if (range) {
      start = Number(range[1]);
      if (range[2] !== '') end = Math.min(Number(range[2]), total - 1);
      head['Content-Range'] = `bytes ${start}-${end}/${total}`;
    }
    // A file sent without its length names it only in a range's answer.
    if (f.length || range) head['Content-Length'] = end - start + 1;
    res.writeHead(range ? 206 : 200, head);
    if (!f.slow || (range && end === start)) return res.end(f.data.subarray(start, end + 1));
    let pos = start;
    const timer = setInterval(() => {
      if (res.destroyed) return clearInterval(timer);
      const next = Math.min(pos + f.slow, end + 1);
      res.write(f.data.subarray(pos, next));
      pos = next;
      if (pos > end) {
        clearInterval(timer);
        res.end();
      }
    }, 50);
    res.on('close', () => clearInterval(timer));
  }
}

// The complete files in `dir` (partial ones of either program left out), by name.
export function completeFiles(dir) {
  const out = new Map();
  for (const name of fs.existsSync(dir) ? fs.readdirSync(dir) : []) {
    if (/\.(crdownload|part|vtpart)$/.test(name) || name.startsWith('.')) continue;
    const p = path.join(dir, name);
    if (fs.statSync(p).isFile()) out.set(name, sha256(fs.readFileSync(p)));
  }
  return out;
}

// Every file of `paths` exists exactly once in the folders, whole, and no
// other file does: none lost, none doubled (a second copy under a numbered name).
export function assertFilesOnce(assert, dirs, paths) {
  const all = [];
  for (const d of new Set(dirs)) for (const [name, sum] of completeFiles(d)) all.push({dir: d, name, sum});
  const want = paths.map(p => sha256(FILES[p].data));
  const copies = want.map(sum => all.filter(f => f.sum === sum));
  for (const [i, p] of paths.entries()) {
    assert.equal(copies[i].length, 1, `${p}: ${copies[i].length} whole copies (${JSON.stringify(all)})`);
  }
  assert.equal(all.length, paths.length, `only the downloaded files: ${JSON.stringify(all)}`);
}

// Waits until neither the browser nor the program has a download running.
export async function settle({browserBusy, programBusy, what = 'the downloads to end', timeout = 60000}) {
  await until(async () => !(await browserBusy()) && !(await programBusy()), {what, timeout, interval: 200});
  await sleep(300);
  await until(async () => !(await browserBusy()) && !(await programBusy()), {what, timeout, interval: 200});
}
