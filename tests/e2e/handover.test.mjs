// The browser's hand-over in headless Chromium, with the Chrome extension as
// the build places it, against a site that logs every request (method,
// cookie, referrer) and serves only its logged-in browser, and its download
// server on another host. Each case is a way a user used to lose a file or get
// it twice: the browser keeps its download until the program has it, and
// every file ends up exactly once, in the browser's folder or the program's.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, test} from 'node:test';
import assert from 'node:assert/strict';
import {Instance, extensionDir, launchBrowser, openPage, sleep, tempDir, until} from './support/harness.mjs';
import {HandoverSite, assertFilesOnce, completeFiles, fileOf, settle} from './support/handover_site.mjs';

const T = 120000;
let site, browser, page, cdp;

before(async () => {
  site = await new HandoverSite().start();
  browser = await launchBrowser({extension: extensionDir()});
  page = await browser.context.newPage();
  await page.goto(site.origin + '/login');
  await Promise.all([page.waitForURL(/\/files/), page.click('#login')]);
  cdp = await browser.context.newCDPSession(page);
});
after(async () => {
  await browser?.close();
  await site?.stop();
});

// Chromium's extension ID from the manifest's public key: the first 128 bits
// of the key's SHA-256, each hexadecimal digit written as a letter a-p.
const KEY = JSON.parse(fs.readFileSync(path.join(extensionDir(), 'manifest.json'), 'utf8')).key;
const EXT_ORIGIN = 'chrome-extension://' + [...crypto.createHash('sha256').update(Buffer.from(KEY, 'base64')).digest('hex')
  .slice(0, 32)].map(c => String.fromCharCode(97 + parseInt(c, 16))).join('');
async function worker() {
  let w = browser.context.serviceWorkers().find(x => x.url().startsWith('chrome-extension://'));
  if (!w) w = await browser.context.waitForEvent('serviceworker', {timeout: 20000});
  return w;
}
const inWorker = async (fn, arg) => (await worker()).evaluate(fn, arg);

// A fresh start for one case: the extension's options, its memory of
// notifications and hand-overs, the browser's list, the site's log, and the
// browser saving into `folder` by its own naming, as for a user.
async function prepare(port, folder, options = {}) {
  await inWorker(async o => {
    await chrome.storage.local.clear();
    await chrome.storage.local.set(o);
    await chrome.downloads.erase({});
    globalThis.__notes = [];
    globalThis.notify = m => globalThis.__notes.push(m);
    globalThis.__changes = [];
    if (!globalThis.__watching) {
      globalThis.__watching = true;
      chrome.downloads.onChanged.addListener(d => globalThis.__changes.push(d));
    }
  }, {port, ...options});
  await cdp.send('Browser.setDownloadBehavior', {behavior: 'allow', downloadPath: folder});
  site.clearLog();
  await page.goto(site.page);
}
const notes = () => inWorker(() => globalThis.__notes);
const recent = async () => (await inWorker(() => chrome.storage.local.get('recent'))).recent || [];
const browserList = () => inWorker(() => chrome.downloads.search({}));

// Clicks a link of the page under a link of its own (no cache, no earlier download of it).
let clicks = 0;
async function click(selector) {
  const link = await page.$eval(selector, (a, n) => {
    if (a.localName === 'a') {
      const u = new URL(a.href);
      u.searchParams.set('n', String(n));
      a.href = u.href;
      return a.href;
    }
    return a.form.action;
  }, ++clicks);
  await page.click(selector);
  return link;
}

async function settled(inst, what) {
  await settle({
    what,
    browserBusy: async () => (await browserList()).some(d => d.state === 'in_progress'),
    programBusy: async () => !inst.child.running ? false
      : (await inst.status()).tasks.some(t => ['queued', 'downloading', 'retrying'].includes(t.status)),
  });
}

async function withProgram(settings, fn) {
  const inst = await new Instance({settings: {retryTimes: 0, ...settings}}).start();
  const folder = tempDir('bdx-browser-dl-');
  try {
    await fn(inst, folder);
  } finally {
    if (inst.child.running) inst.child.proc.kill('SIGCONT');
    await inst.stop();
    fs.rmSync(folder, {recursive: true, force: true});
  }
}

