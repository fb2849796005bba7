// The Chrome extension, as the build places it beside the program, loaded into
// headless Chromium against the real program and a loopback nginx: browser
// downloads handed over, kept when the program is down or the file is too small
// or the take-over is off, clicked magnet links, the link action of the context
// menu and the options page. Beside it run two extensions that are not
// Brindlex's, one without any permission and one allowed to reach 127.0.0.1:
// the program turns both away.
import {execFileSync} from 'node:child_process';
import crypto from 'node:crypto';
import {after, before, test} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import {Instance, Nginx, binaryPath, bytes, extensionDir, freePort, launchBrowser, repoRoot, sha256, sleep, tempDir,
        until} from './support/harness.mjs';

const ext = extensionDir();
const MAGNET = `magnet:?xt=urn:btih:${'c3'.repeat(20)}&dn=handed-over`;

let nginx, browser, extId, strangers;

// Chromium's extension ID from the manifest's public key: the first 128 bits of
// the key's SHA-256, each hexadecimal digit written as a letter a-p.
function idFromKey(key) {
  const hex = crypto.createHash('sha256').update(Buffer.from(key, 'base64')).digest('hex').slice(0, 32);
  return [...hex].map(c => String.fromCharCode(97 + parseInt(c, 16))).join('');
}
const OWN_ID = idFromKey(JSON.parse(fs.readFileSync(path.join(ext, 'manifest.json'), 'utf8')).key);

// Unpacked extensions that are not Brindlex's: a service worker and nothing
// else. Their IDs come from their folders' paths.
function strangerExtension(name, manifestExtra) {
  const dir = path.join(tempDir('bdx-stranger-'), name);
  fs.mkdirSync(dir);
  fs.writeFileSync(path.join(dir, 'manifest.json'), JSON.stringify({
    manifest_version: 3, name, version: '1.0', background: {service_worker: 'sw.js'}, ...manifestExtra,
  }));
  fs.writeFileSync(path.join(dir, 'sw.js'), '// driven by the test\n');
  return dir;
}
// Served at 40 KB/s, so a browser download is still running when the extension
// sees it; the program fetches it over several connections and ends sooner.
const big = bytes(240 * 1024, 7);
const small = bytes(120 * 1024, 9);
let smallURL, pageURL;
// A download the extension wrongly holds never ends; the test says so in time.
const T = 90000;

before(async () => {
  nginx = await new Nginx().start();
  nginx.serve('slow/big.bin', big);
  smallURL = nginx.serve('slow/small.bin', small);
  pageURL = nginx.serve('page.html', `<!doctype html><meta charset="utf-8"><title>files</title>
<a id="big" href="/slow/big.bin">big</a>
<a id="small" href="/slow/small.bin">small</a>
<a id="magnet" href="${MAGNET.replace(/&/g, '&amp;')}"><span id="magnet-text">magnet</span></a>
<a id="magnet-scripted" href="magnet:?xt=urn:btih:${'e5'.repeat(20)}">scripted</a>
<script>
  // The browser itself need not open the scripted link either.
  document.getElementById('magnet-scripted').addEventListener('click', e => e.preventDefault());
</script>`);
  strangers = {
    bare: strangerExtension('bare', {permissions: []}),
    local: strangerExtension('local', {permissions: [], host_permissions: ['http://127.0.0.1/*']}),
  };
  browser = await launchBrowser({extension: [ext, strangers.bare, strangers.local].join(',')});
  extId = OWN_ID;
  await worker();
});
after(async () => {
  await browser?.close();
  await nginx?.stop();
  for (const dir of Object.values(strangers || {})) fs.rmSync(path.dirname(dir), {recursive: true, force: true});
});

// The service worker of an extension other than Brindlex's, by its name.
async function strangerWorker(name) {
  const own = `chrome-extension://${OWN_ID}/`;
  return until(async () => {
    for (const w of browser.context.serviceWorkers()) {
      if (!w.url().startsWith('chrome-extension://') || w.url().startsWith(own)) continue;
      if ((await w.evaluate(() => chrome.runtime.getManifest().name)) === name) return w;
    }
    return false;
  }, {what: `the ${name} extension's worker`});
}

