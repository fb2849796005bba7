// The browser's hand-over in Firefox ESR: the add-on as the build places it
// (extension-firefox/), installed as a temporary add-on, allowed by the
// program, and driven through Firefox's Marionette protocol against the same
// logging site as the Chromium cases. Each case is a way a Firefox user lost a
// file: a form's POST, no program with a server that cannot resume, a
// single-use link, an expiring link, a size Firefox does not report, a private
// window. Every file must end up exactly once, in Firefox's folder or the
// program's. Firefox runs inside the test suite's private network namespace
// and refuses to start anywhere else (support/marionette.mjs).
import fs from 'node:fs';
import path from 'node:path';
import {after, before, test} from 'node:test';
import assert from 'node:assert/strict';
import {Instance, binaryPath, sleep, until} from './support/harness.mjs';
import {Firefox, firefoxAvailable} from './support/marionette.mjs';
import {HandoverSite, assertFilesOnce} from './support/handover_site.mjs';

const ADDON_ID = 'extension@brindlex.invalid';
const T = 120000;
const skip = firefoxAvailable() ? false : 'Firefox ESR is not installed';
let site, ff, origin, siteTab, extTab;

before(async () => {
  if (skip) return;
  site = await new HandoverSite().start();
  ff = await Firefox.launch();
  await ff.installAddon(path.join(path.dirname(binaryPath()), 'extension-firefox'), {privateBrowsing: true});
  origin = await ff.extensionOrigin(ADDON_ID);
  siteTab = (await ff.handles())[0];
  await ff.navigate(site.origin + '/login');
  await ff.click('#login');
  await until(async () => (await ff.run(() => location.pathname)) === '/files', {what: 'the login'});
  // A tab of the add-on's own (its options page) to reach its storage.
  extTab = await ff.newTab();
  await ff.switchTo(extTab);
  await ff.navigate(`${origin}/options.html`);
});
after(async () => {
  try {
    // Firefox looked up no name beyond this machine: every service that
    // would reach out is off.
    if (ff) assert.deepEqual(ff.resolvedHosts().filter(h => !/^(127\.\d+\.\d+\.\d+|localhost)$/.test(h)), []);
  } finally {
    await ff?.close();
    await site?.stop();
  }
});

// Runs `fn` in the add-on's options page, where `browser` is the add-on's API.
async function inAddon(fn, args = []) {
  await ff.switchTo(extTab);
  return ff.run(fn, args);
}
const recent = async () => (await inAddon(async () => (await browser.storage.local.get('recent')).recent)) || [];
const notes = () => inAddon(() => browser.extension.getBackgroundPage().__notes);
const busy = list => list.some(d => !d.stopped);

// A program for one case, the add-on allowed by it and pointed at it, and
// both download folders empty.
async function withProgram(settings, fn, options = {}) {
  const inst = await new Instance({settings: {retryTimes: 0, ...settings}}).start();
  try {
    await inAddon(async o => {
      await browser.storage.local.clear();
      await browser.storage.local.set(o);
      const bg = browser.extension.getBackgroundPage();
      bg.__notes = [];
      bg.notify = m => bg.__notes.push(m);
      await browser.downloads.erase({});
    }, [{port: inst.port, ...options}]);
    // The add-on asks to be let in; the user allows it on the program's page.
    await inAddon(p => bdxPair(p), [inst.port]);
    await inst.api('/api/pairapprove', {origin});
    await ff.clearDownloads();
    for (const n of fs.readdirSync(ff.downloadDir)) fs.rmSync(path.join(ff.downloadDir, n), {recursive: true});
    site.clearLog();
    await ff.switchTo(siteTab);
    await ff.navigate(site.page);
    await fn(inst);
  } finally {
    if (inst.child.running) inst.child.proc.kill('SIGCONT');
    await inst.stop();
  }
}

async function settled(inst, what) {
  await until(async () => {
    if (busy(await ff.downloads())) return false;
    if (!inst.child.running) return true;
    return !(await inst.status()).tasks.some(t => ['queued', 'downloading', 'retrying'].includes(t.status));
  }, {what, timeout: 60000, interval: 200});
  await sleep(300);
}

// Marionette's own click waits for the page load that a download never
// brings, so the link is clicked from the page.
async function clickDownload(selector, {waitForBrowser = true} = {}) {
  await ff.switchTo(siteTab);
  await ff.run(sel => document.querySelector(sel).click(), [selector]);
  if (waitForBrowser) await until(async () => (await ff.downloads()).length > 0, {what: `the download of ${selector}`});
}

test('Firefox: a download that a form posts stays with Firefox', {skip, timeout: T}, async () => {
  await withProgram({}, async inst => {
    await clickDownload('#export-btn');
    await settled(inst, 'the export');
    assertFilesOnce(assert, [ff.downloadDir, inst.downloads], ['/export']);
    assert.deepEqual((await inst.status()).tasks, []);
    assert.deepEqual(site.requests(r => r.path === '/export').map(r => r.method), ['POST']);
    assert.equal((await recent())[0].reason, '由表单提交的下载只有浏览器能完成');
  });
});