test('a download that a form posts stays with the browser: the program never asks for it', {timeout: T}, async () => {
  await withProgram({}, async (inst, folder) => {
    await prepare(inst.port, folder);
    await click('#export-btn');
    await until(async () => (await browserList()).length > 0, {what: 'the browser\'s download'});
    await settled(inst, 'the export');
    assertFilesOnce(assert, [folder, inst.downloads], ['/export']);
    assert.deepEqual((await inst.status()).tasks, []);
    assert.deepEqual(site.requests(r => r.path === '/export').map(r => r.method), ['POST'], 'only the browser\'s POST');
    assert.equal((await recent())[0].reason, '由表单提交的下载只有浏览器能完成');
    assert.deepEqual(await notes(), [], 'the extension\'s own rule needs no notification');
  });
});

test('with the program not running, the browser\'s download runs untouched (also from a server that cannot resume), ' +
     'and one notification says why', {timeout: T}, async () => {
  await withProgram({}, async (inst, folder) => {
    const port = inst.port;
    await inst.child.stop();
    await prepare(port, folder);
    await click('#noresume');
    await click('#big');
    await until(async () => (await browserList()).length === 2, {what: 'both downloads'});
    await settled(inst, 'the browser\'s downloads');
    assertFilesOnce(assert, [folder], ['/noresume.bin', '/big.bin']);
    const changes = await inWorker(() => globalThis.__changes);
    assert.ok(!changes.some(c => c.paused), 'never paused');
    for (const p of ['/noresume.bin', '/big.bin']) {
      assert.equal(site.requests(r => r.path === p).length, 1, `${p}: asked for once, by the browser`);
    }
    assert.equal((await browserList()).length, 2, 'nothing started again');
    const said = await notes();
    assert.equal(said.length, 1, `once for the cause, not per file: ${JSON.stringify(said)}`);
    assert.match(said[0], /未能连接到 Brindlex（端口 \d+）/);
    assert.deepEqual((await recent()).map(r => r.taken), [false, false]);
  });
});

test('downloads the browser finishes first stay the browser\'s: none twice, no entry erased while its file exists',
     {timeout: T}, async () => {
  await withProgram({}, async inst => {
    // Both save into one folder, as a user's often do.
    await prepare(inst.port, inst.downloads);
    for (const [selector, p] of [['#small', '/small.txt'], ['#mid', '/mid.bin'], ['#small', '/small.txt'],
                                 ['#mid', '/mid.bin'], ['#small', '/small.txt'], ['#mid', '/mid.bin']]) {
      await click(selector);
      await until(async () => (await browserList()).length > 0, {what: `the browser's download of ${p}`});
      await settled(inst, p);
      assertFilesOnce(assert, [inst.downloads], [p]);
      const [name] = completeFiles(inst.downloads).keys();
      assert.equal(name, fileOf(p).name, 'under its own name, not a numbered second one');
      // Whichever kept it, the browser's list agrees.
      const [entry] = await browserList();
      const program = (await inst.status()).tasks.filter(t => t.status === 'done');
      if (program.length) assert.equal(entry, undefined, `${p}: taken, and gone from the browser's list`);
      else assert.equal(entry && entry.state === 'complete' && entry.exists, true, `${p}: the browser's own, listed`);
      // The next round starts empty.
      await inst.api('/api/clearcompleted', {});
      for (const n of fs.readdirSync(inst.downloads)) fs.rmSync(path.join(inst.downloads, n));
      await inWorker(() => chrome.downloads.erase({}));
    }
  });
});

test('a single-use link stays with the browser, and the program says why it left it', {timeout: T}, async () => {
  await withProgram({}, async (inst, folder) => {
    await prepare(inst.port, folder);
    await click('#once');
    await until(async () => (await browserList()).length > 0, {what: 'the browser\'s download'});
    await settled(inst, 'the browser\'s download');
    assertFilesOnce(assert, [folder, inst.downloads], ['/once']);
    assert.deepEqual((await inst.status()).tasks, []);
    const asked = site.requests(r => r.path === '/once');
    assert.deepEqual(asked.map(r => r.range), ['', 'bytes=0-0'], 'the browser\'s download, then only the probe');
    const [said] = await notes();
    assert.equal(said, '下载留在浏览器中：网站不接受转交给 Brindlex 的登录信息');
  });
});