// The extension's service worker, started again through its options page if
// the browser has let it stop.
async function worker() {
  const find = () => browser.context.serviceWorkers().find(w => w.url().startsWith(`chrome-extension://${OWN_ID}/`));
  let w = find();
  if (!w) {
    const waiting = browser.context.waitForEvent('serviceworker', {timeout: 20000});
    if (extId) {
      const p = await browser.context.newPage();
      await p.goto(`chrome-extension://${extId}/options.html`);
      await p.close();
    }
    w = find() || await waiting;
  }
  return w;
}

const storedSettings = async () => (await worker()).evaluate(() => chrome.storage.local.get(null));

// Sets the options through the options page, the way a user does.
async function setOptions({port, enabled = true, minSize = '0', unit = 'MiB'}) {
  const page = await browser.context.newPage();
  try {
    await page.goto(`chrome-extension://${extId}/options.html`);
    await page.waitForFunction(() => document.getElementById('port').value !== '');
    await page.setChecked('#enabled', enabled);
    await page.selectOption('#unit', unit);
    await page.fill('#minsize', minSize);
    await page.fill('#port', String(port));
    await page.locator('#port').dispatchEvent('change');
    const want = {enabled, port, minSize: Math.round(Number(minSize) * (unit === 'KiB' ? 1024 : 1048576))};
    await until(async () => {
      const s = await storedSettings();
      return s.enabled === want.enabled && s.port === want.port && s.minSize === want.minSize;
    }, {what: 'the options to be stored'});
  } finally {
    await page.close();
  }
}

// Records what happens to the browser's downloads from now on.
async function watchDownloads() {
  await (await worker()).evaluate(() => {
    globalThis.__changes = [];
    if (!globalThis.__watching) {
      globalThis.__watching = true;
      chrome.downloads.onChanged.addListener(d => globalThis.__changes.push(d));
    }
  });
}
const downloadChanges = async () => (await worker()).evaluate(() => globalThis.__changes);
const browserDownloads = async url => (await worker()).evaluate(u => chrome.downloads.search({url: u}), url);
const clearBrowserDownloads = async () => (await worker()).evaluate(() => chrome.downloads.erase({}));

// Clicks a link on the served page and answers the browser's download and the
// link it fetches. Every click asks for a link of its own, so the browser
// never serves a file from its cache before the extension sees the download.
let clicks = 0;
async function clickDownload(page, selector) {
  const url = await page.$eval(selector, (a, n) => {
    a.search = `?n=${n}`;
    return a.href;
  }, ++clicks);
  const started = page.waitForEvent('download');
  await page.click(selector);
  const dl = await started;
  dl.link = url;
  return dl;
}

async function withInstance(fn) {
  const inst = await new Instance().start();
  try {
    await fn(inst);
  } finally {
    await inst.stop();
  }
}

test('a browser download goes to the running program and the browser drops its own', {timeout: T}, async () => {
  await withInstance(async inst => {
    await setOptions({port: inst.port});
    // The options page reaches the program from the extension's origin.
    const opts = await browser.context.newPage();
    await opts.goto(`chrome-extension://${extId}/options.html`);
    await until(async () => (await opts.textContent('#program')).startsWith('已连接'), {what: 'the options page to reach the program'});
    assert.equal(await opts.textContent('#program'), `已连接：Brindlex v2.0.8（端口 ${inst.port}）`);
    await opts.close();

    await clearBrowserDownloads();
    await watchDownloads();
    const page = await browser.context.newPage();
    await page.goto(pageURL);
    const dl = await clickDownload(page, '#big');
    assert.equal(await dl.failure(), 'canceled');

    const task = await until(() => inst.task(t => t.url === dl.link), {what: 'the task in the program'});
    assert.equal(task.kind, 'http');
    const done = await until(async () => {
      const t = await inst.task(x => x.id === task.id);
      return t.status === 'done' && t;
    }, {what: 'the program to finish', timeout: 30000});
    assert.equal(sha256(fs.readFileSync(path.join(inst.downloads, done.filename))), sha256(big));
    // Never paused: the browser's download ran until the program had the
    // task; then it was cancelled and removed from the browser's list.
    assert.ok(!(await downloadChanges()).some(c => c.paused), 'never paused');
    assert.deepEqual(await browserDownloads(dl.link), []);
    assert.equal(page.url(), pageURL);
    await page.close();
  });
});