test('Firefox: with the program not running, a download from a server that cannot resume runs untouched, ' +
     'and nothing is started again', {skip, timeout: T}, async () => {
  await withProgram({}, async inst => {
    await inst.child.stop();
    await clickDownload('#noresume');
    await settled(inst, 'Firefox\'s download');
    assertFilesOnce(assert, [ff.downloadDir], ['/noresume.bin']);
    const list = await ff.downloads();
    assert.equal(list.length, 1, `one download, never a second: ${JSON.stringify(list)}`);
    assert.equal(list[0].succeeded, true);
    assert.equal(site.requests(r => r.path === '/noresume.bin').length, 1, 'asked for once');
    const said = await notes();
    assert.equal(said.length, 1);
    assert.match(said[0], /未能连接到 Brindlex（端口 \d+）/);
  });
});

test('Firefox: a single-use link stays with Firefox', {skip, timeout: T}, async () => {
  await withProgram({}, async inst => {
    await clickDownload('#once');
    await settled(inst, 'Firefox\'s download');
    assertFilesOnce(assert, [ff.downloadDir, inst.downloads], ['/once']);
    assert.deepEqual((await inst.status()).tasks, []);
    assert.deepEqual(site.requests(r => r.path === '/once').map(r => r.range), ['', 'bytes=0-0']);
    assert.equal((await recent())[0].reason, '网站不接受转交给 Brindlex 的登录信息');
  });
});

test('Firefox: an expiring download-server link is taken over, renewed from the site\'s link and finished',
     {skip, timeout: T}, async () => {
  site.signLifetimeMs = 5000;
  try {
    await withProgram({defaultConns: 2}, async inst => {
      // Taken over at once: Firefox's entry may be gone before it is seen.
      await clickDownload('#cdn', {waitForBrowser: false});
      const task = await until(() => inst.task(t => t.url.startsWith(site.cdnOrigin)), {what: 'the task'});
      await until(async () => (await inst.task(t => t.id === task.id)).downloaded > 100 * 1024, {what: 'progress'});
      await inst.api('/api/pause', {id: task.id});
      const exp = Number(new URL(task.url).searchParams.get('exp'));
      await sleep(Math.max(0, exp - Date.now()) + 300);
      site.clearLog();
      await inst.api('/api/resume', {id: task.id});
      await until(async () => {
        const t = await inst.task(x => x.id === task.id);
        assert.notEqual(t.status, 'failed', t.err);
        return t.status === 'done';
      }, {what: 'the download to finish', timeout: 60000});
      await settled(inst, 'everything');
      assertFilesOnce(assert, [ff.downloadDir, inst.downloads], ['/signed.bin']);
      assert.deepEqual(await ff.downloads(), [], 'Firefox\'s cancelled download left its list');
      const renewal = site.requests(r => r.host === 'site' && r.path === '/dl');
      assert.equal(renewal.length, 1);
      assert.match(renewal[0].cookie, /sid=[0-9a-f]{32}/);
      assert.equal(renewal[0].referer, site.page);
      for (const r of site.requests(r => r.host === 'cdn')) {
        assert.equal(r.cookie, '');
        assert.equal(r.referer, site.origin + '/');
      }
      const rec = JSON.parse(fs.readFileSync(inst.stateFile, 'utf8')).tasks.find(t => t.id === task.id);
      assert.match(rec.sourceUrl, /\/dl\?id=7/);
      assert.equal(rec.sourceReferer, site.page);
    });
  } finally {
    site.signLifetimeMs = 60000;
  }
});

test('Firefox: the minimum size holds although Firefox reports no size at first', {skip, timeout: T}, async () => {
  await withProgram({}, async inst => {
    await clickDownload('#big');
    await until(async () => (await recent()).length > 0 || (await inst.status()).tasks.length > 0,
                {what: 'the decision'});
    await settled(inst, 'Firefox\'s download');
    assertFilesOnce(assert, [ff.downloadDir, inst.downloads], ['/big.bin']);
    assert.deepEqual((await inst.status()).tasks, []);
    // Firefox told the extension no size: the program's probe decided.
    assert.equal((await recent())[0].reason, '文件小于扩展设置的最小大小（1.00 MB）');
  }, {minSize: 2 * 1024 * 1024});
});

test('Firefox: a download in a private window stays with Firefox, and nothing of its session leaves',
     {skip, timeout: T}, async () => {
  await withProgram({}, async inst => {
    const priv = await ff.newWindow({private: true});
    try {
      await ff.navigate(site.origin + '/login');
      await ff.click('#login');
      await until(async () => (await ff.run(() => location.pathname)) === '/files', {what: 'the private login'});
      await ff.run(() => document.querySelector('#big').click());
      await until(async () => (await ff.downloads()).length > 0, {what: 'the private download'});
      const [item] = await ff.downloads();
      assert.equal(item.private, true);
      await settled(inst, 'the private download');
      assertFilesOnce(assert, [ff.downloadDir, inst.downloads], ['/big.bin']);
      assert.deepEqual((await inst.status()).tasks, []);
      assert.deepEqual(site.requests(r => r.path === '/big.bin').map(r => r.range), [''], 'the browser\'s request alone');
      assert.equal((await recent())[0].reason, '隐私窗口的下载留在浏览器中');
    } finally {
      await ff.switchTo(priv);
      await ff.closeWindow();
    }
  });
});