test('an expired download-server link is renewed from the site\'s own link with the session, and finishes',
     {timeout: T}, async () => {
  // Two connections: the download takes long enough to pause it halfway.
  await withProgram({defaultConns: 2}, async (inst, folder) => {
    site.signLifetimeMs = 5000;
    try {
      await prepare(inst.port, folder);
      await click('#cdn');
      const task = await until(() => inst.task(t => t.url.startsWith(site.cdnOrigin)), {what: 'the task'});
      await until(async () => (await inst.task(t => t.id === task.id)).downloaded > 100 * 1024, {what: 'progress'});
      await inst.api('/api/pause', {id: task.id});
      const exp = Number(new URL(task.url).searchParams.get('exp'));
      await sleep(Math.max(0, exp - Date.now()) + 300);
      site.clearLog();
      await inst.api('/api/resume', {id: task.id});
      const done = await until(async () => {
        const t = await inst.task(x => x.id === task.id);
        assert.notEqual(t.status, 'failed', t.err);
        return t.status === 'done' && t;
      }, {what: 'the download to finish', timeout: 60000});
      assert.notEqual(done.url, task.url, 'a fresh link');
      await settled(inst, 'everything');
      assertFilesOnce(assert, [folder, inst.downloads], ['/signed.bin']);
      // The site was asked with the session and its own page as the referrer;
      // its download server never got the cookie, and of the page only its origin.
      const renewal = site.requests(r => r.host === 'site' && r.path === '/dl');
      assert.equal(renewal.length, 1, JSON.stringify(site.log));
      assert.match(renewal[0].cookie, /sid=[0-9a-f]{32}/);
      assert.equal(renewal[0].referer, site.page);
      const cdn = site.requests(r => r.host === 'cdn');
      assert.ok(cdn.length > 0);
      for (const r of cdn) {
        assert.equal(r.cookie, '', 'no cookie for the download server');
        assert.equal(r.referer, site.origin + '/', 'only the origin leaves the site');
      }
      const rec = JSON.parse(fs.readFileSync(inst.stateFile, 'utf8')).tasks.find(t => t.id === task.id);
      assert.match(rec.sourceUrl, /\/dl\?id=7/);
      assert.equal(rec.sourceReferer, site.page);
      assert.equal(rec.referer, site.origin + '/');
    } finally {
      site.signLifetimeMs = 60000;
    }
  });
});

test('a size the browser does not know is decided by the program\'s probe, against the same minimum', {timeout: T},
     async () => {
  await withProgram({}, async (inst, folder) => {
    await prepare(inst.port, folder, {minSize: 1024 * 1024});
    await click('#unknown');
    await until(async () => (await browserList()).length > 0, {what: 'the browser\'s download'});
    await until(async () => (await recent()).length > 0 || (await inst.status()).tasks.length > 0,
                {what: 'the program\'s answer'});
    await settled(inst, 'the browser\'s download');
    // The browser had no size to go by (the file comes without a length); the
    // program's probe saw one.
    assert.deepEqual(site.requests(r => r.path === '/unknown.txt').map(r => r.range), ['', 'bytes=0-0']);
    assertFilesOnce(assert, [folder, inst.downloads], ['/unknown.txt']);
    assert.deepEqual((await inst.status()).tasks, []);
    assert.equal((await recent())[0].reason, '文件小于扩展设置的最小大小（10.00 KB）');
    assert.deepEqual(await notes(), [], 'the user\'s own minimum needs no notification');
  });
});