test('with the program stopped the browser carries on with its own download', {timeout: T}, async () => {
  const inst = await new Instance().start();
  const port = inst.port;
  await inst.stop();
  await setOptions({port});
  await clearBrowserDownloads();
  await watchDownloads();
  const page = await browser.context.newPage();
  await page.goto(pageURL);
  const dl = await clickDownload(page, '#big');
  const file = await dl.path();
  assert.equal(await dl.failure(), null);
  assert.equal(sha256(fs.readFileSync(file)), sha256(big));
  const changes = await downloadChanges();
  assert.deepEqual(changes.filter(c => c.paused), [], 'never paused while the program was asked');
  const [item] = await browserDownloads(dl.link);
  assert.equal(item.state, 'complete');
  await page.close();
});

test('the browser keeps files below the minimum size, and everything while the take-over is off', {timeout: T}, async () => {
  await withInstance(async inst => {
    const cases = [
      {name: 'below the minimum size', options: {port: inst.port, minSize: '1', unit: 'MiB'}},
      {name: 'take-over off', options: {port: inst.port, enabled: false}},
    ];
    for (const c of cases) {
      await setOptions(c.options);
      await clearBrowserDownloads();
      await watchDownloads();
      const page = await browser.context.newPage();
      await page.goto(pageURL);
      const dl = await clickDownload(page, '#small');
      assert.equal(sha256(fs.readFileSync(await dl.path())), sha256(small), c.name);
      assert.equal((await downloadChanges()).filter(ch => ch.paused).length, 0, `${c.name}: never paused`);
      assert.deepEqual((await inst.status()).tasks, [], `${c.name}: no task in the program`);
      await page.close();
    }
    // Above the minimum the same kind of download goes to the program.
    await setOptions({port: inst.port, minSize: '100', unit: 'KiB'});
    const page = await browser.context.newPage();
    await page.goto(pageURL);
    const dl = await clickDownload(page, '#small');
    assert.equal(await dl.failure(), 'canceled');
    await until(() => inst.task(t => t.url === dl.link), {what: 'the task in the program'});
    await page.close();
  });
});

test('a magnet link the user clicks and the context-menu action go to the program', {timeout: T}, async () => {
  await withInstance(async inst => {
    await setOptions({port: inst.port});
    const page = await browser.context.newPage();
    await page.goto(pageURL);
    // A page clicking a magnet link from its own script is not the user.
    await page.evaluate(() => document.getElementById('magnet-scripted').click());
    await page.click('#magnet-text');
    const task = await until(() => inst.task(t => t.kind === 'bt'), {what: 'the torrent task'});
    assert.match(task.url, /^magnet:\?xt=urn:btih:c3c3/);
    assert.equal(page.url(), pageURL);
    assert.deepEqual((await inst.status()).tasks.map(t => t.url), [task.url], 'only the clicked link');

    // The menu item's action (headless Chromium shows no menu to click).
    await (await worker()).evaluate(link => downloadLink(link), smallURL);
    await until(() => inst.task(t => t.url === smallURL), {what: 'the linked file in the program'});
    await page.close();
  });
});

