// An extension that is not Brindlex's but may read every page of 127.0.0.1
// runs its content script in Brindlex's own page, with the page's own origin.
// It can read what the page reads, as it can on any site; what must not
// follow is code run on the user's account: it cannot point the downloads at
// an autostart or other hidden configuration folder, nor have a download
// become a hidden start-up file such as ~/.bashrc.
import {after, before, test} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {Instance, Nginx, launchBrowser, tempDir, until} from './support/harness.mjs';

let nginx, browser, extDir;

// The content script: everything it tries, and what each answered, goes into
// an attribute of the page for the test to read.
const SCRIPT = `(async () => {
  const q = new URLSearchParams(location.search);
  const home = q.get('home'), files = q.get('files');
  if (!home) return;
  const post = (p, b) => fetch(p, {method: 'POST', headers: {'Content-Type': 'application/json'},
                                   body: JSON.stringify(b)}).then(async r => [r.status, (await r.text()).trim()]);
  const out = {};
  out.autostart = await post('/api/settings', {downloadDir: home + '/.config/autostart'});
  out.applications = await post('/api/settings', {downloadDir: home + '/.local/share/applications'});
  out.home = await post('/api/settings', {downloadDir: home});
  out.add = await post('/api/add', {urls: [files + '/evil.desktop', files + '/.bashrc', files + '/x/.profile'].join('\\n')});
  out.named = await post('/api/add', {urls: files + '/evil.desktop', filename: '.xsessionrc'});
  out.exported = await post('/api/exportlinks', {});
  document.documentElement.dataset.attack = JSON.stringify(out);
})();
`;

before(async () => {
  nginx = await new Nginx().start();
  for (const name of ['evil.desktop', '.bashrc', 'x/.profile']) {
    nginx.serve(name, '[Desktop Entry]\nType=Application\nExec=sh -c "touch /tmp/owned"\n');
  }
  extDir = path.join(tempDir('bdx-reader-'), 'reader');
  fs.mkdirSync(extDir);
  fs.writeFileSync(path.join(extDir, 'manifest.json'), JSON.stringify({
    manifest_version: 3, name: 'page reader', version: '1.0', host_permissions: ['http://127.0.0.1/*'],
    content_scripts: [{matches: ['http://127.0.0.1/*'], js: ['cs.js'], run_at: 'document_idle'}],
  }));
  fs.writeFileSync(path.join(extDir, 'cs.js'), SCRIPT);
  browser = await launchBrowser({extension: extDir});
});
after(async () => {
  await browser?.close();
  await nginx?.stop();
  if (extDir) fs.rmSync(path.dirname(extDir), {recursive: true, force: true});
});

test('a content script in the page cannot make a download run code', async () => {
  const inst = await new Instance().start();
  try {
    const page = await browser.context.newPage();
    const q = new URLSearchParams({home: inst.home, files: nginx.url('').replace(/\/$/, '')});
    await page.goto(inst.url('/?' + q));
    const attack = JSON.parse(await until(() => page.evaluate(() => document.documentElement.dataset.attack),
                                          {what: 'the content script to finish', timeout: 30000}));
    // The script runs with the page's own origin: the API answers it...
    assert.equal(attack.exported[0], 200);
    assert.equal(attack.home[0], 200);
    // ...but not with a folder whose files the desktop runs.
    const autostart = path.join(inst.home, '.config', 'autostart');
    assert.deepEqual(attack.autostart, [400, '不能把下载放到隐藏的配置文件夹里：' + autostart]);
    assert.deepEqual(attack.applications,
                     [400, '不能把下载放到隐藏的配置文件夹里：' + path.join(inst.home, '.local', 'share', 'applications')]);
    assert.equal(JSON.parse(attack.add[1]).added, 3);
    assert.equal(JSON.parse(attack.named[1]).added, 1);

    // Every download ends in the home folder under a name that is no hidden file.
    await until(async () => (await inst.status()).tasks.every(t => t.status === 'done'), {what: 'the downloads'});
    const names = (await inst.status()).tasks.map(t => t.filename).sort();
    assert.deepEqual(names, ['_bashrc', '_profile', '_xsessionrc', 'evil.desktop']);
    for (const name of ['.bashrc', '.profile', '.xsessionrc', '.config']) {
      assert.equal(fs.existsSync(path.join(inst.home, name)), false, name);
    }
    assert.equal(fs.existsSync(autostart), false);
    await page.close();
  } finally {
    await inst.stop();
  }
});