test('a program that freezes past the wait: the browser keeps its file, and the program, woken, adds nothing',
     {timeout: T}, async () => {
  await withProgram({}, async (inst, folder) => {
    await prepare(inst.port, folder);
    inst.child.proc.kill('SIGSTOP');
    await click('#big');
    await until(async () => (await browserList()).length > 0, {what: 'the browser\'s download'});
    // Longer than the extension waits for an answer.
    await sleep(8000);
    inst.child.proc.kill('SIGCONT');
    await settled(inst, 'the browser\'s download');
    await sleep(1500);
    assert.deepEqual((await inst.status()).tasks, [], 'nothing added once awake');
    assertFilesOnce(assert, [folder, inst.downloads], ['/big.bin']);
    assert.deepEqual(site.requests(r => r.path === '/big.bin').map(r => r.range), [''], 'the browser\'s request alone');
  });
});

test('the toolbar button: the state, the pause, the site\'s exclusion and the last hand-overs; the program\'s ' +
     'settings say the extension connected', {timeout: T}, async () => {
  await withProgram({}, async (inst, folder) => {
    await prepare(inst.port, folder);
    const popup = await browser.context.newPage();
    await popup.goto(`${EXT_ORIGIN}/popup.html`);
    await until(async () => (await popup.textContent('#state')).startsWith('已连接'), {what: 'the state'});
    assert.equal(await popup.textContent('#state'), `已连接：Brindlex v2.0.8（端口 ${inst.port}）`);
    await popup.click('#toggle');
    await until(async () => (await popup.textContent('#state')).startsWith('已暂停接管'), {what: 'paused'});
    assert.equal((await inWorker(() => chrome.storage.local.get('enabled'))).enabled, false);
    assert.equal(await popup.textContent('#toggle'), '恢复接管');
    await popup.click('#toggle');
    await until(async () => (await popup.textContent('#state')).startsWith('已连接'), {what: 'running again'});

    // This site's downloads go to the browser from now on.
    assert.equal(await popup.textContent('#site'), '这个网站的下载交给浏览器');
    await popup.click('#site');
    await until(async () => (await popup.textContent('#site')) === '恢复接管这个网站', {what: 'the exclusion'});
    assert.deepEqual((await inWorker(() => chrome.storage.local.get('excluded'))).excluded, ['127.0.0.1']);
    await page.bringToFront();
    await click('#big');
    await until(async () => (await popup.textContent('#recent')).includes('留在浏览器：这个网站的下载设为交给浏览器'),
                {what: 'the popup to list it'});
    await settled(inst, 'the browser\'s download');
    assert.deepEqual((await inst.status()).tasks, []);
    assertFilesOnce(assert, [folder, inst.downloads], ['/big.bin']);
    await popup.bringToFront();
    await popup.click('#site');
    await until(async () => (await inWorker(() => chrome.storage.local.get('excluded'))).excluded.length === 0,
                {what: 'the site let in again'});
    await popup.close();

    // The program's settings say the extension has connected.
    const ui = await openPage(browser.context, inst);
    await ui.click('#t-settings');
    await ui.click('#snav button[data-page=takeover]');
    assert.match(await ui.textContent('#assoc-card'), /浏览器下载：扩展已连接（最近一次：Chrome\/Edge \d{4}/);
    await ui.close();
  });
});

test('the link menu sends the referrer the browser\'s policy gives, never the page\'s secrets to another host',
     {timeout: T}, async () => {
  await withProgram({}, async (inst, folder) => {
    await prepare(inst.port, folder);
    const cases = [
      ['#cross', site.origin + '/'],  // another host: the origin only
      ['#noref', undefined],          // the link says no-referrer
      ['#same', site.page],           // the site itself: the whole page
    ];
    for (const [selector, want] of cases) {
      const link = await page.$eval(selector, a => a.href);
      await page.click(selector, {button: 'right'});
      await sleep(200);  // the content script tells the worker the link's policy
      await inWorker(([l, p]) => downloadLink(l, p), [link, page.url()]);
      const task = await until(() => inst.task(t => t.url === link), {what: `the task for ${selector}`});
      await inst.api('/api/pause', {id: task.id});
      const rec = JSON.parse(fs.readFileSync(inst.stateFile, 'utf8')).tasks.find(t => t.id === task.id);
      assert.equal(rec.referer, want, selector);
    }
    await page.keyboard.press('Escape');
  });
});