test('only Brindlex\'s own extension reaches the program', {timeout: T}, async () => {
  // The ID is fixed by the manifest's key, and it is the one the program knows.
  assert.equal(new URL((await worker()).url()).host, OWN_ID);
  assert.ok(fs.readFileSync(path.join(repoRoot, 'src/api/api.h'), 'utf8').includes(`"chrome-extension://${OWN_ID}"`));

  await withInstance(async inst => {
    const before = (await inst.status()).settings;
    // Start-up opened the page; nothing else may be opened.
    const opened = await until(() => inst.openedTargets().length && inst.openedTargets(), {what: 'the page opened at start'});
    const evil = inst.downloads + '-evil';
    // What an extension would send to take the program over. Sent as simple
    // requests (text/plain), which the browser sends without asking first.
    const attack = async ([port, evilDir]) => {
      const out = {};
      const sends = [['/api/settings', {downloadDir: evilDir, proxyMode: 'manual', proxyAddr: '127.0.0.1', proxyPort: 9}],
                     ['/api/add', {urls: 'http://127.0.0.1:9/stolen.desktop'}],
                     ['/api/opensite', {}]];
      for (const [route, body] of sends) {
        try {
          const r = await fetch(`http://127.0.0.1:${port}${route}`, {method: 'POST', body: JSON.stringify(body)});
          out[route] = r.status;
        } catch (e) {
          out[route] = 'unreadable';  // no CORS permission: the answer stays hidden, not the request
        }
      }
      // And once more as JSON, which the browser asks about (OPTIONS) first.
      try {
        await fetch(`http://127.0.0.1:${port}/api/opensite`, {method: 'POST', headers: {'Content-Type': 'application/json'}, body: '{}'});
      } catch (e) { /* refused at the question */ }
      return out;
    };
    const bareWorker = await strangerWorker('bare');
    const bare = await bareWorker.evaluate(attack, [inst.port, evil]);
    assert.deepEqual(bare, {'/api/settings': 'unreadable', '/api/add': 'unreadable', '/api/opensite': 'unreadable'});
    // Opening a tab needs no permission either; a tab on a route shows a refusal.
    const tabs = browser.context.pages().length;
    for (const route of ['/api/opensite', '/api/pauseall', '/api/quit']) {
      await bareWorker.evaluate(u => chrome.tabs.create({url: u}), inst.url(route));
    }
    await until(async () => {
      const pages = browser.context.pages().slice(tabs);
      if (pages.length < 3) return false;
      const texts = await Promise.all(pages.map(p => p.textContent('body').catch(() => '')));
      return texts.every(t => t.trim() === 'forbidden');
    }, {what: 'the three tabs to show the refusal'});
    for (const p of browser.context.pages().slice(tabs)) await p.close();
    const local = await strangerWorker('local');
    assert.deepEqual(await local.evaluate(([port, dir]) => (async () => {
      const out = {};
      for (const [route, body] of [['/api/settings', {downloadDir: dir}], ['/api/add', {urls: 'http://127.0.0.1:9/x'}],
                                   ['/api/status', null], ['/api/opensite', {}]]) {
        const r = await fetch(`http://127.0.0.1:${port}${route}`, {method: 'POST', headers: {'Content-Type': 'application/json'},
                                                                  body: body && JSON.stringify(body)});
        out[route] = r.status;
      }
      return out;
    })(), [inst.port, evil]), {'/api/settings': 403, '/api/add': 403, '/api/status': 403, '/api/opensite': 403});
    // Nor can it ask to be paired: that is for Firefox origins.
    assert.equal(await local.evaluate(port => fetch(`http://127.0.0.1:${port}/api/pair`, {method: 'POST'}).then(r => r.status),
                                      inst.port), 403);

    const after = await inst.status();
    assert.deepEqual(after.settings, before, 'settings untouched');
    assert.deepEqual(after.tasks, [], 'no task added');
    assert.deepEqual(inst.openedTargets(), opened, 'nothing opened on the desktop');
    assert.equal(fs.existsSync(evil), false);

    // Meanwhile Brindlex's own extension still hands links over.
    await setOptions({port: inst.port});
    await (await worker()).evaluate(link => downloadLink(link), smallURL);
    await until(() => inst.task(t => t.url === smallURL), {what: 'the linked file in the program'});
  });
});

