// The page's part in checked downloads, in a real browser against the real
// program: a checksum given in the add dialog, what the properties say about
// a finished file's check, a server that cannot resume (its row, and the
// question before a pause loses its progress), and the proxy login fields,
// whose password the page never learns.
import {after, before, test} from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import {
  Nginx, bytes, launchBrowser, sha256, until, withPage as withPageIn,
} from './support/harness.mjs';
import {doneFile} from './support/fixtures.mjs';

let nginx, browser;
before(async () => {
  nginx = await new Nginx().start();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await nginx?.stop();
});

const withPage = (opts, fn) => withPageIn(browser, opts, fn);
const row = (page, id) => page.locator(`#rows .tr[data-id="${id}"]`);
const props = async page => Object.fromEntries(await page.$$eval('#props-kv > .pk',
    ks => ks.map(k => [k.textContent, k.nextElementSibling.textContent])));

// Every body the page posts to a route, parsed.
function recordPosts(page, route) {
  const bodies = [];
  page.on('request', r => {
    if (r.url().endsWith(route)) bodies.push(r.postData() == null ? null : JSON.parse(r.postData()));
  });
  return bodies;
}

// A server without ranges that sends its file slowly, so a task is caught
// while it runs.
function slowWholeFileServer(data) {
  const srv = http.createServer((req, res) => {
    res.writeHead(200, {'Content-Length': data.length, 'Content-Type': 'application/octet-stream'});
    let at = 0;
    const tick = setInterval(() => {
      if (at >= data.length || res.destroyed) { clearInterval(tick); res.end(); return; }
      res.write(data.subarray(at, at + 8192));
      at += 8192;
    }, 50);
    res.on('close', () => clearInterval(tick));
  });
  return new Promise(resolve => srv.listen(0, '127.0.0.1', () => resolve(srv)));
}

test('a checksum given in the add dialog is checked, and the properties say against what', async () => {
  const data = bytes(200000, 3);
  const link = nginx.serve('checked/a.bin', data);
  await withPage({}, async (inst, page) => {
    const adds = recordPosts(page, '/api/add');
    await page.click('#t-add');
    await page.fill('#add-urls', link);
    await page.fill('#add-checksum', 'sha256:' + sha256(data).slice(0, 10));
    await page.click('#add-ok');
    await until(async () => !(await page.isHidden('#add-err')), {what: 'the error line'});
    assert.equal(await page.textContent('#add-err'), 'SHA-256 校验值应为 64 位十六进制数字');
    await page.fill('#add-checksum', '  SHA256:' + sha256(data).toUpperCase() + ' ');
    await page.click('#add-ok');
    await until(async () => (await inst.status()).tasks.some(t => t.status === 'done'), {what: 'the download'});
    assert.equal(adds.at(-1).checksum, 'SHA256:' + sha256(data).toUpperCase());
    assert.equal(await page.inputValue('#add-checksum'), '', 'emptied with the link once added');
    const t = (await inst.status()).tasks[0];
    await row(page, t.id).click({button: 'right'});
    await page.locator('#menu .mi', {hasText: '属性'}).click();
    await until(async () => (await props(page))['文件校验'] === 'SHA-256 与填写的校验值一致', {what: 'the check in the properties'});
  });
});

test('a server that cannot resume: one connection, no resuming, and a question before a pause', async () => {
  const srv = await slowWholeFileServer(bytes(2000000, 4));
  const link = `http://127.0.0.1:${srv.address().port}/whole.bin`;
  try {
    await withPage({}, async (inst, page) => {
      await inst.api('/api/add', {urls: link, conns: 8});
      let t;
      await until(async () => {
        t = (await inst.status()).tasks[0];
        return t.status === 'downloading' && t.downloaded > 20000 && t.resumable === false;
      }, {what: 'the download to run', timeout: 40000});
      await until(async () => (await row(page, t.id).textContent()).includes('1 个连接 · 不支持断点续传'), {what: 'the row'});
      await row(page, t.id).hover();
      await row(page, t.id).locator('.rowbtn').click();
      await page.locator('#dlg-confirm').waitFor();
      assert.match(await page.textContent('#confirm-text'), /^该服务器不支持断点续传，暂停后需要从头下载（「whole\.bin」）。$/);
      await page.keyboard.press('Escape');  // kept running
      await page.waitForTimeout(300);
      assert.equal((await inst.status()).tasks[0].status, 'downloading');
      // The same question for a pause of everything.
      await page.click('#t-pauseall');
      await page.locator('#dlg-confirm').waitFor();
      await page.click('#confirm-ok');
      await until(async () => (await inst.status()).tasks[0].status === 'paused', {what: 'the pause'});
    });
  } finally {
    srv.close();
  }
});

test('the proxy password is sent only when typed, and shown never', async () => {
  await withPage({settings: {proxyMode: 'manual', proxyAddr: '127.0.0.1', proxyPort: 3128, proxyUser: 'bob',
                             proxyPassword: 'secret pw'}}, async (inst, page) => {
    const posts = recordPosts(page, '/api/settings');
    assert.equal((await page.content()).includes('secret pw'), false);
    await page.click('#t-settings');
    await page.locator('#snav button', {hasText: '网络'}).click();
    assert.equal(await page.inputValue('#proxyUser'), 'bob');
    assert.equal(await page.inputValue('#proxyPassword'), '');
    assert.equal(await page.getAttribute('#proxyPassword', 'placeholder'), '已保存（不显示），留空不改');
    assert.equal(await page.getAttribute('#proxyPassword', 'type'), 'password');
    await page.click('#s-save');
    await until(() => posts.length === 1, {what: 'the save'});
    assert.equal('proxyPassword' in posts[0], false, 'a form without a new password keeps the stored one');
    assert.equal(posts[0].checkPublished, true);
    await page.click('#t-settings');
    await page.locator('#snav button', {hasText: '网络'}).click();
    await page.fill('#proxyPassword', 'new pw');
    await page.click('#s-save');
    await until(() => posts.length === 2, {what: 'the second save'});
    assert.equal(posts[1].proxyPassword, 'new pw');
  });
});

test('a finished file checked against a published checksum says so in its properties', async () => {
  const data = bytes(1000, 5);
  await withPage({tasks: inst => [{...doneFile({dir: inst.downloads, filename: 'pub.bin', data, url: nginx.url('pub.bin'),
                                                createdAt: 1700000000}), check: '与发布的 SHA256SUMS 一致'}]},
                 async (inst, page) => {
    const t = (await inst.status()).tasks[0];
    await row(page, t.id).waitFor();
    await row(page, t.id).click({button: 'right'});
    await page.locator('#menu .mi', {hasText: '属性'}).click();
    assert.equal((await props(page))['文件校验'], '与发布的 SHA256SUMS 一致');
  });
});