test('the options page refuses a bad port and keeps the stored one', {timeout: T}, async () => {
  const port = await freePort();
  await setOptions({port});
  const page = await browser.context.newPage();
  try {
    await page.goto(`chrome-extension://${extId}/options.html`);
    await page.waitForFunction(p => document.getElementById('port').value === String(p), port);
    for (const bad of ['0', '70000', '80.5', '']) {
      await page.fill('#port', bad);
      await page.locator('#port').dispatchEvent('change');
      await until(async () => (await page.textContent('#error')) === '端口须为 1–65535 之间的整数', {what: `the error for "${bad}"`});
    }
    await page.fill('#port', String(port));
    await page.fill('#minsize', '-1');
    await page.locator('#minsize').dispatchEvent('change');
    await until(async () => (await page.textContent('#error')) === '最小文件大小须为不小于 0 的数', {what: 'the size error'});
    await sleep(200);
    assert.equal((await storedSettings()).port, port);
    assert.equal((await storedSettings()).minSize, 0);
  } finally {
    await page.close();
  }
});

// The rules that decide which downloads the browser keeps, on the shared file
// itself (no browser needed).
test('which downloads the browser keeps', () => {
  const ctx = vm.createContext({URL, console});
  vm.runInContext(fs.readFileSync(path.join(ext, 'lib.js'), 'utf8') +
                  '\nthis.keep = bdxKeepReason; this.settings = bdxSettings;', ctx);
  const on = ctx.settings({port: 18080, minSize: 1048576});
  const item = extra => ({state: 'in_progress', url: 'https://example.test/a.zip', finalUrl: '', mime: 'application/zip',
                          totalBytes: 5 << 20, incognito: false, ...extra});
  const cases = [
    ['a file', item(), ''],
    ['size unknown', item({totalBytes: -1, fileSize: -1}), ''],
    ['size 0 means unknown', item({totalBytes: 0}), ''],
    ['below the minimum', item({totalBytes: 1000}), 'smaller than the minimum'],
    ['after redirects', item({url: 'https://example.test/go', finalUrl: 'ftp://mirror.test/a.zip'}), ''],
    ['blob:', item({url: 'blob:https://example.test/0b1c'}), 'local link'],
    ['data:', item({url: 'data:application/octet-stream;base64,AAAA'}), 'local link'],
    ['file:', item({url: 'file:///home/u/a.zip'}), 'local link'],
    ['no link', item({url: ''}), 'no link'],
    ['finished already', item({state: 'complete'}), 'not in progress'],
    ['private window', item({incognito: true}), 'private window'],
    ['given back by the extension', item({byExtensionId: 'self'}), 'started by the extension'],
    ['from the program itself', item({url: 'http://127.0.0.1:18080/api/export'}), 'from Brindlex itself'],
    ['from another local port', item({url: 'http://127.0.0.1:8000/a.zip'}), ''],
    ['a saved page', item({mime: 'text/html; charset=utf-8'}), 'web page'],
  ];
  for (const [name, it, want] of cases) assert.equal(ctx.keep(it, on, {ownExtensionId: 'self'}), want, name);
  assert.equal(ctx.keep(item(), ctx.settings({enabled: false}), {}), 'disabled');
  // What the extension saw of the request behind the download.
  const listed = ctx.settings({port: 18080, excluded: ['site.test']});
  const seenCases = [
    ['a GET', {method: 'GET'}, ''],
    ['a form\'s POST', {method: 'POST'}, 'posted'],
    ['any other method', {method: 'put'}, 'posted'],
    ['from a page of a listed site', {hosts: ['www.site.test', 'cdn.test']}, 'excluded site'],
    ['a link to a listed site', {hosts: ['site.test']}, 'excluded site'],
    ['a site that only ends alike', {hosts: ['othersite.test']}, ''],
  ];
  for (const [name, seen, want] of seenCases) assert.equal(ctx.keep(item(), listed, seen), want, name);

  // Damaged stored options fall back to their defaults.
  const defaults = {enabled: true, port: 18080, minSize: 0, minSizeUnit: 'MiB', excluded: []};
  assert.deepEqual(JSON.parse(JSON.stringify(ctx.settings({port: 70000, enabled: 'yes', minSize: -5, minSizeUnit: 'GiB',
                                                           excluded: 'x'}))), defaults);
  assert.deepEqual(JSON.parse(JSON.stringify(ctx.settings(undefined))), defaults);
  assert.deepEqual([...ctx.settings({excluded: ['Site.Test', 'https://a.test:8080/x', '*.b.test', 'bad site', 'site.test']})
    .excluded], ['site.test', 'a.test', 'b.test']);
});

// The referrer a browser sends, by the referrer policy rules, for the link
// menu and for downloads whose request went unseen.
test('the referrer each policy gives', () => {
  const ctx = vm.createContext({URL});
  vm.runInContext(fs.readFileSync(path.join(ext, 'lib.js'), 'utf8') +
                  '\nthis.ref = bdxReferrerFor; this.policy = bdxPolicyOf; this.may = bdxMayNotify;', ctx);
  const page = 'https://site.test/page?ref=REFSECRET&session=abc#part';
  const full = 'https://site.test/page?ref=REFSECRET&session=abc';
  const same = 'https://site.test/file.zip', cross = 'https://cdn.test/f', down = 'http://cdn.test/f';
  const table = {
    '': [full, 'https://site.test/', ''],
    'strict-origin-when-cross-origin': [full, 'https://site.test/', ''],
    'no-referrer': ['', '', ''],
    'no-referrer-when-downgrade': [full, full, ''],
    'same-origin': [full, '', ''],
    origin: ['https://site.test/', 'https://site.test/', 'https://site.test/'],
    'strict-origin': ['https://site.test/', 'https://site.test/', ''],
    'origin-when-cross-origin': [full, 'https://site.test/', 'https://site.test/'],
    'unsafe-url': [full, full, full],
  };
  for (const [p, want] of Object.entries(table)) {
    assert.deepEqual([same, cross, down].map(to => ctx.ref(page, to, p)), want, p || 'the default');
  }
  assert.equal(ctx.ref('https://user:pw@site.test/a', same), 'https://site.test/a', 'no user name');
  assert.equal(ctx.ref('about:blank', same), '');
  // A header lists policies; the last one a browser knows wins.
  assert.equal(ctx.policy('no-referrer, unsafe-url'), 'unsafe-url');
  assert.equal(ctx.policy('origin, made-up'), 'origin');
  assert.equal(ctx.policy(''), '');
  // Notifications: once per cause and minute.
  assert.equal(ctx.may({}, 'absent', 1000), true);
  assert.equal(ctx.may({absent: 1000}, 'absent', 50000), false);
  assert.equal(ctx.may({absent: 1000}, 'refused probe', 50000), true);
  assert.equal(ctx.may({absent: 1000}, 'absent', 61001), true);
});

// Both folders beside the program are whole extensions: every file a manifest
// or page names is there, and they carry the program's version.
test('the folders beside the program hold complete extensions', () => {
  const version = execFileSync(binaryPath(), ['-version'], {encoding: 'utf8'}).trim().replace(/^Brindlex v/, '');
  for (const [folder, mv] of [['extension', 3], ['extension-firefox', 2]]) {
    const dir = path.join(path.dirname(binaryPath()), folder);
    const m = JSON.parse(fs.readFileSync(path.join(dir, 'manifest.json'), 'utf8'));
    assert.equal(m.manifest_version, mv, folder);
    assert.equal(m.version, version, folder);
    const named = [
      ...Object.values(m.icons),
      (m.action || m.browser_action).default_popup,
      ...Object.values((m.action || m.browser_action).default_icon),
      ...(m.background.service_worker ? [m.background.service_worker] : m.background.scripts),
      ...m.content_scripts.flatMap(c => c.js),
      m.options_ui.page,
    ];
    for (const pageName of [m.options_ui.page, (m.action || m.browser_action).default_popup]) {
      const html = fs.readFileSync(path.join(dir, pageName), 'utf8');
      named.push(...[...html.matchAll(/<(?:script|img)[^>]*\bsrc="([^"]+)"/g)].map(x => x[1]));
    }
    const bg = fs.readFileSync(path.join(dir, 'background.js'), 'utf8');
    named.push(...[...bg.matchAll(/importScripts\('([^']+)'\)/g)].map(x => x[1]));
    for (const f of named) assert.ok(fs.statSync(path.join(dir, f)).isFile(), `${folder}/${f}`);
  }
});
